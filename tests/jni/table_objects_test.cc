// The decoded form of reply rows: cell streams written byte by byte here are
// run through the row decoder with the ParsedRow callbacks, and the offsets,
// lengths, versions and per-column counts are checked against where the bytes
// were placed.
#include "jni/table_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::fs::jni {
namespace {

// A cell stream under construction.
class Stream {
 public:
  Stream() { s_.push_back('\x84'); }
  Stream& Column(const std::string& name) {
    s_.push_back(static_cast<char>(name.size() & 0xff));
    s_.push_back(static_cast<char>(name.size() >> 8));
    s_ += name;
    return *this;
  }
  // A binary value (8-bit length); returns the offset of its bytes.
  size_t Value(int64_t version, const std::string& v, bool last) {
    s_.push_back(static_cast<char>(0x10 | (last ? 0x80 : 0)));
    Version(version);
    s_.push_back(static_cast<char>(v.size()));
    const size_t at = s_.size();
    s_ += v;
    return at;
  }
  void Tag(uint8_t tag, int64_t version) {
    s_.push_back(static_cast<char>(tag));
    Version(version);
  }
  const std::string& str() const { return s_; }

 private:
  void Version(int64_t version) {
    for (int i = 0; i < 8; i++) {
      s_.push_back(static_cast<char>(static_cast<uint64_t>(version) >> (8 * i)));
    }
  }
  std::string s_;
};

int Decode(const std::string& buf, ParsedRow* row) {
  RowColDecoder d;
  d.Init(ParsedRowCallbacks());
  return d.Decode(buf.data(), buf.size(), row);
}

TEST(ParsedRowTest, ColumnsWithSeveralVersions) {
  // One column with three versions.
  Stream one;
  one.Column("q");
  std::vector<size_t> at;
  at.push_back(one.Value(30, "aa", false));
  at.push_back(one.Value(20, "b", false));
  at.push_back(one.Value(10, "", true));
  ParsedRow row;
  row.Clear(one.str().data());
  ASSERT_EQ(0, Decode(one.str(), &row));
  EXPECT_TRUE(row.WellFormed());
  EXPECT_EQ((std::vector<int32_t>{3}), row.versions);
  EXPECT_EQ((std::vector<uint32_t>{3}), row.coff);  // after the map token and the name length
  EXPECT_EQ((std::vector<uint32_t>{1}), row.clen);
  EXPECT_EQ((std::vector<int64_t>{30, 20, 10}), row.ts);
  EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(at[0]), static_cast<uint32_t>(at[1]),
                                   static_cast<uint32_t>(at[2])}),
            row.valoff);
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 0}), row.vallen);

  // Columns a (two values) and b (one value) after it, in a second stream of the
  // same row: offsets are from the row's base, counts add up.
  std::string rowBytes = one.str();
  Stream two;
  two.Column("a");
  const size_t a1 = two.Value(5, "x", false);
  two.Value(4, "yy", true);
  two.Column("bcd");
  const size_t b1 = two.Value(7, "zzz", true);
  rowBytes += two.str();
  const char* base = rowBytes.data();
  row.Clear(base);
  RowColDecoder d;
  d.Init(ParsedRowCallbacks());
  ASSERT_EQ(0, d.Decode(base, one.str().size(), &row));
  const size_t columnsAfterFirst = row.coff.size();
  ASSERT_EQ(0, d.Decode(base + one.str().size(), two.str().size(), &row));
  EXPECT_EQ(1u, columnsAfterFirst);
  EXPECT_EQ(2u, row.coff.size() - columnsAfterFirst);
  EXPECT_TRUE(row.WellFormed());
  EXPECT_EQ((std::vector<int32_t>{3, 2, 1}), row.versions);
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 3}), row.clen);
  EXPECT_EQ(one.str().size() + 3, row.coff[1]);
  EXPECT_EQ(std::string("bcd"), std::string(base + row.coff[2], row.clen[2]));
  ASSERT_EQ(6u, row.valoff.size());
  EXPECT_EQ(one.str().size() + a1, row.valoff[3]);
  EXPECT_EQ(one.str().size() + b1, row.valoff[5]);
  EXPECT_EQ(std::string("zzz"), std::string(base + row.valoff[5], row.vallen[5]));
  EXPECT_EQ((std::vector<int64_t>{30, 20, 10, 5, 4, 7}), row.ts);

  // Clear keeps nothing of the previous row.
  row.Clear(nullptr);
  EXPECT_TRUE(row.coff.empty() && row.ts.empty() && row.versions.empty() && row.valoff.empty());
  EXPECT_EQ(nullptr, row.baseAddr);
  EXPECT_EQ(0, row.currentVersions);
  EXPECT_TRUE(row.WellFormed());
}

TEST(ParsedRowTest, TokensNoReplyHoldsMarkTheRowMalformed) {
  struct Case {
    const char* what;
    uint8_t tag;
    std::string body;
  } cases[] = {
      {"delete", 0x80 | 0x01, ""},
      {"delete exact", 0x80 | 20, ""},
      {"external value", 0x80 | 8, std::string(12, '\x01')},
  };
  for (const Case& c : cases) {
    Stream s;
    s.Column("c");
    s.Tag(c.tag, 9);
    std::string bytes = s.str() + c.body;
    ParsedRow row;
    row.Clear(bytes.data());
    Decode(bytes, &row);  // decodes or not: the row must not pass
    EXPECT_FALSE(row.WellFormed()) << c.what;
  }
  // A stream cut inside a value: the decoder stops, and what it reported is
  // not a consistent row.
  Stream s;
  s.Column("c");
  s.Value(1, "abcdef", true);
  std::string cut = s.str().substr(0, s.str().size() - 3);
  ParsedRow row;
  row.Clear(cut.data());
  EXPECT_EQ(-1, Decode(cut, &row));
  EXPECT_FALSE(row.WellFormed());
}

}  // namespace
}  // namespace velk::fs::jni
