# One ctest entry per GoogleTest suite: `ctest` runs the cases of a suite in one process of the
# test executable, instead of one process per case. Under the sanitizers a test process costs some
# 0.2 CPU-seconds before its first case (the loader's libraries, AddressSanitizer's allocator, the
# leak checker's scan at its end), which one process per case paid some 3,300 times a run.
#
# The entries are found when ctest starts, as gtest_discover_tests(DISCOVERY_MODE PRE_TEST) finds
# its own: the executable lists its cases (again only once it has been rebuilt), and each suite
# becomes the entry `<area>:<Suite>` (two areas may name a suite alike), which runs
# `--gtest_filter=<Suite>.*` less the cases registered on their own (`EXCLUDE`:
# gtest_discover_tests registers those, one entry per case). A failing entry's output names the
# failing case ("[  FAILED  ] Suite.Case"); every case's line is in ctest's log.
#
# With BURLIX_TEST_EACH_CASE set in ctest's environment every case is an entry of its own again,
# named `<Suite>.<Case>`, as `ctest -R 'Suite\.Case'` expects:
#
#   BURLIX_TEST_EACH_CASE=1 ctest --test-dir build/check -R 'UserDefaults\.InMemoryStoresWriteNothing'
#
# burlix_gtest_suites(<target> PREFIX <text> TIMEOUT <seconds> EXCLUDE <gtest patterns>
#                     PROPERTIES <test properties>)
set(BURLIX_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(burlix_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;PREFIX" "EXCLUDE;PROPERTIES")
  list(JOIN arg_EXCLUDE ":" exclude)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(ctest_file [==[${ctest_file}]==])
if(DEFINED ENV{BURLIX_TEST_EACH_CASE})
  string(APPEND ctest_file \".cases\")
endif()
if(EXISTS \"\${executable}\")
  if(NOT EXISTS \"\${ctest_file}\" OR
     NOT \"\${ctest_file}\" IS_NEWER_THAN \"\${executable}\" OR
     NOT \"\${ctest_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${ctest_file}\" IS_NEWER_THAN [==[${BURLIX_GTEST_SUITES_SCRIPT}]==])
    include([==[${BURLIX_GTEST_SUITES_SCRIPT}]==])
    burlix_gtest_suites_write(\"\${executable}\" \"\${ctest_file}\" [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                              [==[${arg_PREFIX}]==] [==[${exclude}]==] ${arg_TIMEOUT} [==[${arg_PROPERTIES}]==])
  endif()
  include(\"\${ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# At ctest's start: lists the executable's cases and writes the entries to `ctest_file`. A suite's
# time limit is the first case's `timeout` and a minute for each further case: it only stops a hang.
function(burlix_gtest_suites_write executable ctest_file working_dir prefix exclude timeout properties)
  set(filter)
  set(rest "")
  if(exclude)
    set(filter "--gtest_filter=-${exclude}")
    set(rest ":-${exclude}")
  endif()
  execute_process(COMMAND "${executable}" --gtest_list_tests ${filter}
                  WORKING_DIRECTORY "${working_dir}" TIMEOUT 60
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${executable} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
  endif()
  set(quoted "")
  foreach(item IN LISTS properties)
    string(APPEND quoted " [==[${item}]==]")
  endforeach()
  # Names hold no semicolons or brackets; a parameter's printed value, after "#", may.
  string(REGEX REPLACE "[][;]" "_" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND suite)
      if(DEFINED ENV{BURLIX_TEST_EACH_CASE})
        list(APPEND suites "${suite}.${CMAKE_MATCH_1}")
        set(cases_${suite}.${CMAKE_MATCH_1} 1)
      else()
        if(NOT DEFINED cases_${suite})
          list(APPEND suites "${suite}")
          set(cases_${suite} 0)
        endif()
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
      endif()
    endif()
  endforeach()
  set(script "")
  foreach(suite IN LISTS suites)
    if(DEFINED ENV{BURLIX_TEST_EACH_CASE})
      set(name "${suite}")
      set(run "--gtest_filter=${suite}")
    else()
      set(name "${prefix}${suite}")
      set(run "--gtest_filter=${suite}.*${rest}")
    endif()
    math(EXPR limit "${timeout} + 60 * (${cases_${suite}} - 1)")
    string(APPEND script "add_test([==[${name}]==] [==[${executable}]==] [==[${run}]==])\n"
                         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==] "
                         "TIMEOUT ${limit}${quoted})\n")
  endforeach()
  file(WRITE "${ctest_file}" "${script}")
endfunction()
