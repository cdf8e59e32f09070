# The schema and bulk-load natives, on tables of libvelkjnitables (jni.cmake).
velk_add_table_java_test(schema SchemaTest)
velk_add_table_java_test(bulk_load BulkLoadTest)
