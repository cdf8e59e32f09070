# The build number and the changeset id of the version strings come from the build.
set(VELK_BUILD_NUMBER "${PROJECT_VERSION_MAJOR}${PROJECT_VERSION_MINOR}${PROJECT_VERSION_PATCH}" CACHE STRING "Build number")
set(VELK_RELEASE OFF CACHE BOOL "A release build (no DEV suffix)")
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE velk_changeset OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT velk_changeset MATCHES "^[0-9a-f]+$")
  set(velk_changeset "000000000000")
endif()
string(SUBSTRING "${velk_changeset}000000000000" 0 12 velk_changeset)
if(VELK_RELEASE)
  set(velk_suffix "")
else()
  set(velk_suffix "DEV")
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/build_version.cc PROPERTIES COMPILE_DEFINITIONS
  "VELK_BUILD_NUMBER=\"${VELK_BUILD_NUMBER}\";VELK_BUILD_SUFFIX=\"${velk_suffix}\";VELK_CHANGESET=\"${velk_changeset}\"")
