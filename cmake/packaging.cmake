# The shipped form of every deliverable: what `cmake --install` puts where, and the run path
# that lets each binary find the libraries scripts/package.sh gathers beside it.
#
# Layout under the install prefix, one self-contained folder per deliverable:
#   packages/<name>-addon/  package.json, index.js, index.mjs, index.d.ts, README.md, the .node
#   model-server/           model-server
#   stretch-tool/           stretch-tool
# scripts/package.sh then splits the debug information into .debug/<file>.debug beside each
# binary, strips it, copies every shared library it resolves outside glibc, libstdc++ and
# libgcc into its folder, and packs each addon folder with npm.
#
# The run path is "$ORIGIN" written as DT_RPATH (not DT_RUNPATH): the loader then also uses
# it for the libraries those libraries need (libicuuc needs libicudata), which DT_RUNPATH
# would not. In the build tree nothing sits beside the binaries, so the system copies serve.

set(FW_SHIPPED_ADDONS data guard lexical library)

function(fw_ship_rpath target)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")
  target_link_options(${target} PRIVATE "LINKER:--disable-new-dtags")
endfunction()

foreach(name IN LISTS FW_SHIPPED_ADDONS)
  set(target ${name}_addon)
  set(folder packages/${name}-addon)
  fw_ship_rpath(${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${folder})
  install(FILES
    ${CMAKE_SOURCE_DIR}/${folder}/package.json
    ${CMAKE_SOURCE_DIR}/${folder}/index.js
    ${CMAKE_SOURCE_DIR}/${folder}/index.mjs
    ${CMAKE_SOURCE_DIR}/${folder}/index.d.ts
    ${CMAKE_SOURCE_DIR}/${folder}/README.md
    DESTINATION ${folder})
endforeach()

fw_ship_rpath(model_server_main)
install(TARGETS model_server_main RUNTIME DESTINATION model-server)
install(FILES ${CMAKE_SOURCE_DIR}/apps/model-server/README.md DESTINATION model-server)
fw_ship_rpath(stretch_tool)
install(TARGETS stretch_tool RUNTIME DESTINATION stretch-tool)
install(FILES ${CMAKE_SOURCE_DIR}/tools/stretch-tool/README.md DESTINATION stretch-tool)

# No shipped addon needs a symbol of the project's own namespaces that nothing defines: a
# MODULE links with such a call and fails only when it runs.
set(addon_files "")
foreach(name IN LISTS FW_SHIPPED_ADDONS)
  list(APPEND addon_files $<TARGET_FILE:${name}_addon>)
endforeach()
add_test(NAME addons_undefined_symbols COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_undefined.mjs
  --nm ${CMAKE_NM} --namespaces fw,data,guard,lexical,library,stretch ${addon_files})

# The data addon's request types are generated from its decoders: this fails when they drift.
add_test(NAME data_addon_types COMMAND ${NODE_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/packages/data-addon/scripts/request_types.mjs $<TARGET_FILE:data_addon>
  ${CMAKE_SOURCE_DIR}/packages/data-addon/index.d.ts)

# The shipped form installed from this tree into a temporary folder: whole (ldd), loadable
# and startable from there, and installable by a fresh npm project from its tarballs.
add_test(NAME shipped_form COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/scripts/test/shipped_form.test.mjs)
set_tests_properties(shipped_form PROPERTIES
  ENVIRONMENT "FABLEWICK_BUILD=${CMAKE_BINARY_DIR};FABLEWICK_MAKE_TEST_MODEL=$<TARGET_FILE:make-test-model>")

# The packages' types compile for a host, and refuse what the decoders refuse.
add_test(NAME addon_types_compile COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/node_modules/typescript/bin/tsc
  -p ${CMAKE_SOURCE_DIR}/scripts/test/types/tsconfig.json)
