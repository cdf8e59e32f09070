// Cell streams from untrusted bytes: the callback decoder and the token reader
// with a replaced default version must stop at the end of the input.
#include <cstddef>
#include <cstdint>

#include "table/row_col_decoder.h"
#include "table/row_col_parser.h"

namespace {

uint64_t sink;
velk::fs::RowColDecoder::TokenCallbacks cbs = {
    [](void*, const char* n, size_t l) { sink += l + (l ? static_cast<uint8_t>(n[l - 1]) : 0); },
    [](void*, int64_t v, bool last) { sink += static_cast<uint64_t>(v) + last; },
    [](void*) { sink++; },
    [](void*, uint32_t c, uint32_t i, uint32_t u) { sink += c + i + u; },
    [](void*, const char* d, size_t l) { sink += l + (l ? static_cast<uint8_t>(d[l - 1]) : 0); },
    [](void*, int64_t v) { sink += static_cast<uint64_t>(v); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::fs;
  const char* p = reinterpret_cast<const char*>(data);
  RowColDecoder dec;
  dec.Init(&cbs);
  dec.Decode(p, size, nullptr);
  RowColParseCtx ctx(p, size, 7);
  while (RowColParseNext(&ctx) == 0 && ctx.state != RowColParseCtx::kFinished) {
    if (ctx.bufLeft > size) __builtin_trap();
  }
  return 0;
}
