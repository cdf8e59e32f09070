# The table tests of the schema and bulk-load natives. They need real table
# handles, so they load libvelkjnitables: every object of the library (as in
# libvelkclient) plus the test-only natives of jnitest.Tables that make, open
# and close tables on the clients the library's own natives opened.
get_property(velk_tables_subs GLOBAL PROPERTY VELK_SUBSYSTEMS)
set(velk_tables_objs)
foreach(s ${velk_tables_subs})
  get_target_property(t ${s} TYPE)
  if(t STREQUAL "STATIC_LIBRARY")
    list(APPEND velk_tables_objs $<TARGET_OBJECTS:${s}>)
  endif()
endforeach()
add_library(velkjnitables SHARED ${CMAKE_CURRENT_LIST_DIR}/tables/jni_tables.cc ${velk_tables_objs})
velk_own_target(velkjnitables)
target_include_directories(velkjnitables PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velkjnitables PRIVATE ${velk_tables_subs} velk_proto velk_jni_tests_native)
target_link_options(velkjnitables PRIVATE -Wl,--no-undefined)

# velk_add_table_java_test(name "main-class [args]"): a Java test over libvelkjnitables,
# with protoc and the schemas for independent decoding of what the natives return.
function(velk_add_table_java_test name cls)
  velk_add_java_test(${name} "${cls}")
  set_property(TEST jni.${name} APPEND PROPERTY ENVIRONMENT
    "VELK_PROTOC=$<TARGET_FILE:protobuf::protoc>" "VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "VELK_TABLES_LIBDIR=$<TARGET_FILE_DIR:velkjnitables>")
endfunction()

velk_add_table_java_test(schema SchemaTest)
velk_add_table_java_test(bulk_load BulkLoadTest)
