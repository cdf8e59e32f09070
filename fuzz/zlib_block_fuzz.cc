// Arbitrary bytes as a zlib block (compression type 3); see block_fuzz.h.
#include "block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velk::fuzz::FuzzBlock(3, data, size);
}
