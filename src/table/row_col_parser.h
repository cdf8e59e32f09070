// RowColParseNext: the token reader of cell streams. Each call finds the next
// token (a column or a value) or the end of the stream, leaves it in the
// context and moves the read position past it; names and bodies point into the
// caller's buffer, nothing is copied. A stored version equal to
// kRowColDefaultVersion is replaced by the context's defaultV.
#ifndef VELK_TABLE_ROW_COL_PARSER_H_
#define VELK_TABLE_ROW_COL_PARSER_H_

#include <cstddef>
#include <cstdint>

#include "table/row_col_format.h"

namespace velk::fs {

struct RowColParseCtx {
  enum State : uint8_t { kInit = 0, kFoundField = 1, kFoundValue = 2, kFinished = 3 };

  RowColParseCtx(const char* b, size_t len) : RowColParseCtx(b, len, kRowColDefaultVersion) {}
  RowColParseCtx(const char* b, size_t len, int64_t defaultVersion)
      : state(kInit), buf(b), bufLeft(len), defaultV(defaultVersion) {}

  State state;
  const char* buf;
  size_t bufLeft;
  int64_t defaultV;
  union {
    struct {
      const char* name;
      size_t nameLen;
    } field;
    struct {
      bool isLast;
      RowColValType type;
      int64_t version;
      // The body after the version: the length field of a binary value, the 12
      // bytes of an external file.
      const char* data;
      uint32_t binOffset;  // size of the length field (1 for non-binary types)
      size_t dataLen;      // length field plus bytes, 12, or 0
    } value;
  };
};

// 0 when the next token (or the end) was found, -1 on a malformed stream.
int RowColParseNext(RowColParseCtx* ctx);

}  // namespace velk::fs

#endif  // VELK_TABLE_ROW_COL_PARSER_H_
