# The layering of src/, checked on every build (cmake -DSRC=<src dir> -DSTAMP=<file> -P this file):
#
#   runtime <- common <- security <- rpc <- client <- hdfs, table <- jni
#
# A folder of src/ includes its own headers and those of the layers below it; a
# layer above rpc includes only "rpc/client.h" of the RPC engine. Everyone may
# include the generated "proto/*.pb.h" and the public "velk/*.h". Tests, the test
# cluster, fuzz targets and benchmarks are not checked. A new folder of src/ must
# be given its place here.
cmake_minimum_required(VERSION 3.25)

set(below_runtime "")
set(below_common runtime)
set(below_security runtime common)
set(below_rpc runtime common security)
set(below_client runtime common security rpc)
set(below_hdfs runtime common security rpc client)
set(below_table runtime common security rpc client)
set(below_jni runtime common security rpc client hdfs table)
set(below_product runtime common security rpc client hdfs table jni)
set(everyone proto velk)

file(GLOB layers LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
set(errors "")
foreach(layer ${layers})
  if(NOT IS_DIRECTORY ${SRC}/${layer})
    continue()
  endif()
  if(NOT DEFINED below_${layer})
    string(APPEND errors "src/${layer}: a folder with no place in the layering (cmake/check_layers.cmake)\n")
    continue()
  endif()
  set(allowed ${layer} ${below_${layer}} ${everyone})
  file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/${layer}/*.h ${SRC}/${layer}/*.cc ${SRC}/${layer}/*.c)
  foreach(f ${files})
    file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      string(FIND "${inc}" "/" slash)
      if(slash LESS 1)
        string(APPEND errors "src/${f}: \"${inc}\": include headers by folder (\"<folder>/<file>.h\")\n")
        continue()
      endif()
      string(SUBSTRING "${inc}" 0 ${slash} dir)
      if(NOT dir IN_LIST allowed)
        string(APPEND errors "src/${f}: \"${inc}\": ${layer} may not include ${dir}/\n")
      elseif(dir STREQUAL "rpc" AND NOT layer STREQUAL "rpc" AND NOT inc STREQUAL "rpc/client.h")
        string(APPEND errors "src/${f}: \"${inc}\": above the RPC engine only rpc/client.h may be included\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Layering broken:\n${errors}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
