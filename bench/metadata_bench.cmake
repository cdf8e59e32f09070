# The metadata benchmark runs against the test cluster of the same build tree.
target_include_directories(metadata_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(metadata_bench PRIVATE
  VELK_TESTCLUSTER_BIN="$<TARGET_FILE:velk-testcluster>")
add_dependencies(metadata_bench velk-testcluster)
