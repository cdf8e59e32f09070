# The libhdfs-style flow program, a C program of the API's users, run against
# the test cluster by hdfs_flow_itest.
add_executable(hdfs_flow ${CMAKE_CURRENT_LIST_DIR}/hdfs_flow.c)
set_target_properties(hdfs_flow PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(hdfs_flow PRIVATE -Wall -Wextra -Werror)
target_include_directories(hdfs_flow PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(hdfs_flow PRIVATE velkclient)
target_compile_definitions(test_hdfs_hdfs_flow_itest PRIVATE
  VELK_HDFS_FLOW="$<TARGET_FILE:hdfs_flow>")
add_dependencies(test_hdfs_hdfs_flow_itest hdfs_flow)
