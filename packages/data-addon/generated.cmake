# Build-time embedded data of the core library. The o200k_base rank table comes from the
# pinned tiktoken npm package, is rewritten into the counter's rank-table text, checked
# against the pinned SHA-256 of that text, and compiled in as a generated source.
set(FW_O200K_BASE_JSON ${NODE_MODULES_DIR}/tiktoken/encoders/o200k_base.json)
set(FW_O200K_BASE_SHA256 446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d)
set(FW_O200K_BASE_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/o200k_base_table.cpp)
set(FW_EMBED_RANK_TABLE ${CMAKE_CURRENT_SOURCE_DIR}/scripts/embed_rank_table.mjs)
if(NOT EXISTS ${FW_O200K_BASE_JSON})
  message(FATAL_ERROR "${FW_O200K_BASE_JSON} missing: run scripts/bootstrap.sh (npm package tiktoken)")
endif()

add_custom_command(
  OUTPUT ${FW_O200K_BASE_CPP}
  COMMAND ${NODE_EXECUTABLE} ${FW_EMBED_RANK_TABLE} ${FW_O200K_BASE_JSON} ${FW_O200K_BASE_CPP}
          ${FW_O200K_BASE_SHA256} kO200kBase
  DEPENDS ${FW_EMBED_RANK_TABLE} ${FW_O200K_BASE_JSON}
  COMMENT "Embedding the o200k_base rank table"
  VERBATIM)
target_sources(data_primitives PRIVATE ${FW_O200K_BASE_CPP})
