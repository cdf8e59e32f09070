# The secure transport tests run velk-testcluster and the Python wire relay.
if(TARGET test_security_secure_transport_itest AND TARGET velk-testcluster)
  add_dependencies(test_security_secure_transport_itest velk-testcluster)
  target_compile_definitions(test_security_secure_transport_itest PRIVATE
    VELK_TESTCLUSTER="$<TARGET_FILE:velk-testcluster>"
    VELK_SECURE_RELAY_PY="${CMAKE_CURRENT_LIST_DIR}/secure_relay.py")
endif()
