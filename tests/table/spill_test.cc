/*
 * Builds small spills in memory and checks how each value is placed, how key entries are encoded
 * and refused, and how map entries are searched and merged. Rows go in as StartRow, AddData per
 * family, then FinishRow, and only after that is there a key entry to parse back. An entry either
 * carries a value's bytes itself or points into the stream of its family. The parameterised tests
 * run once per entry format, while the rest fix a format or need no spill because they work on map
 * entries alone.
 */
#include "table/spill/spill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "table/coding.h"
#include "table/spill/spill_data_iterator.h"
#include "table/table_testutil.h"
#include "testutil/protoc.h"

namespace velk::fs {
namespace {

using testing::TestSchema;

struct Fv {
  int id;
  bool inlined;
  uint32_t offset;
  uint32_t length;
};

// The only row of a spill, parsed back from its key entry.
std::vector<Fv> RowValues(const Spill& s, const IdxEntry* e, std::string* inlineBytes) {
  SpillKeyEntryDesc kd;
  char inl[kSpillMaxTotalInlineSz];
  EXPECT_TRUE(Spill::ParseKeyEntry(static_cast<int>(s.GetFmtVersion()), e->data, &kd, inl));
  std::vector<Fv> out;
  // For an inlined value the offset counts from the start of the row's inline bytes, otherwise
  // from the start of its family's stream, so the same number means different places depending on
  // the flag.
  for (uint32_t i = 0; i < kd.nFam(); i++) {
    out.push_back(
        {kd.values[i].id(), kd.values[i].inlined(), kd.values[i].offset, kd.values[i].length});
  }
  inlineBytes->assign(inl, kd.inlineBufLen());
  return out;
}

// The parameter picks the key entry format: true gives format 2, false gives format 0. The
// placement rules are expected to be the same in both.
class SpillTest : public ::testing::TestWithParam<bool> {
 protected:
  bool v2() const { return GetParam(); }
};

TEST_P(SpillTest, InlineRulesPerFamilyKind) {
  TestSchema schema;
  for (int id = 1; id <= 6; id++) schema.Add(id, false);
  schema.Add(7, true);
  int ids[] = {1, 2, 3, 4, 5, 6, 7};
  Spill s(ids, 7, &schema, v2());
  EXPECT_EQ(s.GetFmtVersion(), v2() ? 2u : 0u);

  // Five 32-byte values fill the 160 inline bytes; a sixth of 1 byte goes out.
  s.StartRow("k1");
  for (int id = 1; id <= 5; id++) ASSERT_TRUE(s.AddData(id, std::string(32, char('a' + id))));
  ASSERT_TRUE(s.AddData(6, std::string("z")));
  s.FinishRow(nullptr);
  std::string inl;
  std::vector<Fv> v = RowValues(s, s.GetLastEntry(), &inl);
  ASSERT_EQ(v.size(), 6u);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(v[i].inlined);
    EXPECT_EQ(v[i].offset, 32u * i);
  }
  // The inline area is full at 5 * 32 = 160, so even one byte goes to the stream of family 6.
  // Offset 0 is its place there, and the stream then ends at 1.
  EXPECT_FALSE(v[5].inlined);
  EXPECT_EQ(v[5].offset, 0u);
  EXPECT_EQ(inl.size(), 160u);
  EXPECT_EQ(s.FindFamilyWriter(6)->fiov.CurrentOffset(), 1u);

  // 33 bytes of a plain family go to the stream; 100 of the in-memory one inline.
  s.StartRow("k2");
  s.AddData(1, std::string(33, 'x'));
  s.AddData(7, std::string(100, 'm'));
  s.FinishRow(nullptr);
  v = RowValues(s, s.GetLastEntry(), &inl);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_FALSE(v[0].inlined);
  EXPECT_TRUE(v[1].inlined);
  EXPECT_EQ(inl, std::string(100, 'm'));

  // A parked 30-byte value loses its room to in-memory values added after it.
  s.StartRow("k3");
  s.AddData(2, std::string(30, 'p'));
  s.AddData(7, std::string(150, 'q'));
  s.FinishRow(nullptr);
  // 30 + 150 is 180, more than the 160 inline bytes. The in-memory value keeps its place at inline
  // offset 0 and the earlier value moves to the stream of family 2, though the entry still lists
  // it first.
  v = RowValues(s, s.GetLastEntry(), &inl);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_FALSE(v[0].inlined);
  EXPECT_EQ(v[0].offset, 0u);
  EXPECT_EQ(s.FindFamilyWriter(2)->fiov.CurrentOffset(), 30u);
  EXPECT_TRUE(v[1].inlined);
  EXPECT_EQ(v[1].offset, 0u);

  EXPECT_EQ(s.NumKeys(), 3u);
  // Value bytes count wherever they were placed, which makes 474 for the three rows. Size adds the
  // keys, three of two bytes, and gives 480.
  EXPECT_EQ(s.CFSize(), 160u + 1 + 33 + 100 + 30 + 150);
  EXPECT_EQ(s.Size(), s.CFSize() + 6);
  EXPECT_EQ(s.FirstKey().ToString(), "k1");
  EXPECT_EQ(s.LastKey().ToString(), "k3");
}

TEST_P(SpillTest, EmptyRowsLeaveNoTraceAndUnknownFamiliesAreRefused) {
  TestSchema schema;
  schema.Add(1, false);
  int ids[] = {1};
  Spill s(ids, 1, &schema, v2());
  s.StartRow("a");
  // An empty value stores nothing and family 9 is not in the spill, so row "a" ends without a
  // value and gets no key entry.
  s.AddData(1, StringRef());
  EXPECT_FALSE(s.AddData(9, std::string("v")));
  s.FinishRow(nullptr);
  EXPECT_EQ(s.NumKeys(), 0u);
  EXPECT_EQ(s.GetFirstEntry(), nullptr);
  s.StartRow("b");
  s.AddData(1, std::string("v"));
  RowMeta meta;
  meta.hasDeletes_ = true;
  s.FinishRow(&meta);
  ASSERT_EQ(s.NumKeys(), 1u);
  EXPECT_EQ(s.NumKeysWithDelete(), 1u);
  EXPECT_EQ(s.FirstKey().ToString(), "b");
  // One byte of key "b" and one of its value. Anything left over from row "a" would show up here.
  EXPECT_EQ(s.Size(), 2u);
}

TEST_P(SpillTest, DataIteratorReturnsEveryValue) {
  TestSchema schema;
  schema.Add(1, false);
  schema.Add(2, true);
  schema.Add(3, false);
  int ids[] = {1, 2, 3};
  Spill s(ids, 3, &schema, v2());
  std::vector<std::vector<std::pair<uint32_t, std::string>>> want;
  for (int r = 0; r < 50; r++) {
    char key[32];
    snprintf(key, sizeof key, "r%03d", r);
    s.StartRow(key);
    std::vector<std::pair<uint32_t, std::string>> row;
    for (int id = 1; id <= 3; id++) {
      // Lengths run from 101 (row 0, family 1) to 2116 (row 49, family 3), above the 32 bytes up
      // to which a plain family is inlined, so the iterator has to fetch from the streams.
      std::string v((r * 37 + id * 101) % 9000, static_cast<char>('a' + id + r));
      if (v.empty()) continue;
      s.AddData(id, v);
      row.emplace_back(id, v);
    }
    s.FinishRow(nullptr);
    if (!row.empty()) want.push_back(row);
  }
  // One buffer serves all rows: the iterator gets its address and size on each call, and the test
  // releases it with free after the last row. In the format 0 run a null pointer is fine for free.
  uint8_t* buf = nullptr;
  uint32_t bufLen = 0;
  size_t r = 0;
  // The counter advances with the entry, on the continue path too, so want[r] stays the row of
  // entry e. This relies on entries being linked in the order the rows were added.
  for (const IdxEntry* e = s.GetFirstEntry(); e != nullptr; e = e->next, r++) {
    SpillKeyFamilyDataIterator it;
    if (!v2()) {
      EXPECT_FALSE(it.SetSpillIdxEntry(&s, e, &buf, &bufLen));  // format 2 only
      continue;
    }
    ASSERT_TRUE(it.SetSpillIdxEntry(&s, e, &buf, &bufLen));
    std::vector<std::pair<uint32_t, std::string>> got;
    uint32_t id;
    StringRef data;
    while (it.GetNext(&id, &data)) got.emplace_back(id, data.ToString());
    ASSERT_EQ(got, want[r]) << r;
  }
  free(buf);
}

INSTANTIATE_TEST_SUITE_P(Formats, SpillTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "v2" : "v0"; });

TEST(SpillKeyEntry, Format2BytesAndLengthCheck) {
  TestSchema schema;
  schema.Add(5, true);
  schema.Add(6, true);
  int ids[] = {5, 6};
  Spill s(ids, 2, &schema, true);
  s.StartRow("k");
  s.AddData(5, std::string(12, 'a'));
  s.AddData(6, std::string(8, 'b'));
  s.FinishRow(nullptr);
  StringRef e = s.GetFirstEntry()->data;
  ASSERT_EQ(e.size(), 48u);  // 4 + 2 * 12 + 20 inline bytes
  // The first word holds the number of values in its low bits and the inline length from bit 10
  // up: 2 + 20 * 1024 = 20482. Each value then takes three words, for id, offset and length, with
  // the top bit of the id marking it as inlined.
  EXPECT_EQ(DecodeFixed32(e.data()), 2u | (20u << 10));
  EXPECT_EQ(DecodeFixed32(e.data() + 4), 5u | 0x80000000u);
  EXPECT_EQ(DecodeFixed32(e.data() + 8), 0u);
  EXPECT_EQ(DecodeFixed32(e.data() + 12), 12u);
  EXPECT_EQ(DecodeFixed32(e.data() + 16), 6u | 0x80000000u);
  // The second value starts where the 12 bytes of the first end.
  EXPECT_EQ(DecodeFixed32(e.data() + 20), 12u);
  EXPECT_EQ(DecodeFixed32(e.data() + 24), 8u);
  EXPECT_EQ(std::string(e.data() + 28, 20), std::string(12, 'a') + std::string(8, 'b'));

  std::string bytes = e.ToString();
  SpillKeyEntryDesc kd;
  char inl[kSpillMaxTotalInlineSz];
  // Formats 1 and 2 accept the same bytes and 3 is refused. The size must match exactly: one byte
  // more or less fails, and 15 bytes end inside the first value's descriptor, which needs 4 + 12 =
  // 16.
  struct Case {
    std::string b;
    int fmt;
    bool ok;
  } cases[] = {
      {bytes, 2, true},
      {bytes, 1, true},
      {bytes + "x", 2, false},
      {bytes.substr(0, 47), 2, false},
      {bytes.substr(0, 15), 2, false},
      {bytes, 3, false},
      // 65 values claimed in a correctly sized entry: more than a reader has room for.
      {[] {
         // 4 + 12 * 65 = 784 bytes agree with a count of 65 and no inline bytes, so the size check
         // passes and the refusal has to come from the count.
         std::string b(4 + 12 * 65, '\0');
         EncodeFixed32(b.data(), 65);
         return b;
       }(),
       2, false},
      {std::string("\x0a\x02\x08", 3), 0, false},  // a cut message
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Spill::ParseKeyEntry(c.fmt, c.b, &kd, inl), c.ok) << c.b.size() << " " << c.fmt;
  }
}

// Format-0 entries are SpillKeyEntry messages that protoc reads as such.
TEST(SpillKeyEntry, Format0DecodesWithProtoc) {
  TestSchema schema;
  schema.Add(3, false);
  schema.Add(4, false);
  int ids[] = {3, 4};
  Spill s(ids, 2, &schema, false);
  s.StartRow("k");
  // 40 bytes are over the 32-byte limit and go to the stream, while "ab" stays in the entry. Both
  // offsets are 0 because each counts in its own place.
  s.AddData(3, std::string(40, 'x'));
  s.AddData(4, std::string("ab"));
  s.FinishRow(nullptr);
  bool ok = false;
  std::string text = testutil::ProtocDecode("velk.fs.SpillKeyEntry", "dbserver.proto",
                                            s.GetFirstEntry()->data.ToString(), &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text,
            "values {\n  id: 3\n  offset: 0\n  length: 40\n  inlined: false\n}\n"
            "values {\n  id: 4\n  offset: 0\n  length: 2\n  inlined: true\n}\n"
            "inlineValue: \"ab\"\n");
}

TEST(SpillMapReader, FindFamilyEntryWrapsFromTheHint) {
  SpillMapEntry sme;
  for (int id : {10, 20, 30}) sme.add_families()->set_id(id);
  int hint = 7;  // 7 mod 3 = 1: starts at 20
  const SpillMapEntry_FamilyEntry* fe = Spill::FindFamilyEntry(&sme, 10, &hint);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->id(), 10);
  // The hint is left one past the match: index 0 gives 1. A match at index 2 gives 3, which the
  // next search wraps back to 0, and a miss leaves the hint alone.
  EXPECT_EQ(hint, 1);
  EXPECT_EQ(Spill::FindFamilyEntry(&sme, 30, &hint)->id(), 30);
  EXPECT_EQ(hint, 3);
  EXPECT_EQ(Spill::FindFamilyEntry(&sme, 40, &hint), nullptr);
  EXPECT_EQ(hint, 3);
}

TEST(SpillMapReader, OverlapOnlyForNamedFamiliesInRange) {
  SpillMapEntry sme;
  auto* f1 = sme.add_families();
  f1->set_id(1);
  f1->mutable_timerange()->set_mints(100);
  f1->mutable_timerange()->set_maxts(200);
  sme.add_families()->set_id(2);  // no range: may overlap anything
  ReadConstraint rc;
  rc.families = {{1, 0, 0}, {2, 0, 0}};
  struct Case {
    int64_t mints, maxts;
    bool want1;
  } cases[] = {{0, 99, false}, {201, 300, false}, {0, 100, true}, {200, 500, true}};
  for (const Case& c : cases) {
    TimeConstraint tc;
    tc.infos = {{1, {c.mints, c.maxts}, false}, {3, {0, 10}, false}};
    EXPECT_EQ(Spill::CheckOverlapAndUpdateTimeConstraint(&rc, &sme, &tc), c.want1);
    EXPECT_EQ(tc.infos[0].overlaps, c.want1);
    // An overlap also widens the caller's range to an open upper end. Without one the range keeps
    // its value.
    EXPECT_EQ(tc.infos[0].timeRange.maxts_, c.want1 ? INT64_MAX : c.maxts);
    EXPECT_FALSE(tc.infos[1].overlaps);  // family 3 is not in the spill
  }
  TimeConstraint tc;
  tc.infos = {{2, {5, 6}, false}};
  EXPECT_TRUE(Spill::CheckOverlapAndUpdateTimeConstraint(&rc, &sme, &tc));
  rc.families = {{1, 0, 0}};  // family 2 no longer asked for
  tc.infos = {{2, {5, 6}, false}};
  EXPECT_FALSE(Spill::CheckOverlapAndUpdateTimeConstraint(&rc, &sme, &tc));
}

TEST(SpillMapReader, FillSpillMapEntryMainAndExtension) {
  SpillMapEntry main;
  main.mutable_fid()->set_cid(1);
  main.mutable_fid()->set_cinum(2);
  main.mutable_fid()->set_uniq(3);
  main.add_families()->set_id(4);
  SpillMapEntry extn;
  *extn.mutable_fid() = main.fid();
  extn.set_bloom(std::string(1000, '\x5a'));
  auto kv = [](uint32_t key, const std::string& value) {
    KvMsg m;
    m.mutable_key()->set_intkey(key);
    m.set_value(value);
    return m;
  };
  SpillMapEntry e;
  // The extension shares the index 7 with the main entry and is told apart by the top bit of the
  // key. It is merged only into an entry that already has the same fid, so the main entry has to
  // come first; 1 means taken, 0 refused.
  EXPECT_EQ(FillSpillMapEntry(kv(7 | 0x80000000u, extn.SerializeAsString()), 7, &e),
            0);  // no fid yet
  EXPECT_EQ(FillSpillMapEntry(kv(7, main.SerializeAsString()), 7, &e), 1);
  EXPECT_EQ(FillSpillMapEntry(kv(7 | 0x80000000u, extn.SerializeAsString()), 7, &e), 1);
  EXPECT_EQ(e.bloom().size(), 1000u);
  EXPECT_EQ(e.families_size(), 1);

  SpillMapEntry noFid = main;
  noFid.clear_fid();
  SpillMapEntry noFamId = main;
  noFamId.mutable_families(0)->clear_id();
  SpillMapEntry otherFid = extn;
  otherFid.mutable_fid()->set_uniq(9);
  SpillMapEntry noBloom = extn;
  noBloom.clear_bloom();
  struct Case {
    uint32_t key;
    std::string value;
  } cases[] = {{7, "\xff\xff"},
               {7, noFid.SerializeAsString()},
               {7, noFamId.SerializeAsString()},
               {8, main.SerializeAsString()},
               {7 | 0x80000000u, otherFid.SerializeAsString()},
               {7 | 0x80000000u, noBloom.SerializeAsString()},
               {7 | 0x80000000u, "\xff"}};
  for (const Case& c : cases) {
    // Starting from a filled entry gives the extension cases a fid to compare with, so each fails
    // for its own defect and not for a missing main entry.
    SpillMapEntry t = main;
    EXPECT_EQ(FillSpillMapEntry(kv(c.key, c.value), 7, &t), 0) << c.key;
  }
}

}  // namespace
}  // namespace velk::fs
