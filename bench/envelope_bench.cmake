# The envelope beside OpenSSL's EVP AES-256-GCM on the same data.
find_package(OpenSSL REQUIRED)
target_link_libraries(envelope_bench PRIVATE OpenSSL::Crypto)
