# The library is built as one static library per layer, each seeing only its own headers and those of the
# layers below it, so an include that reaches upward fails to compile:
#
#   base     result.hpp, limits.hpp,  the result type, every limit, timeout and default, the event log, the
#            log, userinfo, fork      scrub of URL user-info that every text handed out passes, and the fork
#                                     generation with the one registry of fork hooks
#   json     json/                    the JSON reader, writer and record framework
#   errors   error                    the error model and its OpenAI-shaped text
#   wire     protocol/ (records)      the providers' wire records
#   http     runtime/, http/,         the shared runtime, the HTTP client, whole-reply reading, the SSE decoder,
#            protocol/transport       the stream pump, and the transport that carries one rendered request
#   roster   registry/, auth/,        configuration, the roster, credentials and token sources: what a client is
#            config, credentials      built from, which needs nothing of the gateway
#   gateway  gateway/                 the neutral exchange model, the protocol adapters, error classification
#   core     everything else          planning, failover, the entry points (the target is norvane_core, which
#                                     the binding links)
#
# Every include is written from src/ as the root. Each layer's files are copied into a tree of their own under
# <build>/layers/<layer>/, with the src/-relative paths, and each layer compiles its sources through that tree:
# a quoted include then finds, beside the including file, only files of the same layer. The copies are made at
# build time (cmake/stage_file.cmake), so an edit under src/ recopies and recompiles only what it touches.
#
# Copies, not symbolic links: ccache with a base directory hands the compiler the shortest relative path to a
# source, which for a link is the file under src/, and the lookup beside it would then reach every layer.

set(NORVANE_LAYERS base json errors wire http roster gateway core)

function(norvane_layer_of relative out)
  if(relative MATCHES "^(result\\.hpp|limits\\.hpp|(fork|log|userinfo)\\.(hpp|cpp))$")
    set(layer base)
  elseif(relative MATCHES "^json/")
    set(layer json)
  elseif(relative MATCHES "^error\\.(hpp|cpp)$")
    set(layer errors)
  elseif(relative MATCHES "^protocol/(.*/)?transport\\.(hpp|cpp)$")
    set(layer http)
  elseif(relative MATCHES "^protocol/")
    set(layer wire)
  elseif(relative MATCHES "^(runtime|http)/")
    set(layer http)
  elseif(relative MATCHES "^(registry/|auth/|(config|credentials)\\.(hpp|cpp)$)")
    set(layer roster)
  elseif(relative MATCHES "^gateway/")
    set(layer gateway)
  else()
    set(layer core)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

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
    norvane_layer_of(${relative} layer)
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
