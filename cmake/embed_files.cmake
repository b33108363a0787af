# rez_embed_files(TARGET t OUTPUT name.cpp HEADER hdr FUNCTION ns::Fn BASE dir PREFIX p FILES f...)
# Builds the files into the target as a read-only file tree: a generated source defines
# `std::span<const management::EmbeddedFile> ns::Fn()` (declared in HEADER) whose entries are
# named PREFIX + "/" + the file's path relative to BASE.
set(REZ_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake)

function(rez_embed_files)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;HEADER;FUNCTION;BASE;PREFIX" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_OUTPUT})
  string(REPLACE ";" "|" file_list "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DHEADER=${ARG_HEADER}"
            "-DFUNCTION=${ARG_FUNCTION}" "-DBASE=${ARG_BASE}" "-DPREFIX=${ARG_PREFIX}"
            "-DFILES=${file_list}" -P ${REZ_EMBED_SCRIPT}
    DEPENDS ${ARG_FILES} ${REZ_EMBED_SCRIPT}
    COMMENT "Embedding files into ${ARG_OUTPUT}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${output})
endfunction()
