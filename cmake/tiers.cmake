# Tiers of a source folder: bottom up, each "<library>:<folder> <folder> ..." ("." is the
# folder itself). fw_tier_libraries makes each tier a static library that links only the one
# below it, and links each tier alone into a program (fw_link_check), so a call that goes up
# cannot link; fw_tier_check adds the CTest entries that read the includes themselves
# (scripts/check_tiers.mjs) and prove that check can fail (scripts/check_tiers_mutations.mjs).
# Functions only: a toy tree includes this file alone (cmake/tier_tests.cmake holds the
# tests of these checks).

# fw_link_check(<library>): program <library>_link_check links every object of the static
# <library> and only what <library> itself links. A program or module links just the objects
# something calls, so a call into a higher tier links there whenever that tier's object is
# pulled in anyway (and a MODULE keeps any symbol undefined); here it cannot. The program is
# an empty main, cheap to link.
function(fw_link_check library)
  set(main ${CMAKE_BINARY_DIR}/tier_link_check.cpp)
  file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
  add_executable(${library}_link_check ${main})
  target_link_libraries(${library}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
endfunction()

# fw_tier_libraries(<out-var> <src-dir> <tier-list-var> PUBLIC|PRIVATE <first links...>): one
# static library per tier of <src-dir>, each linking the tier below it (the first one the
# given libraries), each with its fw_link_check; <src-dir> is an include folder of each,
# PUBLIC or PRIVATE. <out-var> names the top tier.
function(fw_tier_libraries out src_dir tiers_var visibility)
  set(previous ${ARGN})
  foreach(tier IN LISTS ${tiers_var})
    string(REPLACE ":" ";" parts "${tier}")
    list(GET parts 0 library)
    list(GET parts 1 folders)
    string(REPLACE " " ";" folders "${folders}")
    set(sources "")
    foreach(folder IN LISTS folders)
      file(GLOB found CONFIGURE_DEPENDS ${src_dir}/${folder}/*.cpp)
      list(APPEND sources ${found})
    endforeach()
    add_library(${library} STATIC ${sources})
    target_include_directories(${library} ${visibility} ${src_dir})
    target_link_libraries(${library} PUBLIC ${previous})
    fw_link_check(${library})
    set(previous ${library})
  endforeach()
  set(${out} ${previous} PARENT_SCOPE)
endfunction()

# fw_tier_check(<name> <src-dir> TIERS <tier>... [SIDEWAYS <file>] [EXTERNAL <dir>...]
#               [PUBLIC <root> <map>] [REACH <dir> <folder>...]):
# CTest entry <name> checks the includes of <src-dir> against the tiers (each "<folders>"
# or "<library>:<folders>", bottom up), the sideways edges listed in <file> and the headers
# of the linked libraries under the EXTERNAL folders; the public headers under <root> belong
# to the tier folders that <map> gives them, and only the listed folders may include the
# private headers under the REACH <dir>; <name>_mutations injects each kind of violation into
# a copy of <src-dir> (and of <root>) and expects that check to fail.
function(fw_tier_check name src_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SIDEWAYS" "TIERS;EXTERNAL;PUBLIC;REACH")
  set(args ${src_dir})
  if(arg_SIDEWAYS)
    list(APPEND args --sideways ${arg_SIDEWAYS})
  endif()
  foreach(dir IN LISTS arg_EXTERNAL)
    list(APPEND args --external ${dir})
  endforeach()
  if(arg_PUBLIC)
    list(LENGTH arg_PUBLIC count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "fw_tier_check(${name}): PUBLIC takes a root and a map")
    endif()
    list(APPEND args --public ${arg_PUBLIC})
  endif()
  if(arg_REACH)
    list(POP_FRONT arg_REACH reach_dir)
    list(JOIN arg_REACH " " reach_folders)
    list(APPEND args --reach ${reach_dir} "${reach_folders}")
  endif()
  foreach(tier IN LISTS arg_TIERS)
    string(REGEX REPLACE "^[^:]*:" "" folders "${tier}")
    list(APPEND args "${folders}")
  endforeach()
  add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_tiers.mjs ${args})
  add_test(NAME ${name}_mutations
    COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_tiers_mutations.mjs ${args})
  set_tests_properties(${name}_mutations PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
