# The envelope and ticket tests check our bytes against OpenSSL's EVP AES-256-GCM.
find_package(OpenSSL REQUIRED)
foreach(t envelope_test tickets_test ticket_files_test)
  if(TARGET test_security_${t})
    target_link_libraries(test_security_${t} PRIVATE OpenSSL::Crypto)
  endif()
endforeach()
