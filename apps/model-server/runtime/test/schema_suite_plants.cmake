# The official suite test against planted copies of its pinned lists and of the README: each
# plant must fail the test with its own message, so every pin is shown to catch its fault.
#   cmake -DPROGRAM=<runtime_json_schema_test> -DSUITE=<dir> -DSKIPS=<json> -DCOMPILED=<json>
#     -DREFUSED=<json> -DREADME=<md> -DOUT=<scratch dir> -P schema_suite_plants.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${REFUSED} refused)
file(READ ${COMPILED} compiled)
file(READ ${README} readme)
file(MAKE_DIRECTORY ${OUT})

# planted(<name> <group> <expected message> <refused json> <readme text>): the test fails, and
# its output holds "<group><expected message>" (both taken literally).
function(planted name group message refused_text readme_text)
  string(REGEX REPLACE "([][+.*()^$?|\\{}])" "\\\\\\1" want "${group}${message}")
  file(WRITE ${OUT}/${name}-refused.json "${refused_text}")
  file(WRITE ${OUT}/${name}-README.md "${readme_text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FABLEWICK_SCHEMA_SUITE=${SUITE} FABLEWICK_SCHEMA_SUITE_SKIPS=${SKIPS}
    FABLEWICK_SCHEMA_SUITE_COMPILED=${COMPILED} FABLEWICK_SCHEMA_SUITE_REFUSED=${OUT}/${name}-refused.json
    FABLEWICK_SCHEMA_SUITE_README=${OUT}/${name}-README.md
    ${PROGRAM} --gtest_brief=1 --gtest_filter=JsonSchema.OfficialSuite*
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(status EQUAL 0 OR NOT out MATCHES "${want}")
    message(FATAL_ERROR "plant ${name}: wanted a failure matching \"${want}\", got status ${status}\n${out}${err}")
  endif()
endfunction()

# json_entry(<out var> <group>): a refused-list entry for <group> with the first entry's reason.
function(json_entry out group)
  set(entry "{\"group\": \"\", \"refusal\": \"x\", \"reason\": \"\"}")
  foreach(key group remote_reason)
    set(text "${${key}}")
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(quoted_${key} "\"${text}\"")
  endforeach()
  string(JSON entry SET "${entry}" group "${quoted_group}")
  string(JSON entry SET "${entry}" reason "${quoted_remote_reason}")
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()

string(JSON first_refused GET "${refused}" groups 0 group)
string(JSON first_compiled GET "${compiled}" groups 0)
string(JSON count LENGTH "${refused}" groups)
string(JSON remote_reason GET "${refused}" groups 0 reason)

# A refused group that neither list holds (a new refusal).
string(JSON dropped REMOVE "${refused}" groups 0)
planted(unlisted "${first_refused}" ": refused, and is in neither" "${dropped}" "${readme}")
# A group listed as refused that compiles.
json_entry(entry "${first_compiled}")
string(JSON compiling SET "${refused}" groups ${count} "${entry}")
planted(compiles "${first_compiled}" ": compiles, and is listed as refused" "${compiling}" "${readme}")
# A listed group refused with another message than its own.
string(JSON other SET "${refused}" groups 0 refusal "\"unsupported keyword \\\"if\\\"\"")
planted(other_reason "${first_refused}" ": refused for another reason" "${other}" "${readme}")
# A listed group that is no group of the suite.
json_entry(entry "nothing.json: no such group")
string(JSON absent SET "${refused}" groups ${count} "${entry}")
planted(absent "nothing.json: no such group" " is listed as refused but is no group" "${absent}" "${readme}")
# A listed reason the README no longer gives.
string(FIND "${readme}" "${remote_reason}" at)
if(at LESS 0)
  message(FATAL_ERROR "the README does not hold ${remote_reason}")
endif()
string(REPLACE "${remote_reason}" "- a remote reference is not fetched;" reworded "${readme}")
planted(readme "${first_refused}" ": its reason is not a line of" "${refused}" "${reworded}")
