# The library is built as one static library per layer, each seeing only its own headers and those of the
# layers below it, so an include that reaches upward fails to compile. A file's layer is the first folder of its
# path under src/, and the folders are these, lowest first:
#
#   base      the result type, every limit, timeout and default, the event log, the scrub of URL user-info that
#             every text handed out passes, and the fork generation with the one registry of fork hooks
#   json      the JSON reader, writer and record framework
#   errors    the error model and its OpenAI-shaped text
#   protocol  the providers' wire records and the protocol table
#   http      the shared runtime, the HTTP client, whole-reply reading, the SSE decoder, the stream pump, and
#             the transport that carries one rendered request
#   roster    configuration, the roster, credentials and token sources: what a client is built from, which
#             needs nothing of the gateway
#   gateway   the neutral exchange model, the protocol adapters, error classification
#   core      planning, failover, the entry points (the target is norvane_core, which the binding links)
#
# Every include is written from src/ as the root, so it names its layer first. Each layer's files are copied into
# a tree of their own under <build>/layers/<layer>/, with the src/-relative paths, and each layer compiles its
# sources through that tree: a quoted include then finds, beside the including file, only files of the same
# layer. The copies are made at build time (cmake/stage_file.cmake), so an edit under src/ recopies and
# recompiles only what it touches.
#
# Copies, not symbolic links: ccache with a base directory hands the compiler the shortest relative path to a
# source, which for a link is the file under src/, and the lookup beside it would then reach every layer.

set(NORVANE_LAYERS base json errors protocol http roster gateway core)

# norvane_layers(<extra roster sources>...): defines norvane_<layer> for every layer, each linking the one below.
function(norvane_layers)
  set(src ${PROJECT_SOURCE_DIR}/src)
  set(trees ${PROJECT_BINARY_DIR}/layers)
  file(GLOB_RECURSE files RELATIVE ${src} CONFIGURE_DEPENDS ${src}/*.hpp ${src}/*.cpp)
  foreach(layer IN LISTS NORVANE_LAYERS)
    set(sources_${layer})
    set(headers_${layer})
  endforeach()
  set(expected)
  foreach(relative IN LISTS files)
    string(REGEX MATCH "^[^/]+" layer ${relative})
    if(NOT relative MATCHES "/" OR NOT layer IN_LIST NORVANE_LAYERS)
      string(REPLACE ";" ", " folders "${NORVANE_LAYERS}")
      message(FATAL_ERROR "src/${relative}: every source lives in the folder of its layer (${folders})")
    endif()
    set(staged ${trees}/${layer}/${relative})
    add_custom_command(
      OUTPUT ${staged}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${src}/${relative} -DOUTPUT=${staged}
              -P ${PROJECT_SOURCE_DIR}/cmake/stage_file.cmake
      DEPENDS ${src}/${relative} ${PROJECT_SOURCE_DIR}/cmake/stage_file.cmake
      COMMENT "Staging src/${relative} for the ${layer} layer"
      VERBATIM)
    if(relative MATCHES "\\.cpp$")
      list(APPEND sources_${layer} ${staged})
    else()
      list(APPEND headers_${layer} ${staged})
    endif()
    list(APPEND expected ${staged})
  endforeach()
  # A file that moved or went leaves nothing behind in a layer's tree, and neither do the links earlier builds
  # made; the copies that stay keep their times, so a reconfigure (each `pip install`) recompiles nothing.
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${trees}/*)
  foreach(path IN LISTS present)
    if(IS_SYMLINK ${path} OR NOT path IN_LIST expected)
      file(REMOVE ${path})
    endif()
  endforeach()
  list(APPEND sources_roster ${ARGN})

  set(below)
  foreach(layer IN LISTS NORVANE_LAYERS)
    set(target norvane_${layer})
    if(sources_${layer})
      # The headers are sources too, so every compile waits for the copies it reads.
      add_library(${target} STATIC ${sources_${layer}} ${headers_${layer}})
      target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/layers/${layer})
      target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
      set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE ${headers_${layer}})
      target_include_directories(${target} INTERFACE ${PROJECT_BINARY_DIR}/layers/${layer})
      set(scope INTERFACE)
    endif()
    if(below)
      target_link_libraries(${target} ${scope} ${below})
    endif()
    set(below ${target})
  endforeach()
endfunction()
