# The read-path tests build their replies with the test cluster's reference
# coders (liblzf, liblz4, zlib, OpenSSL).
find_package(OpenSSL REQUIRED)
find_library(VELK_TEST_LZF_LIBRARY lzf REQUIRED)
target_sources(test_client_read_path_test PRIVATE ${PROJECT_SOURCE_DIR}/testing/cluster/fs_blocks.cc)
target_include_directories(test_client_read_path_test PRIVATE ${PROJECT_SOURCE_DIR}/testing)
target_link_libraries(test_client_read_path_test PRIVATE ${VELK_TEST_LZF_LIBRARY} PkgConfig::LZ4
                      ZLIB::ZLIB OpenSSL::Crypto)
