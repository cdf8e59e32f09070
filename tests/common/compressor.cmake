# The compression tests check our LZF coder against Debian's liblzf (test only).
find_library(VELK_TEST_LZF_LIBRARY lzf REQUIRED)
target_link_libraries(test_common_compressor_test PRIVATE ${VELK_TEST_LZF_LIBRARY})
