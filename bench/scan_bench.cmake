# The scan benchmark drives the test cluster through the tests' helper.
target_include_directories(scan_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(scan_bench PRIVATE VELK_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(scan_bench velk-testcluster)
