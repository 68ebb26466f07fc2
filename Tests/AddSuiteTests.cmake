# Run by ctest when it reads the test list (see Tests/CMakeLists.txt): one
# test per suite of a test program, rather than one per test. Each test is
# a process, and a process of these programs takes 0.15 s to start in an
# optimized build and 0.4 s under a sanitizer (the dynamic loader, with the
# media libraries' dependencies): started once a test, that was a third of
# every test stage's time. A suite's tests share their fixture's code and
# run one after the other anyway.
#
# Each is named "<program>:<suite>": two programs may have suites of one
# name, and properties are set by name.
#
# Expects: program, listing (where the suites found are kept between runs),
# include (the file that sets these, newer when they changed), label,
# timeout, long_suites (tests, named as here, to start first, longest
# first).

if(NOT EXISTS "${program}")
  # Fails when asked for, as a program that was not built should; a tree
  # that builds only some programs asks only for theirs (ctest -L).
  add_test("${label}_NOT_BUILT" "${label}_NOT_BUILT")
  set_tests_properties("${label}_NOT_BUILT" PROPERTIES LABELS "${label}")
  return()
endif()

if(NOT EXISTS "${listing}" OR "${program}" IS_NEWER_THAN "${listing}" OR "${include}" IS_NEWER_THAN "${listing}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${listing}")
  execute_process(COMMAND "${program}" --gtest_list_tests
    OUTPUT_VARIABLE output RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${output}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites "")
  set(suite "")
  set(enabled FALSE)
  # A suite whose tests are all disabled is not run: they run only as the
  # children of a test that asks for them by name.
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
      if(enabled)
        list(APPEND suites "${suite}")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(enabled FALSE)
      if(suite MATCHES "(^|/)DISABLED_")
        set(suite "")
      endif()
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        set(enabled TRUE)
      endif()
    endif()
  endforeach()
  if(enabled)
    list(APPEND suites "${suite}")
  endif()
  set(script "")
  foreach(suite IN LISTS suites)
    set(name "${label}:${suite}")
    string(APPEND script "add_test([=[${name}]=] \"${program}\" [=[--gtest_filter=${suite}.*]=])\n")
    # A suite named in long_suites costs more the earlier it is named; the
    # rest cost nothing and keep their order.
    list(FIND long_suites "${name}" rank)
    set(cost 0)
    if(rank GREATER_EQUAL 0)
      list(LENGTH long_suites cost)
      math(EXPR cost "${cost} - ${rank}")
    endif()
    string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES LABELS \"${label}\" TIMEOUT ${timeout} COST ${cost})\n")
  endforeach()
  file(WRITE "${listing}" "${script}")
endif()
include("${listing}")
