# The library is built as one static library per layer, each seeing only its own headers and those of the
# layers below it, so an include that reaches upward fails to compile:
#
#   base     result.hpp, limits.hpp,  the result type, every limit, timeout and default, the event log, and
#            log, userinfo            the scrub of URL user-info that every text handed out passes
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
# Every include is written from src/ as the root. Each layer's files are linked into a tree of their own under
# <build>/layers/<layer>/, with the src/-relative paths, and each layer compiles its sources through that tree:
# a quoted include then finds, beside the including file, only files of the same layer.

set(NORVANE_LAYERS base json errors wire http roster gateway core)

function(norvane_layer_of relative out)
  if(relative MATCHES "^(result\\.hpp|limits\\.hpp|(log|userinfo)\\.(hpp|cpp))$")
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
  # Made anew at each configure, so a file that moved or went leaves nothing behind in a layer's tree.
  file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/layers)
  file(GLOB_RECURSE files RELATIVE ${src} CONFIGURE_DEPENDS ${src}/*.hpp ${src}/*.cpp)
  foreach(layer IN LISTS NORVANE_LAYERS)
    set(sources_${layer})
  endforeach()
  foreach(relative IN LISTS files)
    norvane_layer_of(${relative} layer)
    set(staged ${PROJECT_BINARY_DIR}/layers/${layer}/${relative})
    get_filename_component(folder ${staged} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${src}/${relative} ${staged} SYMBOLIC)
    if(relative MATCHES "\\.cpp$")
      list(APPEND sources_${layer} ${staged})
    endif()
  endforeach()
  list(APPEND sources_roster ${ARGN})

  set(below)
  foreach(layer IN LISTS NORVANE_LAYERS)
    set(target norvane_${layer})
    if(sources_${layer})
      add_library(${target} STATIC ${sources_${layer}})
      target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/layers/${layer})
      target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
      set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE)
      target_include_directories(${target} INTERFACE ${PROJECT_BINARY_DIR}/layers/${layer})
      set(scope INTERFACE)
    endif()
    if(below)
      target_link_libraries(${target} ${scope} ${below})
    endif()
    set(below ${target})
  endforeach()
endfunction()
