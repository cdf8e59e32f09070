# Table administration, check-and-put, increment and append natives against the
# test cluster; protoc reads and writes the messages they exchange.
velk_add_java_test(table_admin "TableAdminTest ${PROJECT_SOURCE_DIR} $<TARGET_FILE:protobuf::protoc>")
velk_add_java_test(check_and_put "CheckAndPutTest ${PROJECT_SOURCE_DIR} $<TARGET_FILE:protobuf::protoc>")
