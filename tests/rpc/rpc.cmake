# The echo program's messages, the RPC test server, and what the RPC tests need.
set(velk_echo_gen ${CMAKE_CURRENT_BINARY_DIR}/rpc_echo_gen)
add_custom_command(
  OUTPUT ${velk_echo_gen}/tests/rpc/echo.pb.cc ${velk_echo_gen}/tests/rpc/echo.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${velk_echo_gen}
  COMMAND protobuf::protoc -I ${PROJECT_SOURCE_DIR} --cpp_out=${velk_echo_gen} tests/rpc/echo.proto
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/rpc/echo.proto protobuf::protoc
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "protoc tests/rpc/echo.proto")
add_library(velk_test_echo STATIC ${velk_echo_gen}/tests/rpc/echo.pb.cc)
target_compile_options(velk_test_echo PRIVATE -w)
target_include_directories(velk_test_echo PUBLIC ${velk_echo_gen})
target_link_libraries(velk_test_echo PUBLIC protobuf::libprotobuf-lite)

add_executable(rpc_test_server ${CMAKE_CURRENT_LIST_DIR}/rpc_test_server.cc)
velk_own_target(rpc_test_server)
target_include_directories(rpc_test_server PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(rpc_test_server PRIVATE velk_all velk_test_echo)

foreach(t test_rpc_endpoint_itest test_rpc_call_itest test_rpc_local_call_itest test_rpc_onc_itest
    test_rpc_overlap_itest test_rpc_hostile_reply_itest test_rpc_scripted_peer_itest)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE velk_test_echo)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
    add_dependencies(${t} rpc_test_server)
    target_compile_definitions(${t} PRIVATE
      VELK_RPC_TEST_SERVER="$<TARGET_FILE:rpc_test_server>"
      VELK_RPC_PEER_PY="${CMAKE_CURRENT_LIST_DIR}/peer.py"
      VELK_RPC_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}")
  endif()
endforeach()
