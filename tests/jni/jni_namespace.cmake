# The file status builders and the namespace natives.

# Test-only natives over the status and block-location builders.
add_library(velkjnsprobe SHARED ${CMAKE_CURRENT_LIST_DIR}/probe/status_probe.cc)
velk_own_target(velkjnsprobe)
target_link_libraries(velkjnsprobe PRIVATE velk_all velk_jni_tests_native)

velk_add_java_test(file_status FileStatusTest)
velk_add_java_test(file_status_without_fs_status "FileStatusTest nofs"
  ${CMAKE_CURRENT_BINARY_DIR}/velk-java-no-JNIFsStatus.jar)
