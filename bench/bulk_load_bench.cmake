# The bulk-load benchmark drives the test cluster of tests/testutil.
target_include_directories(bulk_load_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(bulk_load_bench velk-testcluster)
target_compile_definitions(bulk_load_bench PRIVATE
  VELK_TESTCLUSTER_PATH="$<TARGET_FILE:velk-testcluster>")
