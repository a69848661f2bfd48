# The manual page lodemark(1), built from docs/lodemark.1.scd with scdoc as part of every
# build, and installed compressed as Debian does with manual pages.
find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE)
  message(WARNING "scdoc not found: the manual page is neither built nor installed "
    "(tools/install-deps installs it)")
  return()
endif()

set(LODEMARK_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/docs/lodemark.1.scd)
set(LODEMARK_MANUAL ${PROJECT_BINARY_DIR}/docs/lodemark.1)
add_custom_command(
  OUTPUT ${LODEMARK_MANUAL} ${LODEMARK_MANUAL}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
  COMMAND sh -c "\"$0\" <\"$1\" >\"$2\" && gzip -9nc \"$2\" >\"$2.gz\""
    ${SCDOC_EXECUTABLE} ${LODEMARK_MANUAL_SOURCE} ${LODEMARK_MANUAL}
  DEPENDS ${LODEMARK_MANUAL_SOURCE}
  COMMENT "Building the manual page lodemark.1"
  VERBATIM)
add_custom_target(manual ALL DEPENDS ${LODEMARK_MANUAL} ${LODEMARK_MANUAL}.gz)

install(FILES ${LODEMARK_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The manual must render cleanly and keep up with the program: every option that the program
# declares and every key of the configuration file it writes on a first run must appear.
if(LODEMARK_TESTS AND TARGET lodemark AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME docs_manual
    COMMAND ${PROJECT_SOURCE_DIR}/docs/check-docs manual
      $<TARGET_FILE:lodemark> ${LODEMARK_MANUAL} ${LODEMARK_MANUAL_SOURCE})
endif()
