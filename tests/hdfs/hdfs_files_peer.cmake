# The open-file tests replace files they read through the second libhdfs
# program of hdfs_peer.cmake.
target_compile_definitions(test_hdfs_hdfs_files_itest PRIVATE
  VELK_HDFS_PEER="$<TARGET_FILE:hdfs_peer>")
add_dependencies(test_hdfs_hdfs_files_itest hdfs_peer)
