# Reads the #include lines of the service, the benchmarks and the fuzz targets and fails on any
# that breaks the layering: cmd -> httpapi -> store -> principal -> model -> platform, each layer including
# only its own headers and those below it, and the platform's libraries (Boost, libpq) reached
# only from the platform's own files: a platform header may use them when no file outside the
# platform includes it, directly or through another platform header.
#
#   cmake -DTARVEX_SOURCE_DIR=<tree> -P cmake/CheckLayers.cmake     (the ctest `layers`)

cmake_policy(VERSION 3.25)

# The layers in order, lowest first; a layer may include the headers of those before it.
set(layers platform model principal store httpapi)
# Where each layer's files live, below service/.
set(dir_platform platform)
set(dir_model internal/model)
set(dir_principal internal/principal)
set(dir_store internal/store)
set(dir_httpapi internal/httpapi)

# Headers of libraries that only the platform's .cpp files include, and the other folders
# whose binaries link the library themselves (CMakeLists.txt: tarvex_boost).
set(private_headers "boost/" "libpq-fe.h" "libpq/" "postgresql/")
set(private_also service/e2e)

file(GLOB_RECURSE files RELATIVE ${TARVEX_SOURCE_DIR}
  ${TARVEX_SOURCE_DIR}/service/*.h ${TARVEX_SOURCE_DIR}/service/*.cpp
  ${TARVEX_SOURCE_DIR}/bench/*.h ${TARVEX_SOURCE_DIR}/bench/*.cpp
  ${TARVEX_SOURCE_DIR}/fuzz/*.h ${TARVEX_SOURCE_DIR}/fuzz/*.cpp)

# The platform headers that reach a private header, directly or through other platform
# headers: found by repeating the walk until nothing new is found.
set(reaching)
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(f ${files})
    if(NOT f MATCHES "^service/platform/.*\\.h$" OR f IN_LIST reaching)
      continue()
    endif()
    file(STRINGS ${TARVEX_SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" h "${line}")
      set(hit FALSE)
      foreach(p ${private_headers})
        string(FIND "${h}" "${p}" at)
        if(at EQUAL 0)
          set(hit TRUE)
        endif()
      endforeach()
      if(hit OR "service/${h}" IN_LIST reaching)
        list(APPEND reaching ${f})
        set(changed TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

set(problems)
foreach(f ${files})
  # The layer of the file: its index in `layers`, or -1 for what sits above them all (cmd,
  # e2e, bench, fuzz), which may include every layer.
  set(rank -1)
  set(i 0)
  foreach(l ${layers})
    if(f MATCHES "^service/${dir_${l}}/")
      set(rank ${i})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()

  set(private_ok FALSE)
  if(f MATCHES "^service/platform/")
    set(private_ok TRUE)
  endif()
  foreach(d ${private_also})
    if(f MATCHES "^${d}/")
      set(private_ok TRUE)
    endif()
  endforeach()

  file(STRINGS ${TARVEX_SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" h "${line}")
    if(NOT private_ok)
      foreach(p ${private_headers})
        string(FIND "${h}" "${p}" at)
        if(at EQUAL 0)
          list(APPEND problems "${f}: includes <${h}>, which only the platform's files may")
        endif()
      endforeach()
      if("service/${h}" IN_LIST reaching)
        list(APPEND problems "${f}: includes \"${h}\", which reaches a library only the platform may")
      endif()
    endif()
    if(rank GREATER_EQUAL 0)
      set(i 0)
      foreach(l ${layers})
        get_filename_component(top "${dir_${l}}" NAME)
        if(i GREATER rank AND h MATCHES "^${top}/")
          list(APPEND problems "${f}: includes \"${h}\" from ${l}, a layer above its own")
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
    endif()
  endforeach()
endforeach()

list(LENGTH files n)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layers: ${n} files, includes in order")
