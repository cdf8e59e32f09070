# The trace program's test server and its integration test.
add_executable(trace_test_server ${CMAKE_CURRENT_LIST_DIR}/trace_test_server.cc)
velk_own_target(trace_test_server)
target_link_libraries(trace_test_server PRIVATE velk_all)
if(TARGET test_rpc_trace_program_itest)
  add_dependencies(test_rpc_trace_program_itest trace_test_server)
  target_compile_definitions(test_rpc_trace_program_itest PRIVATE
    VELK_RPC_TEST_SERVER="$<TARGET_FILE:trace_test_server>"
    VELK_TRACE_PEER_PY="${CMAKE_CURRENT_LIST_DIR}/trace_peer.py")
endif()
