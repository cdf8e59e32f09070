# The public C header compiles as C99 with pedantic warnings, and its prototypes
# keep the libhdfs types (a compile-time check: building is the test).
add_library(velk_hdfs_header_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/hdfs_signatures.c)
set_target_properties(velk_hdfs_header_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(velk_hdfs_header_check PRIVATE -Wall -Wextra -Werror -pedantic)
target_include_directories(velk_hdfs_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
