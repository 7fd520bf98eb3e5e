# Each test function of a Qt Test program as its own CTest entry, PREFIX.CASE running
# `PROGRAM CASE`, so that a failure names its case and the cases run in parallel. The
# cases are asked of the program itself (-functions) after each build, as
# gtest_discover_tests does for GoogleTest: no slot can be missed.
#   vantrel_qt_test_cases(TARGET PREFIX [TIMEOUT SECONDS])
# Every case runs headless, on the offscreen platform.

if(CMAKE_SCRIPT_MODE_FILE)
  # After the build: PROGRAM, PREFIX, TIMEOUT and OUT, the CTest file to write.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 ${PROGRAM} -functions
    OUTPUT_VARIABLE listed
    ERROR_VARIABLE problems
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} -functions failed (${status}):\n${listed}${problems}")
  endif()
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" cases "${listed}")
  if(NOT cases)
    message(FATAL_ERROR "${PROGRAM} -functions listed no test function:\n${listed}")
  endif()
  set(text "")
  foreach(case IN LISTS cases)
    string(REPLACE "()" "" case "${case}")
    string(APPEND text "add_test([=[${PREFIX}.${case}]=] [=[${PROGRAM}]=] [=[${case}]=])\n"
                       "set_tests_properties([=[${PREFIX}.${case}]=] PROPERTIES "
                       "ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT ${TIMEOUT})\n")
  endforeach()
  file(WRITE "${OUT}" "${text}")
  return()
endif()


function(vantrel_qt_test_cases target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(cases "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DPREFIX=${prefix} -DTIMEOUT=${arg_TIMEOUT}
            -DOUT=${cases} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${cases}
    VERBATIM)
  # Before the first build there are no cases yet: one entry that fails and says why.
  file(WRITE "${include}"
       "if(EXISTS [=[${cases}]=])\n"
       "  include([=[${cases}]=])\n"
       "else()\n"
       "  add_test([=[${prefix}.NOT_BUILT]=] [=[${prefix}.NOT_BUILT]=])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
