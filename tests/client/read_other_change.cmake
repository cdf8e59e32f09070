# The reads of files that another process changes use read_peer as that process.
target_compile_definitions(test_client_read_other_change_itest PRIVATE
  VELK_READ_PEER="$<TARGET_FILE:read_peer>")
add_dependencies(test_client_read_other_change_itest read_peer)
