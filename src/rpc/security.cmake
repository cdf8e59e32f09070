# The secure transport uses the security layer (envelope, tickets, blacklist).
target_link_libraries(velk_rpc PUBLIC velk_security)
