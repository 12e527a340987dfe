# Installed development files and the Debian packages. Components:
#   runtime  the shared library            -> libwplxnet1
#   dev      header, pkg-config, CMake     -> libwplxnet-dev
#   tools    wplx, wplx-printer-sim, pages,
#            the CUPS backend              -> wplxnet-tools
# Each Debian package is one component, described by one
# wplxnet_deb_package() call below; a further package is a further call.
# The packages are built by scripts/package.sh (configured for /usr with
# Debian's build flags and -DWPLXNET_DEB=ON), the one packaging route: a
# build configured otherwise has no cpack configuration.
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


option(WPLXNET_DEB "Configure the Debian packages (scripts/package.sh sets this)" OFF)
if(NOT WPLXNET_DEB)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages install to /usr: build them with scripts/package.sh")
endif()

set(WPLXNET_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_PACKAGE_NAME wplxnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libwplxnet maintainers <maintainers@wplxnet.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped binaries; their debug information goes to -dbgsym packages
# (CPack splits it off, so the files reach it unstripped).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# dpkg-shlibdeps finds the library of this build where the tools need it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
# Manual pages are compressed in the staging tree, as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${WPLXNET_DEB_DIR}/compress_manpages.cmake)
# ld.so's cache through the ldconfig trigger, not maintainer scripts.
set(CPACK_POST_BUILD_SCRIPTS ${WPLXNET_DEB_DIR}/post_build.cmake)

# The changelog every package carries (a native version: changelog.gz).
configure_file(${WPLXNET_DEB_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  RESULT_VARIABLE _wplxnet_gzip)
if(NOT _wplxnet_gzip EQUAL 0)
  message(FATAL_ERROR "gzip failed on the Debian changelog")
endif()

set(CPACK_COMPONENTS_ALL "")
# wplxnet_deb_package(COMPONENT NAME SECTION DESCRIPTION [DEPENDS ...]
#                     [SHLIBDEPS] [EXTRA_CONTROL file...])
function(wplxnet_deb_package component name section description)
  cmake_parse_arguments(PARSE_ARGV 4 arg "SHLIBDEPS" "" "DEPENDS;EXTRA_CONTROL")
  string(TOUPPER ${component} upper)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${description}" PARENT_SCOPE)
  if(arg_DEPENDS)
    list(JOIN arg_DEPENDS ", " depends)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  endif()
  if(arg_SHLIBDEPS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
  endif()
  if(arg_EXTRA_CONTROL)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${arg_EXTRA_CONTROL}" PARENT_SCOPE)
  endif()
  install(FILES ${WPLXNET_DEB_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
  if(EXISTS ${WPLXNET_DEB_DIR}/${name}.lintian-overrides)
    install(FILES ${WPLXNET_DEB_DIR}/${name}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${name} COMPONENT ${component})
  endif()
endfunction()

wplxnet_deb_package(runtime libwplxnet1 libs
  "client library for network printers on local IPv4 networks
libwplxnet finds network printers on the local IPv4 networks (broadcast
search, subnet scan, an address cache file, MAC address lookup), opens a
link to one, asks who it is and runs print sessions on it.
.
This package holds the shared library that printing software loads."
  SHLIBDEPS
  # The library's folder is in ld.so's cache: the trigger refreshes it.
  EXTRA_CONTROL ${WPLXNET_DEB_DIR}/triggers)

wplxnet_deb_package(dev libwplxnet-dev libdevel
  "client library for network printers - development files
libwplxnet finds network printers on the local IPv4 networks and runs
print sessions on them.
.
This package holds the C header, the pkg-config file and the CMake package
(find_package(wplxnet), target wplxnet::wplxnet)."
  DEPENDS "libwplxnet1 (= ${PROJECT_VERSION})")

wplxnet_deb_package(tools wplxnet-tools utils
  "client library for network printers - command-line tools
wplx searches the local networks for printers, looks up a printer's
address by its MAC address, shows a printer's identity and job status,
and prints files on it. wplx-printer-sim is a simulated printer for
trying these out and for tests of printing software.
.
The CUPS backend wplx (device URIs wplx://MAC?ip=ADDRESS) prints CUPS jobs
on these printers and finds them again when their address changes."
  SHLIBDEPS
  DEPENDS "libwplxnet1 (= ${PROJECT_VERSION})")

# The Printer Application, where it was built: a package of its own, so that
# the library and the tools never depend on PAPPL.
get_property(_wplx_printer_app_built GLOBAL PROPERTY WPLX_PRINTER_APP_BUILT)
if(_wplx_printer_app_built)
  wplxnet_deb_package(printerapp wplx-printer-app net
    "IPP Everywhere printer application for printers reached by libwplxnet
wplx-printer-app serves every printer that libwplxnet reaches as a
driverless IPP Everywhere printer (a PAPPL printer application), so that
CUPS, desktop print dialogs and phones print to it without drivers. It
finds the printers with a broadcast search, offers the document formats
their device IDs name and passes jobs through unchanged.
.
This package holds the program, its manual page and a systemd unit."
    SHLIBDEPS
    DEPENDS "libwplxnet1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PRINTERAPP_PACKAGE_RECOMMENDS "avahi-daemon")
endif()

include(CPack)
