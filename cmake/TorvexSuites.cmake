# Included by ctest (see torvex_suite_tests in TorvexModules.cmake): adds one
# test per gtest suite of torvex_program, named torvex_prefix + the suite.
# The list is read from the program's --gtest_list_tests and kept in
# torvex_list until the program is rebuilt.
if(NOT EXISTS "${torvex_program}")
  # Shows in the run as a failing test rather than as nothing.
  add_test("${torvex_prefix}NOT_BUILT" "${torvex_program}")
  return()
endif()
if(NOT EXISTS "${torvex_list}" OR "${torvex_program}" IS_NEWER_THAN "${torvex_list}")
  execute_process(COMMAND "${torvex_program}" --gtest_list_tests
    WORKING_DIRECTORY "${torvex_dir}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_error
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${torvex_program} --gtest_list_tests failed (${listed}): ${listing}${listing_error}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  set(suite "")
  # Suite lines start in the first column and end with "."; a typed or
  # parameterised suite carries a comment after it. The lines below a suite
  # are its tests: their number is the suite's cost (below).
  macro(torvex_add_suite)
    if(NOT suite STREQUAL "" AND NOT suite MATCHES "(^|/)DISABLED_")
      string(APPEND content
        "add_test([==[${torvex_prefix}${suite}]==] [==[${torvex_program}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${torvex_prefix}${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${torvex_dir}]==] TIMEOUT 900)\n"
        "torvex_suite_cost([==[${torvex_prefix}${suite}]==] ${count})\n")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(next_suite "${CMAKE_MATCH_1}")
      torvex_add_suite()
      set(suite "${next_suite}")
      set(count 0)
    elseif(line MATCHES "^  [^ ]")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  torvex_add_suite()
  file(WRITE "${torvex_list}" "${content}")
endif()
# ctest orders tests by the times it measured (CTestCostData.txt) only where
# a test has no cost of its own: a build folder with timings uses them, one
# without starts the larger suites first.
macro(torvex_suite_cost name count)
  if(NOT EXISTS "${torvex_timings}")
    set_tests_properties("${name}" PROPERTIES COST ${count})
  endif()
endmacro()
include("${torvex_list}")
