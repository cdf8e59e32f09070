# Gets and scans from Java. The tests load libvelkjnitables: every object of the
# product library plus the test natives of jnitest.Tables, which make and open
# tables on handles of that same library.
get_property(velk_table_subs GLOBAL PROPERTY VELK_SUBSYSTEMS)
set(velk_table_objs)
foreach(s ${velk_table_subs})
  get_target_property(t ${s} TYPE)
  if(t STREQUAL "STATIC_LIBRARY")
    list(APPEND velk_table_objs $<TARGET_OBJECTS:${s}>)
  endif()
endforeach()
add_library(velkjnitables SHARED ${CMAKE_CURRENT_LIST_DIR}/tables/jni_tables.cc ${velk_table_objs})
velk_own_target(velkjnitables)
target_include_directories(velkjnitables PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velkjnitables PRIVATE ${velk_table_subs} velk_proto velk_jni_tests_native)
target_link_options(velkjnitables PRIVATE -Wl,--no-undefined)
set_target_properties(velkjnitables PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:velkjniprobe>)

velk_add_java_test(gets GetTest)
velk_add_java_test(scans ScanTest)
