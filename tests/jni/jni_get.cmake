# Gets and scans from Java, on tables of libvelkjnitables (jni.cmake).
velk_add_table_java_test(gets GetTest)
velk_add_table_java_test(scans ScanTest)
