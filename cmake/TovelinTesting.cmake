# How every C++ suite becomes ctest tests, so that all of them share one set
# of habits:
#
#   tovelin_discover_tests(TARGET LABEL unit|multi-process|bench [PROPERTIES name value ...])
#
# - Each test carries exactly one label: `unit` (in one process, or a child it
#   forks of itself), `multi-process` (starts camerad or other programs of the
#   build), `bench` (a benchmark's short smoke run). `ctest -L unit` and
#   friends pick them.
# - Names are the suite's own: NO_PRETTY_VALUES keeps gtest's "# GetParam() = ..."
#   comment, which prints a parameter's raw bytes, out of them. Every
#   parameterized suite gives its cases names (a name generator), so a name
#   says which case it is and stays the same from build to build.
include_guard(GLOBAL)
include(GoogleTest)

set(TOVELIN_TEST_LABELS unit multi-process bench)

function(tovelin_check_test_label label)
  if(NOT label IN_LIST TOVELIN_TEST_LABELS)
    message(FATAL_ERROR "test label \"${label}\" is not one of: ${TOVELIN_TEST_LABELS}")
  endif()
endfunction()

function(tovelin_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "PROPERTIES")
  tovelin_check_test_label("${arg_LABEL}")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    ${arg_UNPARSED_ARGUMENTS}
    PROPERTIES LABELS ${arg_LABEL} ${arg_PROPERTIES})
endfunction()

# A test that is one command (a script, a benchmark run) with its label.
#   tovelin_add_test(NAME name LABEL label COMMAND ... [PROPERTIES name value ...])
function(tovelin_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;LABEL" "COMMAND;PROPERTIES")
  tovelin_check_test_label("${arg_LABEL}")
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS ${arg_LABEL} ${arg_PROPERTIES})
endfunction()
