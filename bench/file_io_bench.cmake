# The file I/O benchmark drives the test cluster through tests/testutil.
target_include_directories(file_io_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(file_io_bench velk-testcluster)
