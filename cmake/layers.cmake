# The library is built as one static library per layer, norvane_<layer>, each linking the one below it. A file's
# layer is the first folder of its path under src/, and the folders are these, lowest first:
#
#   base      the result type, every limit, timeout and default, the event log, the secrets the process holds
#             and their redaction from every text handed out, a URL written without its user-info, the ASCII
#             and buffer-growth helpers, and the fork generation with the one registry of fork hooks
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
# Every source is compiled where it is, with src/ as the one include root, so every include names its layer
# first. A layer may include only its own files and those of the layers below it: cmake/check_layers.cmake reads
# every include of every file under src/, whatever its extension, and fails the build, before any layer's source
# compiles, naming the file, the include and the rule; the compiler itself would let any layer include any other.
# A third-party library is linked to the lowest layer that uses it (CMakeLists.txt, after norvane_layers()).

set(NORVANE_LAYERS base json errors protocol http roster gateway core)

# norvane_layers(<extra roster sources>...): defines norvane_<layer> for every layer, each linking the one below.
function(norvane_layers)
  set(src ${PROJECT_SOURCE_DIR}/src)
  # Every file, not only the sources: the layer check reads them all, and a new one of any kind reruns it.
  file(GLOB_RECURSE files RELATIVE ${src} CONFIGURE_DEPENDS ${src}/*)
  foreach(layer IN LISTS NORVANE_LAYERS)
    set(sources_${layer})
    set(headers_${layer})
  endforeach()
  set(checked)
  foreach(relative IN LISTS files)
    string(REGEX MATCH "^[^/]+" layer ${relative})
    if(NOT relative MATCHES "/" OR NOT layer IN_LIST NORVANE_LAYERS)
      string(REPLACE ";" ", " folders "${NORVANE_LAYERS}")
      message(FATAL_ERROR "src/${relative}: every file lives in the folder of its layer (${folders})")
    endif()
    if(relative MATCHES "\\.cpp$")
      list(APPEND sources_${layer} ${src}/${relative})
    elseif(relative MATCHES "\\.hpp$")
      list(APPEND headers_${layer} ${src}/${relative})
    endif()
    list(APPEND checked ${src}/${relative})
  endforeach()
  list(APPEND sources_roster ${ARGN})

  # The check reruns whenever a file under src/ changes, whatever its kind; every layer's compiles wait for it.
  set(stamp ${PROJECT_BINARY_DIR}/layer_check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${src} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${checked} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
    COMMENT "Checking the includes of src/ against the layer rule"
    VERBATIM)
  add_custom_target(norvane_layer_check DEPENDS ${stamp})

  set(below)
  foreach(layer IN LISTS NORVANE_LAYERS)
    set(target norvane_${layer})
    if(sources_${layer})
      add_library(${target} STATIC ${sources_${layer}} ${headers_${layer}})
      target_include_directories(${target} PUBLIC ${src})
      target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
      set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      add_dependencies(${target} norvane_layer_check)
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE ${headers_${layer}})
      target_include_directories(${target} INTERFACE ${src})
      set(scope INTERFACE)
    endif()
    if(below)
      target_link_libraries(${target} ${scope} ${below})
    endif()
    set(below ${target})
  endforeach()
endfunction()
