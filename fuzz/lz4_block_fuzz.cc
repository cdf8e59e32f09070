// Arbitrary bytes as a lz4 block (compression type 2); see block_fuzz.h.
#include "block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velk::fuzz::FuzzBlock(2, data, size);
}
