# Puts from Java against the test cluster. libvelkputprobe holds the library's
# natives (every object of the Java binding layer) and the test-only table
# helpers of jnitest.PutProbe, so that the tables the helpers open belong to
# the clients the natives use. The test loads it instead of libvelkclient.
add_library(velkputprobe SHARED ${CMAKE_CURRENT_LIST_DIR}/put/put_probe.cc
  $<TARGET_OBJECTS:velk_jni>)
velk_own_target(velkputprobe)
target_link_libraries(velkputprobe PRIVATE velk_all velk_jni_tests_native velk_java_native)

velk_add_java_test(puts PutTest)
