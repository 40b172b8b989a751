# Manual pages of rkcom and rksim, made at build time with help2man from the programs' own
# --help and --version: the help texts in the programs are the one source, so the page cannot
# tell another story than the program. help2man (Debian's, GNU) reads the help the programs
# already have; pandoc, asciidoctor, scdoc or ronn would each need a second text to keep in step.
find_program(RKCOM_HELP2MAN help2man)
if(NOT RKCOM_HELP2MAN)
  message(WARNING "help2man not found: no manual pages (./rk deps installs it)")
  return()
endif()

set(_man ${CMAKE_BINARY_DIR}/man/man1)
file(MAKE_DIRECTORY ${_man})
# The programs run as a user would run them, without the machine's registry file.
set(_env ${CMAKE_COMMAND} -E env RKCOM_REGISTRY=/nonexistent ASAN_OPTIONS=detect_leaks=0)
add_custom_command(OUTPUT ${_man}/rkcom.1
  COMMAND ${_env} ${RKCOM_HELP2MAN} --no-info --section 1
          --name "talk to measuring instruments through the rkcom communications library"
          --help-option "help --all" --version-option --version
          --output ${_man}/rkcom.1 $<TARGET_FILE:rkcom_tool>
  DEPENDS rkcom_tool
  COMMENT "Manual page rkcom.1" VERBATIM)
add_custom_command(OUTPUT ${_man}/rksim.1
  COMMAND ${_env} ${RKCOM_HELP2MAN} --no-info --section 1
          --name "play a measuring instrument on a pseudo-terminal, over IP or over USB"
          --help-option --help-all --version-option --version
          --output ${_man}/rksim.1 $<TARGET_FILE:rksim_program>
  DEPENDS rksim_program
  COMMENT "Manual page rksim.1" VERBATIM)
add_custom_target(manpages ALL DEPENDS ${_man}/rkcom.1 ${_man}/rksim.1)
install(FILES ${_man}/rkcom.1 ${_man}/rksim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
