# Read by ctest, not cmake: registers one test per GoogleTest suite of a test binary, each run as
# one process with --gtest_filter=SUITE.*. A sanitizer build's binary takes one to two CPU-seconds
# only to start (mostly dynamic relocation), so a process per test case spent more of CI's two
# cores starting binaries than running the tests.
#
# The suites are listed at ctest time, as the binary is then built, and the list is kept beside
# the binary until the binary changes. A binary that cannot list its tests becomes one failing
# test that shows why.
include_guard(GLOBAL)

set(ZQ_SUITE_TIMEOUT_MAX 1800)

function(zq_suite_tests exe label timeout cost workdir fixture)
  set(cache "${exe}_suites.cmake")
  if(NOT EXISTS "${cache}" OR "${exe}" IS_NEWER_THAN "${cache}")
    execute_process(COMMAND "${exe}" --gtest_list_tests
      WORKING_DIRECTORY "${workdir}" TIMEOUT 120
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      add_test("${label}.ListingFailed" "${exe}" --gtest_list_tests)
      set_tests_properties("${label}.ListingFailed" PROPERTIES
        LABELS "${label}" WORKING_DIRECTORY "${workdir}")
      return()
    endif()
    # "Suite." (a type or value comment may follow), then "  Test" lines.
    string(REPLACE ";" "\\;" out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
    set(suites "")
    set(suite "")
    set(count 0)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
        if(suite)
          list(APPEND suites "${suite}=${count}")
        endif()
        set(suite "${CMAKE_MATCH_1}")
        set(count 0)
      elseif(line MATCHES "^  [^ ]")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(suite)
      list(APPEND suites "${suite}=${count}")
    endif()
    file(WRITE "${cache}" "set(suites [==[${suites}]==])\n")
  endif()
  include("${cache}")
  foreach(entry IN LISTS suites)
    string(REGEX MATCH "^(.*)=([0-9]+)$" _ "${entry}")
    set(suite "${CMAKE_MATCH_1}")
    set(count "${CMAKE_MATCH_2}")
    math(EXPR t "${timeout} * ${count}")
    if(t GREATER ZQ_SUITE_TIMEOUT_MAX)
      set(t ${ZQ_SUITE_TIMEOUT_MAX})
    endif()
    math(EXPR c "${cost} * ${count}")
    add_test("${suite}" "${exe}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES LABELS "${label}" TIMEOUT ${t} COST ${c}
      WORKING_DIRECTORY "${workdir}" FIXTURES_REQUIRED "${fixture}")
  endforeach()
endfunction()
