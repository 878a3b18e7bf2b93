# The main of every GoogleTest program: it prints this line when all the tests it ran were
# skipped, and CTest then reports the entry "Not Run" (see cmake/gtest_main.cpp).
set(FW_GTEST_ALL_SKIPPED "\\[ ALL SKIPPED \\]")
add_library(fw_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp)
target_link_libraries(fw_gtest_main PUBLIC GTest::gtest)

# fw_gtest_entry(<test>): the properties every CTest entry of a GoogleTest program has.
function(fw_gtest_entry test)
  set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "${FW_GTEST_ALL_SKIPPED}")
endfunction()

# The main's own check: the line comes when every test skipped, and never with a failure.
add_executable(fw_gtest_main_probe ${CMAKE_CURRENT_LIST_DIR}/test/gtest_main_probe.cpp)
target_link_libraries(fw_gtest_main_probe PRIVATE fw_gtest_main Threads::Threads)
add_test(NAME fw_gtest_main_all_skipped COMMAND ${CMAKE_COMMAND} -DPROBE=$<TARGET_FILE:fw_gtest_main_probe>
  "-DMARK=${FW_GTEST_ALL_SKIPPED}" -P ${CMAKE_CURRENT_LIST_DIR}/test/gtest_main_check.cmake)
# ...and the check fails on a main that prints no skip lines (a copy of the main with that
# fault planted; configuring stops if the copy no longer differs from the main).
file(READ ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp fw_gtest_main_source)
set(fw_gtest_main_unplanted "if (!info.should_run() || !info.result()->Skipped()) continue;")
string(REPLACE "${fw_gtest_main_unplanted}" "if (info.should_run()) continue;" fw_gtest_main_planted "${fw_gtest_main_source}")
if(fw_gtest_main_planted STREQUAL fw_gtest_main_source)
  message(FATAL_ERROR "cmake/gtest_main.cpp no longer holds the line the skip-lines plant replaces")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-plants/gtest_main_no_skip_lines.cpp CONTENT "${fw_gtest_main_planted}" @ONLY)
add_executable(fw_gtest_main_probe_no_skip_lines ${CMAKE_CURRENT_LIST_DIR}/test/gtest_main_probe.cpp
  ${CMAKE_BINARY_DIR}/test-plants/gtest_main_no_skip_lines.cpp)
target_link_libraries(fw_gtest_main_probe_no_skip_lines PRIVATE GTest::gtest Threads::Threads)
add_test(NAME fw_gtest_main_skip_lines_planted COMMAND ${CMAKE_COMMAND} -DPROBE=$<TARGET_FILE:fw_gtest_main_probe_no_skip_lines>
  "-DMARK=${FW_GTEST_ALL_SKIPPED}" -P ${CMAKE_CURRENT_LIST_DIR}/test/gtest_main_check.cmake)
set_tests_properties(fw_gtest_main_skip_lines_planted PROPERTIES PASS_REGULAR_EXPRESSION "FW_PROBE=[a-z]+: skip lines")

# One GoogleTest executable per test file, so a package's tests build and run in parallel.
# fw_add_gtests(<prefix> <dir> <libs...>): every <dir>/*_test.cpp becomes <prefix>_<name>.
function(fw_add_gtests prefix dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock fw_gtest_main Threads::Threads)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
    fw_gtest_entry(${target})
  endforeach()
endfunction()

# fw_add_benchmarks(<prefix> <dir> <libs...>): every <dir>/*_bench.cpp becomes a benchmark
# binary. CTest runs each Google Benchmark program once as <prefix>_<name>_smoke, every
# benchmark at its smallest size for one short run (cmake/bench_smoke.cmake), so that one that
# stops working fails the tests; the figures themselves come from running the program alone.
set(FW_BENCH_SMOKE ${CMAKE_CURRENT_LIST_DIR}/bench_smoke.cmake)
function(fw_add_benchmarks prefix dir)
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} benchmark::benchmark Threads::Threads)
    # A program with a main of its own reads its arguments its own way: run here only when it
    # has a short "--smoke" form.
    file(STRINGS ${src} google_main REGEX "^BENCHMARK_MAIN\\(\\)")
    file(STRINGS ${src} own_smoke REGEX "\"--smoke\"")
    if(NOT google_main AND own_smoke)
      add_test(NAME ${target}_smoke COMMAND ${target} --smoke)
      set_tests_properties(${target}_smoke PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
    endif()
    if(google_main)
      add_test(NAME ${target}_smoke
        COMMAND ${CMAKE_COMMAND} -DBENCH=$<TARGET_FILE:${target}> -P ${FW_BENCH_SMOKE})
      set_tests_properties(${target}_smoke PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
    endif()
  endforeach()
endfunction()

# Programs split into several CTest entries (data_test_parts and the like) run each of their
# tests in exactly one entry, or in each share of a shared-out sweep once.
add_test(NAME test_parts_cover_once
  COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_test_parts.mjs ${CMAKE_CTEST_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(test_parts_cover_once PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
add_test(NAME test_parts_check_node COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/scripts/test/check_test_parts.test.mjs)

# The literal check's own tests, and each of its rules planted in a small tree.
add_test(NAME literal_check_node COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/scripts/test/check_literals.test.mjs)
set_tests_properties(literal_check_node PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")

# The list of skipped tests that scripts/test.sh prints after a run, over a made-up log.
add_test(NAME list_skips_node COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/scripts/test/list_skips.test.mjs)
set_tests_properties(list_skips_node PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
