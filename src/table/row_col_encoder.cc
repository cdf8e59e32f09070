/*
 * Serializes columns and values straight to the output callback, with state_ deciding which call
 * is accepted next. PutValue only stores a version and the last-value mark; the body call that
 * follows writes them through StartValue, then its own bytes, and ends in FinishValue. Nothing
 * written can be taken back, so checks belong before the first Print call.
 */
#include "table/row_col_encoder.h"

#include <cstring>

namespace velk::fs {

void RowColEncoder::Init(PrinterCB cb, void* arg) {
  printCB_ = cb;
  printCBArg_ = arg;
  Reset();
}

void RowColEncoder::Reset() {
  state_ = kInit;
  isLastValue_ = false;
}

void RowColEncoder::PrintU8(uint8_t v) {
  char b = static_cast<char>(v);
  printCB_(printCBArg_, &b, 1);
}

void RowColEncoder::PrintU16(uint16_t v) {
  // Low byte first: 300 goes out as 0x2c 0x01.
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  printCB_(printCBArg_, b, sizeof b);
}

void RowColEncoder::PrintU32(uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>(v >> (8 * i));
  printCB_(printCBArg_, b, sizeof b);
}

void RowColEncoder::PrintS64(int64_t v) {
  // Shifting the unsigned form keeps negative versions well defined; -1 becomes eight 0xff bytes.
  uint64_t u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(u >> (8 * i));
  printCB_(printCBArg_, b, sizeof b);
}

void RowColEncoder::PrintType(RowColValType type, bool isLast) {
  PrintU8(static_cast<uint8_t>(type | (isLast ? kRowColLastValueFlag : 0)));
}

int RowColEncoder::StartValue(RowColValType type) {
  if (state_ != kWritingValues) return -1;
  PrintType(type, isLastValue_);
  PrintS64(version_);
  return 0;
}

void RowColEncoder::FinishValue() {
  // After a value that is not the last, the state stays, so the column takes another PutValue.
  if (isLastValue_) state_ = kWritingFields;
}

int RowColEncoder::BuildRowDelete(int64_t version) {
  if (state_ != kInit) return -1;
  // The last-value flag makes the tag 0x81, after which the parser looks for a column or the end.
  PrintType(kRowColDeleteAll, true);
  PrintS64(version);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutColumn(const char* name, size_t len) {
  if (state_ != kInit && state_ != kWritingFields) return -1;
  // Only the first column of a stream writes the map tag; later ones arrive in kWritingFields.
  if (state_ == kInit) {
    PrintType(kRowColMap, true);
    state_ = kWritingFields;
  }
  if (len > kRowColMaxColumnName) return -1;
  PrintU16(static_cast<uint16_t>(len));
  if (len > 0) printCB_(printCBArg_, name, len);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutValue(int64_t version, bool isLast) {
  if (state_ != kWritingValues) return -1;
  version_ = version;
  isLastValue_ = isLast;
  return 0;
}

int RowColEncoder::PutDelete() {
  if (StartValue(kRowColDeleteAll) != 0) return -1;
  FinishValue();
  return 0;
}

int RowColEncoder::PutDeleteExact() {
  if (StartValue(kRowColDeleteExact) != 0) return -1;
  FinishValue();
  return 0;
}

int RowColEncoder::PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  if (StartValue(kRowColExternalFile) != 0) return -1;
  PrintU32(cid);
  PrintU32(cinum);
  PrintU32(uniq);
  FinishValue();
  return 0;
}

int RowColEncoder::PutBinary(const char* buf, size_t len) {
  // Checked before StartValue, because a tag and version already sent could not be withdrawn.
  if (len > kRowColMaxBinary) return -1;
  // The smallest length field that fits is used: 255 bytes take kRowColBinary8, 256 take
  // kRowColBinary16 and 65536 take kRowColBinary32.
  RowColValType type =
      len <= 255 ? kRowColBinary8 : (len <= 65535 ? kRowColBinary16 : kRowColBinary32);
  if (StartValue(type) != 0) return -1;
  if (type == kRowColBinary8) {
    PrintU8(static_cast<uint8_t>(len));
  } else if (type == kRowColBinary16) {
    PrintU16(static_cast<uint16_t>(len));
  } else {
    PrintU32(static_cast<uint32_t>(len));
  }
  if (len > 0) printCB_(printCBArg_, buf, len);
  FinishValue();
  return 0;
}

}  // namespace velk::fs
