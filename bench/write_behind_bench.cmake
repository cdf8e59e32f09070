# The write-behind benchmark sets our buffers beside memcpy and the reference coders.
if(LZF_LIBRARY)
  target_link_libraries(write_behind_bench PRIVATE ${LZF_LIBRARY} PkgConfig::LZ4)
else()
  message(FATAL_ERROR "write_behind_bench needs liblzf (liblzf-dev)")
endif()
