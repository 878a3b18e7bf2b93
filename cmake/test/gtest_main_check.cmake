# Runs the probe program (cmake/test/gtest_main_probe.cpp) as CTest would and checks what the
# tree's main prints after GoogleTest's run: one line per skipped test with its reason (and
# no other), and the line that makes an entry "Not Run" only when every test skipped, never
# beside a failure or a pass.
#   cmake -DPROBE=<program> -DMARK=<regex> -P gtest_main_check.cmake
cmake_minimum_required(VERSION 3.25)
# expect(<mode> <0|nonzero> <YES|NO> [<skip line>...]): the exit status, whether the
# all-skipped line came, and exactly the skip lines printed (in any order).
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
  string(REGEX MATCHALL "\\[ SKIPPED \\] [^\n]*" lines "${out}")
  set(want ${ARGN})
  list(SORT lines)
  list(SORT want)
  if(NOT lines STREQUAL want)
    list(JOIN lines "\n  " got)
    list(JOIN want "\n  " wanted)
    message(FATAL_ERROR "FW_PROBE=${mode}: skip lines\n  ${got}\nwanted\n  ${wanted}\n${out}${err}")
  endif()
endfunction()
set(always "[ SKIPPED ] Probe.AlwaysSkips: nothing to test here")
expect(skip 0 YES ${always} "[ SKIPPED ] Probe.AsAsked: asked to skip over two lines")
# Mixed: tests pass beside one that skips; the entry passes, and the skip is still named.
expect(pass 0 NO ${always})
expect(fail nonzero NO ${always})
