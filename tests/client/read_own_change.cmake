# The read tests of this process's own changes make their files through
# read_peer, so that this process holds none of their chunk fids.
target_compile_definitions(test_client_read_own_change_itest PRIVATE
  VELK_READ_PEER="$<TARGET_FILE:read_peer>")
add_dependencies(test_client_read_own_change_itest read_peer)
