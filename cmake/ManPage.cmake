# wplxnet_install_man_page(SOURCE SECTION COMPONENT): installs a manual page
# from man/ with @PROJECT_VERSION@ in its title line filled in, so that the
# version on every page is the one the header sets.
function(wplxnet_install_man_page source section component)
  get_filename_component(name ${source} NAME)
  set(built ${PROJECT_BINARY_DIR}/man/man${section}/${name})
  configure_file(${source} ${built} @ONLY)
  install(FILES ${built} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endfunction()
