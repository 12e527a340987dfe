# The library's manual pages (section 3) go with the development files. Each
# group of calls has one page; every call has a page of its own name that
# points to its group's (a .so request), so that man 3 XPRN_DataWrite finds
# it.
set(WPLXNET_MAN3_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../man/man3)
set(WPLXNET_MAN3_BUILD ${CMAKE_CURRENT_BINARY_DIR}/man3)
set(WPLXNET_MAN3_GROUPS
  "lifecycle:XPRN_Init XPRN_Config XPRN_Abort XPRN_Terminate"
  "opening:XPRN_Open XPRN_OpenEx XPRN_Close XPRN_CheckVersion"
  "identity:XPRN_GetDeviceID XPRN_GetModelName XPRN_GetCommandType XPRN_GetNICInfo"
  "session:XPRN_SessionStart XPRN_SessionEnd XPRN_GetSessionInfo XPRN_SetTimeout XPRN_GetTimeout XPRN_SoftReset"
  "data:XPRN_DataRead XPRN_DataWrite"
  "job_status:XPRN_StartPrint XPRN_EndPrint XPRN_CheckPrint"
  "discovery:XPRN_SearchPrinters XPRN_SearchPrintersEx XPRN_GetIPAddress XPRN_GetIPAddressEx XPRN_GetSearchProgress"
  "version:XPRN_GetVersion XPRN_GetLastReason XPRN_ReasonText")

set(WPLXNET_MAN3_PAGES ${WPLXNET_MAN3_SOURCE}/wplxnet.3)
set(WPLXNET_MAN3_CALLS "")
foreach(group IN LISTS WPLXNET_MAN3_GROUPS)
  string(REPLACE ":" ";" parts "${group}")
  list(GET parts 0 name)
  list(GET parts 1 calls)
  separate_arguments(calls)
  list(APPEND WPLXNET_MAN3_PAGES ${WPLXNET_MAN3_SOURCE}/wplxnet_${name}.3)
  foreach(call IN LISTS calls)
    file(CONFIGURE OUTPUT ${WPLXNET_MAN3_BUILD}/${call}.3
      CONTENT ".so man3/wplxnet_${name}.3\n")
    list(APPEND WPLXNET_MAN3_PAGES ${WPLXNET_MAN3_BUILD}/${call}.3)
    list(APPEND WPLXNET_MAN3_CALLS ${call})
  endforeach()
endforeach()
install(FILES ${WPLXNET_MAN3_PAGES}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
