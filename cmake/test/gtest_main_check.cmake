# Runs the probe program (cmake/test/gtest_main_probe.cpp) as CTest would and checks the line
# that makes an entry "Not Run": printed when every test skipped, never beside a failure or a
# pass.   cmake -DPROBE=<program> -DMARK=<regex> -P gtest_main_check.cmake
cmake_minimum_required(VERSION 3.25)
function(expect mode want_status want_mark)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FW_PROBE=${mode} ${PROBE} --gtest_brief=1
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(mark NO)
  if(out MATCHES "${MARK}")
    set(mark YES)
  endif()
  if(want_status STREQUAL "0" AND NOT status EQUAL 0)
    message(FATAL_ERROR "FW_PROBE=${mode}: ended with ${status}\n${out}${err}")
  elseif(want_status STREQUAL "nonzero" AND status EQUAL 0)
    message(FATAL_ERROR "FW_PROBE=${mode}: a failure ended with 0\n${out}${err}")
  endif()
  if(NOT mark STREQUAL want_mark)
    message(FATAL_ERROR "FW_PROBE=${mode}: all-skipped line printed: ${mark}, wanted ${want_mark}\n${out}${err}")
  endif()
endfunction()
expect(skip 0 YES)
expect(pass 0 NO)
expect(fail nonzero NO)
