# What `cmake --install` puts in place besides the program (src/app installs bin/lodemark):
# the manual page, the README with an annotated example configuration as documentation, and
# the desktop file by which GeoClue 2 and the desktop's location agent know the program.
# The documentation goes to share/doc/lodemark, never share/lodemark, which the program
# reads as part of its configuration search list. Then the Debian package of all of it.
include(GNUInstallDirs)

include(${CMAKE_CURRENT_LIST_DIR}/Manual.cmake)

install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/config.example.yaml
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Hidden from menus (NoDisplay): the program has no window. GeoClue 2 looks its DesktopId up
# here, and location agents show its Name and X-Geoclue-Reason when they ask the user.
install(FILES ${PROJECT_SOURCE_DIR}/data/lodemark.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)

# The example configuration must set exactly the keys the program knows, to their compiled
# defaults.
if(LODEMARK_TESTS AND TARGET lodemark AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME docs_example_config
    COMMAND ${PROJECT_SOURCE_DIR}/docs/check-docs example-config
      $<TARGET_FILE:lodemark> ${PROJECT_SOURCE_DIR}/docs/config.example.yaml)
endif()
