// Helpers of the table tests: a schema of families given in the test, and the
// bytes of rows as the table server stores them, written here independently of
// the library's encoders (cells of one column, a row's payload, its FNV-1a
// hash as the test table server sums it, hex text).
#ifndef VELK_TESTS_TABLE_TABLE_TESTUTIL_H_
#define VELK_TESTS_TABLE_TABLE_TESTUTIL_H_

#include <cstdint>
#include <map>
#include <string>

#include "table/table_schema_base.h"

namespace velk::fs::testing {

class TestSchema : public TableSchemaBase {
 public:
  // inMemory and compression (-1 for none) per family id.
  void Add(int id, bool inMemory, int compression = -1) {
    SchemaFamily f;
    f.set_id(id);
    f.set_name("f" + std::to_string(id));
    if (inMemory) f.set_inmemory(true);
    if (compression >= 0) f.set_compression(static_cast<FileCompressionType>(compression));
    fams_[id] = f;
  }
  const SchemaFamily* FindFamily(int id) const override {
    auto it = fams_.find(id);
    return it == fams_.end() ? nullptr : &it->second;
  }

 private:
  std::map<int, SchemaFamily> fams_;
};

// A well-formed cell stream of one column "c" with one binary value of `fill`
// bytes, `size` bytes in total (14 <= size < 65550).
inline std::string CellStream(size_t size, char fill) {
  std::string s(
      "\x84\x01\x00"
      "c",
      4);
  size_t body = size - 4 - 1 - 8 - 1;
  s.push_back(static_cast<char>(0x90));
  s.append(8, '\x01');
  if (body <= 255) {
    s.push_back(static_cast<char>(body));
  } else {
    s[4] = static_cast<char>(0x91);
    body -= 1;
    s.push_back(static_cast<char>(body & 0xff));
    s.push_back(static_cast<char>(body >> 8));
  }
  s.append(body, fill);
  return s;
}

// A family's cells: column "c" holding value at version ts (map token, column
// length 1, "c", one last binary value with 1, 2 or 4 length bytes).
inline std::string Cells(const std::string& value, int64_t ts) {
  std::string s(
      "\x84\x01\x00"
      "c",
      4);
  const int lenBytes = value.size() < 256 ? 1 : value.size() < 65536 ? 2 : 4;
  s.push_back(static_cast<char>(lenBytes == 1 ? 0x90 : lenBytes == 2 ? 0x91 : 0x92));
  for (int i = 0; i < 8; i++) s.push_back(static_cast<char>(static_cast<uint64_t>(ts) >> (8 * i)));
  for (int i = 0; i < lenBytes; i++) s.push_back(static_cast<char>(value.size() >> (8 * i)));
  return s + value;
}

// The payload of a row with one family holding column "c" = value at version 1.
inline std::string Payload(const std::string& key, const std::string& value) {
  return key + Cells(value, 1);
}

inline uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Two lower-case hex digits a byte.
inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

}  // namespace velk::fs::testing

#endif  // VELK_TESTS_TABLE_TABLE_TESTUTIL_H_
