# The C API benchmark drives the test cluster with the tests' helper.
target_include_directories(hdfs_io_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(hdfs_io_bench PRIVATE
  VELK_TESTCLUSTER_BIN="$<TARGET_FILE:velk-testcluster>")
add_dependencies(hdfs_io_bench velk-testcluster)
