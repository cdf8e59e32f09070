// Helpers of the spill tests: a schema of families given in the test, and the
// rows of a spill read back through its key entries and streams.
#ifndef VELK_TESTS_TABLE_SPILL_TESTUTIL_H_
#define VELK_TESTS_TABLE_SPILL_TESTUTIL_H_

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

}  // namespace velk::fs::testing

#endif  // VELK_TESTS_TABLE_SPILL_TESTUTIL_H_
