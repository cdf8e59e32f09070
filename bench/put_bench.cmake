# The put benchmark drives the test cluster through the tests' helper.
if(TARGET put_bench)
  target_include_directories(put_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(TARGET velk-testcluster)
    add_dependencies(put_bench velk-testcluster)
  endif()
endif()
