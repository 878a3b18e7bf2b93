# One GoogleTest executable per test file, so a package's tests build and run in parallel.
# fw_add_gtests(<prefix> <dir> <libs...>): every <dir>/*_test.cpp becomes <prefix>_<name>.
function(fw_add_gtests prefix dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  endforeach()
endfunction()

# fw_add_benchmarks(<prefix> <dir> <libs...>): every <dir>/*_bench.cpp becomes a benchmark
# binary (built, not run by CTest).
function(fw_add_benchmarks prefix dir)
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARGN} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()
