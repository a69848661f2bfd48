# What `cmake --install` puts in place besides the program (src/app installs bin/lodemark):
# the manual page, the README with the documents it links to and an annotated example
# configuration, the licence and the changelog as documentation, and the desktop file by
# which GeoClue 2 and the desktop's location agent know the program.
# The documentation goes to share/doc/lodemark, never share/lodemark, which the program
# reads as part of its configuration search list. Then the Debian package of all of it.
include(GNUInstallDirs)

include(${CMAKE_CURRENT_LIST_DIR}/Manual.cmake)

install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/config.example.yaml
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README links to, in the same place relative to it, so its links hold in
# the installed copy too.
file(GLOB LODEMARK_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${LODEMARK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# Hidden from menus (NoDisplay): the program has no window. GeoClue 2 looks its DesktopId up
# here, and location agents show its Name and X-Geoclue-Reason when they ask the user.
install(FILES ${PROJECT_SOURCE_DIR}/data/lodemark.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The licence in Debian's machine-readable form, and the changelog, compressed as Debian keeps
# the changelog of a package that is its own upstream (a version without a Debian revision).
set(LODEMARK_CHANGELOG_SOURCE ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
file(STRINGS ${LODEMARK_CHANGELOG_SOURCE} LODEMARK_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT LODEMARK_CHANGELOG_TOP MATCHES "^lodemark \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with \"${LODEMARK_CHANGELOG_TOP}\": "
    "its first entry must be for version ${PROJECT_VERSION}")
endif()
set(LODEMARK_CHANGELOG ${PROJECT_BINARY_DIR}/docs/changelog.gz)
add_custom_command(
  OUTPUT ${LODEMARK_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
  COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${LODEMARK_CHANGELOG_SOURCE} ${LODEMARK_CHANGELOG}
  DEPENDS ${LODEMARK_CHANGELOG_SOURCE}
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${LODEMARK_CHANGELOG})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${LODEMARK_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)

# The example configuration must set exactly the keys the program knows, to their compiled
# defaults.
if(LODEMARK_TESTS AND TARGET lodemark AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME docs_example_config
    COMMAND ${PROJECT_SOURCE_DIR}/docs/check-docs example-config
      $<TARGET_FILE:lodemark> ${PROJECT_SOURCE_DIR}/docs/config.example.yaml)
  # So does the README's, and it names every kind of file the walk lists: a merge that takes
  # an older README drops them without a conflict. Its links into docs/ and theirs resolve.
  add_test(NAME docs_readme
    COMMAND ${PROJECT_SOURCE_DIR}/docs/check-docs readme
      $<TARGET_FILE:lodemark> ${PROJECT_SOURCE_DIR}/README.md
      ${PROJECT_SOURCE_DIR}/src/watch/watch.cc)
  # That check fails, saying why, on copies with a broken link, a lost key or a lost kind.
  add_test(NAME docs_readme_faults
    COMMAND ${PROJECT_SOURCE_DIR}/docs/check-docs-test
      $<TARGET_FILE:lodemark> ${PROJECT_SOURCE_DIR}/README.md
      ${PROJECT_SOURCE_DIR}/src/watch/watch.cc)
endif()
