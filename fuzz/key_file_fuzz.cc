// Key files and the key-file encoding from untrusted bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "security/security.h"
#include "security/security_log.h"
#include "security/ticket_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::fs;
  security_logLevel = -1;
  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f != nullptr) {
      KeyStore store;
      LoadKeyStream(&store, f, "fuzz", CldbKey);
      std::fclose(f);
    }
  }
  if (size <= 1 << 20) {
    const char* text = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);
    // The buffer is exactly the size the decoder asks for: a write past it is
    // a sanitizer report, and a decode must fit it.
    const int need = Security::GetDecodedLengthForKeyFileData(text, n);
    std::vector<uint8_t> out(static_cast<size_t>(need > 0 ? need : 0));
    uint8_t none = 0;
    int len = -1;
    const int rc = Security::DecodeDataFromKeyFile(text, n, out.empty() ? &none : out.data(),
                                                   static_cast<int>(out.size()), &len);
    if (rc == 0 && (len < 0 || len > need)) std::abort();
    if (rc != 0 && len != 0) std::abort();
  }
  return 0;
}
