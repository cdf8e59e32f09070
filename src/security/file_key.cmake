# The file key of ticket and key files (64 hex digits); one value for every reader
# and writer of those files. VELK_FILE_KEY in the environment overrides it at run time.
set(VELK_FILE_KEY "c906f4910efeedd376bc6de12016e32c6fbe6caee4dc17eea8e854337e50696d"
    CACHE STRING "File key of ticket and key files (64 hex digits)")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/file_key.cc PROPERTIES
  COMPILE_DEFINITIONS "VELK_FILE_KEY_DEFAULT=\"${VELK_FILE_KEY}\"")
