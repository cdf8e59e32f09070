# A second client process beside the read tests: rewrites and patches files
# the test's own client holds in its caches.
add_executable(read_peer ${CMAKE_CURRENT_LIST_DIR}/read_peer.c)
set_target_properties(read_peer PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(read_peer PRIVATE -Wall -Wextra -Werror)
target_include_directories(read_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(read_peer PRIVATE velkclient)
target_compile_definitions(test_client_read_fresh_itest PRIVATE
  VELK_READ_PEER="$<TARGET_FILE:read_peer>")
add_dependencies(test_client_read_fresh_itest read_peer)
