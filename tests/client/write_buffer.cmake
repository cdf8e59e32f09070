# The write-buffer tests decode every block with the reference coders.
find_library(VELK_TEST_LZF_LIBRARY lzf REQUIRED)
target_link_libraries(test_client_write_buffer_test PRIVATE ${VELK_TEST_LZF_LIBRARY} PkgConfig::LZ4
                      ZLIB::ZLIB)
