/*
 * Walks a cell stream as a small state machine: the token found last decides whether ParseField or
 * ParseValue reads the next one. Both check lengths against bufLeft before they change the
 * context, so a failed call leaves state and position as they were. The results share a union, so
 * a caller must use a token before asking for the next.
 */
#include "table/row_col_parser.h"

#include <cstring>

namespace velk::fs {
namespace {

uint64_t ReadLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

int ParseField(RowColParseCtx* ctx) {
  // Only here, where a column could start, may the stream end; an empty buffer at the very start
  // fails in ParseValue.
  if (ctx->bufLeft == 0) {
    ctx->state = RowColParseCtx::kFinished;
    return 0;
  }
  if (ctx->bufLeft < 2) return -1;
  size_t nameLen = ReadLE(ctx->buf, 2);
  // Subtracting from bufLeft, known to be at least 2, cannot wrap.
  if (ctx->bufLeft - 2 < nameLen) return -1;
  ctx->field.name = ctx->buf + 2;
  ctx->field.nameLen = nameLen;
  ctx->buf += 2 + nameLen;
  ctx->bufLeft -= 2 + nameLen;
  ctx->state = RowColParseCtx::kFoundField;
  return 0;
}

int ParseValue(RowColParseCtx* ctx) {
  if (ctx->bufLeft == 0) return -1;
  const char* p = ctx->buf;
  size_t left = ctx->bufLeft;
  uint8_t tag = static_cast<uint8_t>(*p);
  bool isLast = (tag & kRowColLastValueFlag) != 0;
  uint8_t type = tag & 0x7f;
  p++;
  left--;
  int64_t version = 0;
  uint32_t binOffset = 1;
  size_t dataLen = 0;
  const char* data = p;
  if (type != kRowColMap) {
    if (left < 8) return -1;
    version = static_cast<int64_t>(ReadLE(p, 8));
    p += 8;
    left -= 8;
    data = p;
    switch (type) {
      case kRowColDeleteAll:
      case kRowColDeleteExact:
        break;
      case kRowColExternalFile:
        if (left < 12) return -1;
        dataLen = 12;
        break;
      case kRowColBinary8:
      case kRowColBinary16:
      case kRowColBinary32: {
        // The length field is counted as part of the body, so dataLen covers both.
        binOffset = type == kRowColBinary8 ? 1 : (type == kRowColBinary16 ? 2 : 4);
        if (left < binOffset) return -1;
        uint64_t len = ReadLE(p, static_cast<int>(binOffset));
        if (left - binOffset < len) return -1;
        dataLen = binOffset + len;
        break;
      }
      default:
        return -1;
    }
    if (version == kRowColDefaultVersion) version = ctx->defaultV;
  }
  ctx->value.isLast = isLast;
  ctx->value.type = static_cast<RowColValType>(type);
  ctx->value.version = version;
  ctx->value.data = data;
  ctx->value.binOffset = binOffset;
  ctx->value.dataLen = dataLen;
  // A kRowColBinary8 value of 5 bytes uses 9 for tag and version plus a dataLen of 6, 15 in all; a
  // map token uses 1.
  size_t used = static_cast<size_t>(data - ctx->buf) + dataLen;
  ctx->buf += used;
  ctx->bufLeft -= used;
  ctx->state = RowColParseCtx::kFoundValue;
  return 0;
}

}  // namespace

int RowColParseNext(RowColParseCtx* ctx) {
  switch (ctx->state) {
    case RowColParseCtx::kFoundValue:
      // isLast has to be read before ParseField, whose name overwrites the same storage.
      if (ctx->value.isLast) return ParseField(ctx);
      return ParseValue(ctx);
    case RowColParseCtx::kInit:
    case RowColParseCtx::kFoundField:
      return ParseValue(ctx);
    // Asking again after kFinished is an error, not a second end.
    default:
      return -1;
  }
}

}  // namespace velk::fs
