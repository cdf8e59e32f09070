// Arbitrary bytes as a lzf block (compression type 1); see block_fuzz.h.
#include "block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velk::fuzz::FuzzBlock(1, data, size);
}
