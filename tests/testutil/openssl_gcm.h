// AES-256-GCM with a 16-byte IV through OpenSSL's EVP interface: an implementation
// independent of ours, to check the envelope's bytes against.
#ifndef VELK_TESTS_TESTUTIL_OPENSSL_GCM_H_
#define VELK_TESTS_TESTUTIL_OPENSSL_GCM_H_

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace velk::testutil {

// IV (16) | ciphertext | tag (16) of plain under key with the given IV.
inline std::string OpenSslSeal(const std::string& key, const std::string& iv,
                               const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out = iv;
  out.resize(16 + plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     reinterpret_cast<const uint8_t*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data() + 16), &len,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data() + 16 + len), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16 + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Opens an envelope; false when the tag does not verify.
inline bool OpenSslOpen(const std::string& key, const std::string& env, std::string* plain) {
  if (env.size() < 32) return false;
  const size_t n = env.size() - 32;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  plain->assign(n, '\0');
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     reinterpret_cast<const uint8_t*>(env.data()));
  EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(plain->data()), &len,
                    reinterpret_cast<const uint8_t*>(env.data() + 16), static_cast<int>(n));
  std::string tag = env.substr(16 + n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int ok = EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(plain->data() + len), &len);
  EVP_CIPHER_CTX_free(c);
  return ok == 1;
}

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_OPENSSL_GCM_H_
