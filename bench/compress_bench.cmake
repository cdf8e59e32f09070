# The block coders beside their references: liblzf, and the plain lz4 and zlib calls.
if(LZF_LIBRARY)
  target_link_libraries(compress_bench PRIVATE ${LZF_LIBRARY} PkgConfig::LZ4 ZLIB::ZLIB)
else()
  message(FATAL_ERROR "compress_bench needs liblzf (liblzf-dev)")
endif()
