# Build-time embedding of text files (page scripts) and binary blobs (the default window icon).

set(KORVANTA_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

# korvanta_embed_text(<out_var> <symbol> <input file>): appends a generated .cpp to <out_var> that
# defines `extern const char korvanta::embedded::<symbol>[]` holding the file's text.
function(korvanta_embed_text out_var symbol input)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${KORVANTA_EMBED_TEXT_SCRIPT}
    DEPENDS ${input} ${KORVANTA_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()

# korvanta_embed_binary(<out_var> <symbol> <input file> <size symbol>): appends a generated assembler
# file that includes the bytes of <input> verbatim under <symbol>, with its length in <symbol>_size.
function(korvanta_embed_binary out_var symbol input)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.S)
  file(WRITE ${output}.in
"    .section .rodata
    .global ${symbol}
    .global ${symbol}_size
    .balign 16
${symbol}:
    .incbin \"${input}\"
${symbol}_end:
    .balign 8
${symbol}_size:
    .quad ${symbol}_end - ${symbol}
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${output}.in ${output} COPYONLY)
  set_source_files_properties(${output} PROPERTIES OBJECT_DEPENDS ${input})
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()
