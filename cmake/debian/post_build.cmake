# Run by cpack after it made the packages; puts right what CPack does not do
# the Debian way:
# - a package with a shared library gets postinst and postrm scripts that
#   call ldconfig; Debian refreshes ld.so's cache through the ldconfig
#   trigger instead (the package's triggers file), so they are taken out;
# - a -dbgsym package gets its documentation folder as debhelper makes it
#   (a link to its package's folder) and md5sums of its own files (CPack
#   lists them by their paths in the staging tree).
foreach(package ${CPACK_PACKAGE_FILES})
  if(NOT package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R failed on ${package}")
  endif()
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}" AND EXISTS "${tree}/DEBIAN/triggers")
      file(READ "${path}" text)
      # Only CPack's own script: nothing but the ldconfig call.
      string(REGEX REPLACE "#[^\n]*\n|set -e\n|if \\[[^\n]*\n|fi\n|ldconfig\n|[ \t\n]" "" rest "${text}")
      if(rest STREQUAL "")
        file(REMOVE "${path}")
      endif()
    endif()
  endforeach()
  get_filename_component(name "${package}" NAME)
  if(name MATCHES "^(.+)-dbgsym_")
    set(main "${CMAKE_MATCH_1}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main}" "${tree}/usr/share/doc/${main}-dbgsym" SYMBOLIC)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    set(sums "")
    foreach(file ${files})
      if(NOT IS_SYMLINK "${tree}/${file}")
        file(MD5 "${tree}/${file}" sum)
        string(APPEND sums "${sum}  ${file}\n")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}"
    OUTPUT_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b failed on ${package}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
