// CellRowSource: the put path's row source for C++ callers. A row's cells (a
// CellRow: families of columns with versioned binary values, or a whole-row
// delete) are encoded into the row's cells string when the row is made, so the
// buffer's slot holds them without a put object; the flush passes the streams
// on. Asynchronous rows are reported to a completion function after their
// flush.
#ifndef VELK_TABLE_CELL_ROW_SOURCE_H_
#define VELK_TABLE_CELL_ROW_SOURCE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "table/put_buffer.h"

namespace velk::fs {

struct CellValue {
  std::string column;  // consecutive values of one column share it
  int64_t version = 1;
  std::string value;
};

struct CellFamily {
  int32_t id = 0;
  std::vector<CellValue> cells;
};

struct CellRow {
  std::vector<CellFamily> families;  // in stream order; empty ones write nothing
  bool isDelete = false;             // the whole row, at timestamp
  int64_t timestamp = 0;

  // The bytes the row takes in a put payload (key included).
  size_t EncodedSize(const std::string& key) const;
};

class CellRowSource final : public PutRowSource {
 public:
  // done(keys of the asynchronous rows in key order, flush result).
  using Done = std::function<void(const std::vector<std::string>& keys, int result)>;
  explicit CellRowSource(Done done = nullptr) : done_(std::move(done)) {}

  // A row to put.
  static RowInfo NewRow(std::string key, const CellRow& cells, uint8_t type = 0);
  // Fills row (reusing its storage) with key, cells and type. A row whose
  // cells the encoder refuses (an over-long name or value) fails its flush.
  static void FillRow(const char* key, size_t keyLen, const CellRow& cells, uint8_t type,
                      RowInfo* row);

  int ParseRow(JNIEnv* env, RowInfo* row, CompressedRow* cr, RowColEncoder* enc,
               const size_t* bytesCopied) override;
  void ReleaseRow(JNIEnv* env, RowInfo* row) override;
  void Complete(JNIEnv* env, const std::vector<RowInfo*>& asyncRows, int result) override;

 private:
  Done done_;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_CELL_ROW_SOURCE_H_
