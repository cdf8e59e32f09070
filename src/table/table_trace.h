// Trace calls of the table code: one macro over the process trace, with the
// source file ids of the table range (400-549) used by this folder.
#ifndef VELK_TABLE_TABLE_TRACE_H_
#define VELK_TABLE_TABLE_TRACE_H_

#include <cstdint>

#include "common/trace.h"

namespace velk::fs::table_file_id {
enum : uint16_t {
  kSchemaCache = 420,
  kTableOpen = 421,
  kTableAdmin = 422,
  kScanner = 423,
  kSpill = 400,
  kSpillWriter = 401,
  kTabletCache = 402,
  kDbRpc = 403,
  kPutBuffer = 450,
  kPutPath = 451,
  kPutFlush = 452,
  kBulkLoader = 480,
  kBulkLoadSpill = 481,
  kBulkLoadTable = 482,
};
}  // namespace velk::fs::table_file_id

#define VELK_TABLE_TRACE(file, module, level, ...)                                        \
  ::velk::fs::GT.Gtrace(::velk::fs::table_file_id::file, static_cast<uint16_t>(__LINE__), \
                        ::velk::fs::Module::module, ::velk::fs::TraceLevel::level, 0, __VA_ARGS__)

#endif  // VELK_TABLE_TABLE_TRACE_H_
