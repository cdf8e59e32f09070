# Puts from Java against the test cluster, over libvelkjnitables (the library's
# natives and the table helpers of jnitest.Tables in one library, so that the
# tables the helpers open belong to the clients the natives use).
velk_add_table_java_test(puts PutTest)
