# A second libhdfs program beside hdfs_api_itest: replaces a file the test holds
# in its caches, or connects in a process of its own.
add_executable(hdfs_peer ${CMAKE_CURRENT_LIST_DIR}/hdfs_peer.c)
set_target_properties(hdfs_peer PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(hdfs_peer PRIVATE -Wall -Wextra -Werror)
target_include_directories(hdfs_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(hdfs_peer PRIVATE velkclient)
target_compile_definitions(test_hdfs_hdfs_api_itest PRIVATE
  VELK_HDFS_PEER="$<TARGET_FILE:hdfs_peer>")
add_dependencies(test_hdfs_hdfs_api_itest hdfs_peer)
