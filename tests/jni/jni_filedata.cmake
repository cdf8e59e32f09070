# The file data, page and fid natives against the test cluster. The file tests
# read what they wrote through a second front end as well: jni_hdfs_cat reads
# the file through the C API in a process of its own.
add_executable(jni_hdfs_cat ${CMAKE_CURRENT_LIST_DIR}/hdfs_cat.c)
set_target_properties(jni_hdfs_cat PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(jni_hdfs_cat PRIVATE -Wall -Wextra -Werror)
target_include_directories(jni_hdfs_cat PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(jni_hdfs_cat PRIVATE velkclient)

velk_add_java_test(filedata FileDataTest)
velk_add_java_test(filedata_pages_without_pool "FileDataTest nopool")
velk_add_java_test(fid FidTest)
set_property(TEST jni.filedata APPEND PROPERTY ENVIRONMENT
  "VELK_HDFS_CAT=$<TARGET_FILE:jni_hdfs_cat>")
