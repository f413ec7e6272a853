# cmake -DPROGRAM=<file> -DNAME=<name> -DVERSION=<v> -DOUTPUT=<page.1> -P manpage.cmake
# A program's manual page made from its own --help text: the first line is
# what it does, the rest is shown as the program prints it, so the page can
# never say other than the program.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status
                ERROR_VARIABLE ignored)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()
# roff: a backslash is written \e, and a line may not start with . or '.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX MATCH "^[^\n]*" summary "${help}")
file(WRITE ${OUTPUT}
  ".TH ${NAME} 1 \"\" \"${VERSION}\" \"Tovelin Camera\"\n"
  ".SH NAME\n${NAME} \\- ${summary}\n"
  ".SH DESCRIPTION\n.nf\n${help}.fi\n")
