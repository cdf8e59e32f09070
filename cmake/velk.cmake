# Helpers shared by every CMakeLists of the tree.

set(VELK_SAN_FLAGS "")
if(VELK_SANITIZE)
  set(VELK_SAN_FLAGS -fsanitize=${VELK_SANITIZE} -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ reports false maybe-uninitialized warnings in instrumented code.
    list(APPEND VELK_SAN_FLAGS -Wno-maybe-uninitialized)
  endif()
  if(VELK_SANITIZE MATCHES "undefined")
    list(APPEND VELK_SAN_FLAGS -fno-sanitize-recover=undefined)
  endif()
  # Linking is global so that every executable carries the runtime; compiling is
  # per target (velk_own_target), so generated code stays uninstrumented.
  add_link_options(-fsanitize=${VELK_SANITIZE})
endif()

if(VELK_FUZZ)
  # The fuzz build: all our code (libraries, tests, harnesses) carries coverage
  # for libFuzzer and AddressSanitizer + UndefinedBehaviorSanitizer; the fuzz
  # targets add libFuzzer's main (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELK_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  list(APPEND VELK_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug information is written compressed (zlib) wherever the toolchain can: the
# test executables each carry the debug information of the libraries they link,
# and uncompressed a sanitizer tree takes several gigabytes.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gz VELK_HAVE_GZ)
if(VELK_HAVE_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Flags for code we write: all warnings (errors with VELK_WERROR), sanitizers when asked.
set(VELK_WARN_FLAGS -Wall -Wextra)
if(VELK_WERROR)
  list(APPEND VELK_WARN_FLAGS -Werror)
endif()
# g++ 12 reports -Wrestrict inside std::string copies at -O3 where no copy can
# overlap (a known false positive of that release); it would fail Release builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELK_WARN_FLAGS -Wno-restrict)
endif()
function(velk_own_target tgt)
  target_compile_options(${tgt} PRIVATE ${VELK_WARN_FLAGS} ${VELK_SAN_FLAGS})
endfunction()

# The layering of src/ (cmake/check_layers.cmake) is checked before any library
# of src/ compiles, and again whenever a file of src/ changes.
file(GLOB_RECURSE velk_layer_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h
     ${PROJECT_SOURCE_DIR}/src/*.cc ${PROJECT_SOURCE_DIR}/src/*.c)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/layers.stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src -DSTAMP=${PROJECT_BINARY_DIR}/layers.stamp
          -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
  DEPENDS ${velk_layer_srcs} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
  COMMENT "Checking the layering of src/")
add_custom_target(velk_layers ALL DEPENDS ${PROJECT_BINARY_DIR}/layers.stamp)

# velk_subsystem(name [deps...]): the static library velk_<name> from every .cc of the
# current folder; any *.cmake file in the folder is included afterwards so that
# parts of a subsystem can add their own settings without touching this file.
function(velk_subsystem name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(velk_${name} STATIC ${srcs})
    add_dependencies(velk_${name} velk_layers)
    velk_own_target(velk_${name})
    target_include_directories(velk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(velk_${name} PUBLIC ${ARGN})
  else()
    add_library(velk_${name} INTERFACE)
    target_include_directories(velk_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(velk_${name} INTERFACE ${ARGN})
  endif()
  set_property(GLOBAL APPEND PROPERTY VELK_SUBSYSTEMS velk_${name})
endfunction()

function(velk_include_fragments)
  file(GLOB frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(f ${frags})
    include(${f})
  endforeach()
endfunction()
