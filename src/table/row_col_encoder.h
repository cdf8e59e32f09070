// RowColEncoder: writes cell streams through an output callback, a few bytes
// at a time (tag, version, length, name or value bytes), with no allocation.
// The caller drives it per family: Reset, then either BuildRowDelete, or for
// each column PutColumn and for each value PutValue followed by one of
// PutBinary, PutDelete, PutDeleteExact or PutExtFile (isLast on the column's
// last value). Each call returns 0, or -1 when refused in the current state or
// for an over-long name or value; a refused call writes nothing, except that a
// first PutColumn with an over-long name has already written 0x84.
// One encoder per user, reused stream after stream; not thread-safe.
#ifndef VELK_TABLE_ROW_COL_ENCODER_H_
#define VELK_TABLE_ROW_COL_ENCODER_H_

#include <cstddef>
#include <cstdint>

#include "table/row_col_format.h"

namespace velk::fs {

using PrinterCB = void (*)(void* arg, const char* data, size_t len);

class RowColEncoder {
 public:
  enum State : uint8_t { kInit = 0, kWritingFields = 1, kWritingValues = 2 };

  void Init(PrinterCB cb, void* arg);
  void Reset();

  int BuildRowDelete(int64_t version);
  int PutColumn(const char* name, size_t len);
  int PutValue(int64_t version, bool isLast);
  int PutDelete();
  int PutDeleteExact();
  int PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq);
  int PutBinary(const char* buf, size_t len);
  // Passes bytes of streams written earlier (by an encoder in the same
  // state, kInit) to the output unchanged; the state does not move.
  void PutEncoded(const char* data, size_t len) {
    if (len > 0) printCB_(printCBArg_, data, len);
  }

  State state() const { return state_; }

 private:
  void PrintU8(uint8_t v);
  void PrintU16(uint16_t v);
  void PrintU32(uint32_t v);
  void PrintS64(int64_t v);
  void PrintType(RowColValType type, bool isLast);
  int StartValue(RowColValType type);
  void FinishValue();

  PrinterCB printCB_ = nullptr;
  void* printCBArg_ = nullptr;
  State state_ = kInit;
  int64_t version_ = 0;
  bool isLastValue_ = false;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_ROW_COL_ENCODER_H_
