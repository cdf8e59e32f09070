/*
 * Pulls tokens from RowColParseNext one at a time and turns columns and values into calls on the
 * table given to Init, which must run before Decode, leaving the bounds checks on names and bodies
 * to the parser.
 */
#include "table/row_col_decoder.h"

#include "table/row_col_parser.h"

namespace velk::fs {
namespace {

uint32_t U32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
}

}  // namespace

int RowColDecoder::Decode(const char* buf, size_t bufLen, void* arg) {
  // Passing the marker itself as the default makes the parser's replacement change nothing.
  RowColParseCtx ctx(buf, bufLen, kRowColDefaultVersion);
  for (;;) {
    if (RowColParseNext(&ctx) != 0) return -1;
    switch (ctx.state) {
      case RowColParseCtx::kFoundField:
        cbs_->StartColumn(arg, ctx.field.name, ctx.field.nameLen);
        break;
      case RowColParseCtx::kFoundValue: {
        RowColValType t = ctx.value.type;
        // The map token has no version or body, so there is nothing to report.
        if (t == kRowColMap) break;
        cbs_->StartValue(arg, ctx.value.version, ctx.value.isLast);
        if (t == kRowColDeleteAll) {
          cbs_->GetDelete(arg);
        } else if (t == kRowColExternalFile) {
          const char* d = ctx.value.data;
          cbs_->GetExtFile(arg, U32(d), U32(d + 4), U32(d + 8));
        } else if (t == kRowColDeleteExact) {
          cbs_->GetDeleteExact(arg, ctx.value.version);
        } else {
          // With 300 bytes behind a two-byte length, dataLen is 302 and binOffset 2, so the
          // callback gets 300.
          cbs_->GetBinary(arg, ctx.value.data + ctx.value.binOffset,
                          ctx.value.dataLen - ctx.value.binOffset);
        }
        break;
      }
      case RowColParseCtx::kFinished:
        return 0;
      default:
        return -1;
    }
  }
}

}  // namespace velk::fs
