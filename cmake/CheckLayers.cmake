# Reads the #include lines of the service, the benchmarks and the fuzz targets and fails on any
# that the libraries' link graph does not allow. The graph is the build's own: CMakeLists.txt
# writes it at configure time (build/<preset>/layers.cmake) from each tarvex library's folder
# and the libraries it links. A file of a library may include the headers of its own library and
# of the libraries it reaches through its links; Boost's and libpq's headers only where its
# library links them itself; and a header of ours that includes one of those only from files
# that may include them too. Tests (*_test.cpp, *_testing.h) may also include the test-support
# libraries and Boost. What belongs to no library (cmd, e2e, bench, fuzz) sits above them all.
#
#   cmake -DTARVEX_SOURCE_DIR=<tree> -DTARVEX_GRAPH=<build>/layers.cmake -P cmake/CheckLayers.cmake

cmake_policy(VERSION 3.25)
include(${TARVEX_GRAPH})  # tarvex_libs; lib_<name>_dir, lib_<name>_reach, lib_<name>_private

file(GLOB_RECURSE files RELATIVE ${TARVEX_SOURCE_DIR}
  ${TARVEX_SOURCE_DIR}/service/*.h ${TARVEX_SOURCE_DIR}/service/*.cpp
  ${TARVEX_SOURCE_DIR}/bench/*.h ${TARVEX_SOURCE_DIR}/bench/*.cpp
  ${TARVEX_SOURCE_DIR}/fuzz/*.h ${TARVEX_SOURCE_DIR}/fuzz/*.cpp)

# The library whose folder holds a file (its own folder, not a parent's), or "".
function(owner file out)
  get_filename_component(dir ${file} DIRECTORY)
  set(found "")
  foreach(l ${tarvex_libs})
    if(dir STREQUAL "${lib_${l}_dir}")
      set(found ${l})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The file an include names, relative to the tree, or "" for a header not of ours.
function(resolve h out)
  set(found "")
  foreach(root service service/internal)
    if(EXISTS ${TARVEX_SOURCE_DIR}/${root}/${h})
      set(found ${root}/${h})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(is_private h out)
  set(hit FALSE)
  foreach(p "boost/" "libpq-fe.h" "libpq/" "postgresql/")
    string(FIND "${h}" "${p}" at)
    if(at EQUAL 0)
      set(hit TRUE)
    endif()
  endforeach()
  set(${out} ${hit} PARENT_SCOPE)
endfunction()

function(includes_of file out)
  file(STRINGS ${TARVEX_SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(hs)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" h "${line}")
    list(APPEND hs "${h}")
  endforeach()
  set(${out} "${hs}" PARENT_SCOPE)
endfunction()

# Our headers that reach Boost or libpq, directly or through other headers of ours.
set(reaching)
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(f ${files})
    if(NOT f MATCHES "\\.h$" OR f IN_LIST reaching)
      continue()
    endif()
    includes_of(${f} hs)
    foreach(h ${hs})
      is_private("${h}" priv)
      resolve("${h}" target)
      if(priv OR (target AND target IN_LIST reaching))
        list(APPEND reaching ${f})
        set(changed TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

set(problems)
foreach(f ${files})
  owner(${f} lib)
  if(NOT lib)
    continue()  # above every library
  endif()
  set(allowed ${lib} ${lib_${lib}_reach})
  set(private_ok ${lib_${lib}_private})
  if(f MATCHES "(_test\\.cpp|_testing\\.h)$")
    foreach(t ${tarvex_test_libs})
      list(APPEND allowed ${t} ${lib_${t}_reach})
    endforeach()
    set(private_ok TRUE)
  endif()
  includes_of(${f} hs)
  foreach(h ${hs})
    is_private("${h}" priv)
    if(priv AND NOT private_ok)
      list(APPEND problems "${f}: includes <${h}>, which ${lib} does not link")
    endif()
    resolve("${h}" target)
    if(NOT target)
      continue()
    endif()
    owner(${target} tlib)
    if(tlib AND NOT tlib IN_LIST allowed)
      list(APPEND problems "${f}: includes \"${h}\" of ${tlib}, which ${lib} does not link")
    endif()
    if(target IN_LIST reaching AND NOT private_ok)
      list(APPEND problems "${f}: includes \"${h}\", which reaches Boost or libpq, not linked by ${lib}")
    endif()
  endforeach()
endforeach()

list(LENGTH files n)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layers: ${n} files, every include within its library's links")
