# The start-up program, a C program of the API's users, run against the test
# cluster by hdfs_start_itest.
add_executable(hdfs_start ${CMAKE_CURRENT_LIST_DIR}/hdfs_start.c)
set_target_properties(hdfs_start PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(hdfs_start PRIVATE -Wall -Wextra -Werror)
target_include_directories(hdfs_start PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(hdfs_start PRIVATE velkclient Threads::Threads)
target_compile_definitions(test_hdfs_hdfs_start_itest PRIVATE
  VELK_HDFS_START="$<TARGET_FILE:hdfs_start>")
add_dependencies(test_hdfs_hdfs_start_itest hdfs_start)
