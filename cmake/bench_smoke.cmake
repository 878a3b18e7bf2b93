# The smoke run of one Google Benchmark program under CTest, so that a benchmark that stops
# working fails the test run: every benchmark of the program runs once, at its first (the
# smallest) registered size, for the shortest time the program allows (a benchmark that sets
# its own iteration count or minimum time keeps it, unless it reads FABLEWICK_BENCH_SMOKE, set
# here, and takes a shorter one). An error a benchmark reports
# (SkipWithError) fails the run as its exit status would, except the ones that say this
# machine lacks the hardware path being measured (kMachineLacks below).
#   cmake -DBENCH=<program> -P bench_smoke.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT BENCH)
  message(FATAL_ERROR "BENCH names no program")
endif()
# The names carry a benchmark's own iteration count: list them as the run below sees them.
set(smoke_env ${CMAKE_COMMAND} -E env FABLEWICK_BENCH_SMOKE=1)
execute_process(COMMAND ${smoke_env} ${BENCH} --benchmark_list_tests=true
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BENCH} --benchmark_list_tests failed: ${status}")
endif()
string(REPLACE "\n" ";" names "${listed}")
set(families "")
set(chosen "")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "^[^/]*" family "${name}")
  if(family IN_LIST families)
    continue()
  endif()
  list(APPEND families "${family}")
  string(REGEX REPLACE "([][.*+?(){}|^$\\\\])" "\\\\\\1" escaped "${name}")
  list(APPEND chosen "${escaped}")
endforeach()
if(NOT chosen)
  message(FATAL_ERROR "${BENCH} lists no benchmark")
endif()
list(JOIN chosen "|" filter)
execute_process(COMMAND ${smoke_env} ${BENCH} "--benchmark_filter=^(${filter})$" --benchmark_min_time=0.001
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BENCH} ended with ${status}")
endif()
# The errors a benchmark reports when the CPU has no such path (no matrix tiles, no wide
# vector unit): nothing to measure here, not a fault.
set(kMachineLacks "this machine lacks the path|no matrix tiles")
string(REGEX MATCHALL "ERROR OCCURRED: '[^\n]*'" errors "${out}")
foreach(error IN LISTS errors)
  if(NOT error MATCHES "ERROR OCCURRED: '(${kMachineLacks})'")
    message(FATAL_ERROR "a benchmark of ${BENCH} reported an error: ${error}")
  endif()
endforeach()
list(LENGTH chosen count)
string(REGEX MATCHALL "\n[^ \n]+ +[0-9.]+ [a-z]+ +[0-9.]+ [a-z]+ +[0-9]+" rows "${out}")
list(LENGTH rows ran)
list(LENGTH errors skipped)
math(EXPR ran "${ran} + ${skipped}")
if(ran LESS count)
  message(FATAL_ERROR "${BENCH}: ${ran} of its ${count} benchmarks reported a time")
endif()
