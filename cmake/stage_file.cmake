# cmake -DINPUT=<file under src/> -DOUTPUT=<its place in a layer's tree> -P stage_file.cmake
# Copies one source file into its layer's tree (cmake/layers.cmake), read-only: the copy is what the compiler
# reads and what its messages name, and an edit made to it would be overwritten by the next change under src/.
# A copy whose text is already the file's is left alone, so a file touched but not changed (a checkout switching
# back and forth) recompiles nothing.
if(EXISTS ${OUTPUT})
  file(SHA256 ${INPUT} want)
  file(SHA256 ${OUTPUT} have)
  if(want STREQUAL have)
    return()
  endif()
endif()
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(REMOVE ${OUTPUT})
file(COPY_FILE ${INPUT} ${OUTPUT})
file(CHMOD ${OUTPUT} PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
