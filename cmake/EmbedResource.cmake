# Binary files compiled into a program: tolvane_embed_resource(target file symbol) adds a source
# that defines `extern const unsigned char symbol[]` and `extern const std::size_t symbol_size`
# in namespace tolvane, regenerated whenever the file changes.
set(_tolvane_embed_script ${CMAKE_CURRENT_LIST_DIR}/EmbedResourceScript.cmake)

function(tolvane_embed_resource target file symbol)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${_out} -DSYMBOL=${symbol}
            -P ${_tolvane_embed_script}
    DEPENDS ${file} ${_tolvane_embed_script}
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
