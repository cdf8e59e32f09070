// The cell stream: the cells of one row within one column family as a token
// stream. A stream starts with a value token (0x84, the column list follows, or
// 0x81 and a version, a delete of the whole row); a column token is a uint16
// name length and the name; each column is followed by its values, each value a
// tag byte, a 64-bit version and a body. Bit 7 of a tag marks a column's last
// value. All integers are little-endian; nothing is aligned.
#ifndef VELK_TABLE_ROW_COL_FORMAT_H_
#define VELK_TABLE_ROW_COL_FORMAT_H_

#include <cstdint>

namespace velk::fs {

constexpr uint8_t kRowColLastValueFlag = 128;
// The version that stands for "no version given".
constexpr int64_t kRowColDefaultVersion = INT64_MAX;

// The value type in bits 0-6 of a tag byte.
enum RowColValType : uint8_t {
  kRowColDeleteAll = 1,     // version
  kRowColMap = 4,           // nothing
  kRowColExternalFile = 8,  // version, cid, cinum, uniq
  kRowColBinary8 = 16,      // version, uint8 length, bytes
  kRowColBinary16 = 17,     // version, uint16 length, bytes
  kRowColBinary32 = 18,     // version, uint32 length, bytes
  kRowColDeleteExact = 20,  // version
};

constexpr uint32_t kRowColMaxColumnName = 65535;
constexpr uint64_t kRowColMaxBinary = 4294967295ULL;

}  // namespace velk::fs

#endif  // VELK_TABLE_ROW_COL_FORMAT_H_
