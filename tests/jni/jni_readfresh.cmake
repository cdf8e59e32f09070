# Java reads of a file another process changes under the read-ahead window;
# read_peer (tests/client) is the other process.
velk_add_java_test(read_fresh ReadFreshTest)
set_property(TEST jni.read_fresh APPEND PROPERTY ENVIRONMENT
  "VELK_READ_PEER=$<TARGET_FILE:read_peer>")
