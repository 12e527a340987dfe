# Installed development files and the Debian packages. Components:
#   runtime  the shared library            -> libwplxnet1
#   dev      header, pkg-config, CMake     -> libwplxnet-dev
#   tools    wplx, wplx-printer-sim, pages,
#            the CUPS backend              -> wplxnet-tools
include(CMakePackageConfigHelpers)

set(WPLXNET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wplxnet)
install(EXPORT wplxnetTargets NAMESPACE wplxnet::
  DESTINATION ${WPLXNET_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wplxnetConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/wplxnetConfig.cmake
  INSTALL_DESTINATION ${WPLXNET_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wplxnetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/wplxnetConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/wplxnetConfigVersion.cmake
  DESTINATION ${WPLXNET_CMAKE_DIR} COMPONENT dev)

# The pkg-config file names the prefix installed to (cmake --install
# --prefix, or /usr inside a package), so it is written at install time,
# into a file of this install's own: installs of one build tree may run at
# the same time (the tests install into scratch folders side by side).
set(WPLXNET_PC_DIR ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir PC_LIBDIR PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\\\${prefix}/\${\${dir}}\")
    endif()
  endforeach()
  set(PC_VERSION \"${PROJECT_VERSION}\")
  string(RANDOM LENGTH 12 pc_scratch)
  set(pc_scratch \"${WPLXNET_PC_DIR}/\${pc_scratch}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/wplxnet.pc.in\" \"\${pc_scratch}/wplxnet.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${pc_scratch}/wplxnet.pc\")
  file(REMOVE_RECURSE \"\${pc_scratch}\")
" COMPONENT dev)

set(CPACK_PACKAGE_NAME wplxnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libwplxnet maintainers <maintainers@wplxnet.invalid>")
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libwplxnet1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "client library for network printers on local IPv4 networks
libwplxnet finds network printers on the local IPv4 networks (broadcast
search, subnet scan, an address cache file, MAC address lookup), opens a
link to one, asks who it is and runs print sessions on it.

This package holds the shared library that printing software loads.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libwplxnet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libwplxnet1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client library for network printers - development files
libwplxnet finds network printers on the local IPv4 networks and runs
print sessions on them.

This package holds the C header, the pkg-config file and the CMake package
(find_package(wplxnet), target wplxnet::wplxnet).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME wplxnet-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libwplxnet1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "client library for network printers - command-line tools
wplx searches the local networks for printers, looks up a printer's
address by its MAC address, shows a printer's identity and job status,
and prints files on it. wplx-printer-sim is a simulated printer for
trying these out and for tests of printing software.

The CUPS backend wplx (device URIs wplx://MAC?ip=ADDRESS) prints CUPS jobs
on these printers and finds them again when their address changes.")
# dpkg-shlibdeps finds the library of this build where the tools need it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})

include(CPack)
