# The README's commands that start the test cluster by hand, run as written.
if(TARGET velk-testcluster AND TARGET hdfs_example)
  add_test(NAME cluster.readme_start
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_start_test.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR})
  set_tests_properties(cluster.readme_start PROPERTIES LABELS integration TIMEOUT 600)
endif()
