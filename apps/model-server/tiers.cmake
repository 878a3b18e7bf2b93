# fw_model_server_tiers(<out-var> <src-dir> <tier-list-var> PUBLIC|PRIVATE <first links...>):
# one static library per tier of <src-dir>, bottom up, each linking the tier below it (the
# first one the given libraries); <src-dir> is an include folder of each, PUBLIC or PRIVATE. A tier is "<library>:<folder> <folder> ...". <out-var> names the
# top tier. scripts/check_tiers.mjs (a CTest entry) keeps the includes in the same order.
function(fw_model_server_tiers out src_dir tiers_var visibility)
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
    set(previous ${library})
  endforeach()
  set(${out} ${previous} PARENT_SCOPE)
endfunction()

# The argument list of the include check: each tier's folders as one argument.
function(fw_model_server_tier_folders out tiers_var)
  set(result "")
  foreach(tier IN LISTS ${tiers_var})
    string(REPLACE ":" ";" parts "${tier}")
    list(GET parts 1 folders)
    list(APPEND result "${folders}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
