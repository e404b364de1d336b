# The two inference engines, built outside this tree by scripts/provision.sh and handed in through
# the initial-cache file it writes ($OMBRIT_CACHE/engines.cmake, used with `cmake -C`):
#   OMBRIT_LLAMA_PREFIX    install prefix of llama.cpp + its own ggml (static libraries)
#   OMBRIT_WHISPER_PREFIX  install prefix of whisper.cpp + its own ggml (static libraries)
#   Vulkan_INCLUDE_DIR     newer Vulkan headers; Vulkan_LIBRARY the system loader
#
# Defines two IMPORTED INTERFACE targets:
#   ombrit::llama    llama.cpp + ggml (ggml, ggml-base, ggml-cpu, ggml-vulkan) + Vulkan loader + OpenMP/threads
#   ombrit::whisper  whisper.cpp + ggml (its own copy) + the same system libraries
# Both link libgomp statically and compile openmp_spin_bound.cpp into every program that links
# them: it bounds the spinning of ggml's waiting OpenMP workers (see there).
# The two ggml copies define the same C symbols: a program or test binary links exactly one of them.

foreach(_var OMBRIT_LLAMA_PREFIX OMBRIT_WHISPER_PREFIX)
  if(NOT ${_var} OR NOT EXISTS "${${_var}}/.complete")
    message(FATAL_ERROR "${_var} ('${${_var}}') is not a finished engine build: run "
                        "`bash scripts/provision.sh` and configure with "
                        "`cmake -C \$OMBRIT_CACHE/engines.cmake` (default cache: ~/.cache/ombrit)")
  endif()
endforeach()

find_package(Threads REQUIRED)
# libgomp as a static library: its initialiser, which reads the wait settings, then runs among the
# program's own constructors, after the one in openmp_spin_bound.cpp. Forced, so that a build
# directory configured before keeps no shared libgomp in its cache.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgomp.a
                OUTPUT_VARIABLE _ombrit_libgomp OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${_ombrit_libgomp}" OR NOT EXISTS "${_ombrit_libgomp}")
  message(FATAL_ERROR "no static libgomp (libgomp.a) for ${CMAKE_CXX_COMPILER}")
endif()
set(OpenMP_gomp_LIBRARY "${_ombrit_libgomp}" CACHE FILEPATH "libgomp, linked statically" FORCE)
find_package(OpenMP REQUIRED COMPONENTS C CXX)
if(NOT Vulkan_LIBRARY)
  find_library(Vulkan_LIBRARY NAMES vulkan libvulkan.so.1 REQUIRED)
endif()

# Static libraries in link order: the engine, then ggml's registry, its back ends, then ggml-base.
function(_ombrit_engine_target target prefix engine_lib)
  set(_libs)
  foreach(_lib ${engine_lib} ggml ggml-cpu ggml-vulkan ggml-base)
    set(_path "${prefix}/lib/lib${_lib}.a")
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR "engine library missing: ${_path}")
    endif()
    list(APPEND _libs "${_path}")
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
    INTERFACE_SOURCES "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/openmp_spin_bound.cpp"
    INTERFACE_LINK_LIBRARIES
      "${_libs};${Vulkan_LIBRARY};OpenMP::OpenMP_CXX;OpenMP::OpenMP_C;Threads::Threads;${CMAKE_DL_LIBS};m")
endfunction()

if(NOT TARGET ombrit::llama)
  _ombrit_engine_target(ombrit::llama "${OMBRIT_LLAMA_PREFIX}" llama)
endif()
if(NOT TARGET ombrit::whisper)
  _ombrit_engine_target(ombrit::whisper "${OMBRIT_WHISPER_PREFIX}" whisper)
endif()
message(STATUS "engines: llama.cpp at ${OMBRIT_LLAMA_PREFIX}")
message(STATUS "engines: whisper.cpp at ${OMBRIT_WHISPER_PREFIX}")
