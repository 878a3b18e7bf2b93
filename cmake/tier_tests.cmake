# The tests of the tier checks themselves (cmake/tiers.cmake holds only the functions, so a
# toy tree can include it alone).

# The include checker's own tests, over small trees made in a temporary folder.
add_test(NAME tier_check_node COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/scripts/test/check_tiers.test.mjs)
set_tests_properties(tier_check_node PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")

# The undefined-symbol check's reading of nm's output, and the command over a stand-in nm.
add_test(NAME undefined_check_node COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/scripts/test/check_undefined.test.mjs)
set_tests_properties(undefined_check_node PROPERTIES ENVIRONMENT "FABLEWICK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")

# A toy tree built with these functions, this compiler and this generator: each check fails
# on the fault it is there for (a tier's link check on an upward call, the undefined-symbol
# check on a module's call into a folder no tier builds, fw_link_check on a dangling call).
add_test(NAME tier_link_mutations COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_tier_link_mutations.mjs
  --cmake ${CMAKE_COMMAND} --generator "${CMAKE_GENERATOR}" --make-program ${CMAKE_MAKE_PROGRAM}
  --cxx ${CMAKE_CXX_COMPILER} --nm ${CMAKE_NM} --tiers ${CMAKE_CURRENT_LIST_DIR}/tiers.cmake
  --work ${CMAKE_BINARY_DIR}/test-tmp/tier-link-mutations)
