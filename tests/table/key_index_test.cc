/*
 * Builds sorted key blocks and tables in memory, then decodes them with a small reader written
 * from the block format, so the builders are not checked by their own code. Entries go through a
 * block builder into a vector writer; the table builder cuts data blocks and records a handle for
 * each in an index block, under a shortened key. The table writer then hands out the index and the
 * data as two consecutive file regions. Keys are added in ascending order and Finish comes before
 * any output is read.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "table/coding.h"
#include "table/spill/block_handle.h"
#include "table/spill/ldb_block_builder.h"
#include "table/spill/ldb_comparator.h"
#include "table/spill/ldb_table_builder.h"
#include "table/spill/ldb_table_writer.h"

#ifdef VELK_HAVE_LEVELDB
#include <leveldb/comparator.h>
#include <leveldb/slice.h>
#endif

namespace velk::fs {
namespace {

std::string Flatten(const FixedIOVWriter& w) {
  std::string s;
  for (int i = 0; i < w.NVecsUsed(); i++) {
    s.append(static_cast<const char*>(w.vecs()[i].iov_base), w.vecs()[i].iov_len);
  }
  return s;
}

// One decoded entry: the three varint header fields as stored, and the key rebuilt in full from
// its prefix and suffix.
struct Entry {
  uint32_t shared, nonShared, vlen;
  std::string key, value;
};

// Reads a block as the format says: entries, restart array, restart count.
std::vector<Entry> ReadBlock(const std::string& b, std::vector<uint32_t>* restarts) {
  // Parsing starts at the back: the last four bytes give the restart count, which locates the
  // restart array and so the end of the entries.
  uint32_t n = DecodeFixed32(b.data() + b.size() - 4);
  size_t end = b.size() - 4 - 4 * n;
  restarts->clear();
  for (uint32_t i = 0; i < n; i++) restarts->push_back(DecodeFixed32(b.data() + end + 4 * i));
  std::vector<Entry> out;
  const char* p = b.data();
  const char* lim = b.data() + end;
  std::string last;
  while (p < lim) {
    Entry e;
    p = GetVarint32Ptr(p, lim, &e.shared);
    p = GetVarint32Ptr(p, lim, &e.nonShared);
    p = GetVarint32Ptr(p, lim, &e.vlen);
    EXPECT_NE(p, nullptr);
    // The stored suffix is joined to the prefix taken from the previous full key, so entries must
    // be decoded in order from the block's start.
    e.key = last.substr(0, e.shared) + std::string(p, e.nonShared);
    p += e.nonShared;
    e.value.assign(p, e.vlen);
    p += e.vlen;
    last = e.key;
    out.push_back(e);
  }
  return out;
}

TEST(BlockBuilder, PrefixSharingAndRestarts) {
  FixedIOVWriter w;
  w.Init(8192);
  LDBBlockBuilder b;
  b.InitBlockBuilder(&w);
  EXPECT_TRUE(b.IsEmpty());
  b.Add("abc", "1");
  b.Add("abd", "22");
  b.Add("abe", "");
  // A null handle is accepted when the caller does not need the block's position.
  b.Finish(nullptr);
  std::vector<uint32_t> restarts;
  std::vector<Entry> e = ReadBlock(Flatten(w), &restarts);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ((std::vector<uint32_t>{e[0].shared, e[1].shared, e[2].shared}),
            (std::vector<uint32_t>{0, 2, 2}));
  EXPECT_EQ((std::vector<uint32_t>{e[0].nonShared, e[1].nonShared, e[2].nonShared}),
            (std::vector<uint32_t>{3, 1, 1}));
  EXPECT_EQ(e[1].value, "22");
  EXPECT_EQ(restarts, std::vector<uint32_t>{0});
  // The explicit length 25 keeps the embedded zero bytes: entries of 7, 6 and 4 bytes, then one
  // restart offset and the count.
  EXPECT_EQ(Flatten(w), std::string("\x00\x03\x01"
                                    "abc1"
                                    "\x02\x01\x02"
                                    "d22"
                                    "\x02\x01\x00"
                                    "e"
                                    "\x00\x00\x00\x00\x01\x00\x00\x00",
                                    25));

  // 12 keys: restarts at entries 0, 5 and 10; the sixth key shares nothing.
  FixedIOVWriter w2;
  w2.Init(8192);
  // The same builder starts a fresh block on another writer; the offset 0 in the handle below
  // shows that nothing carries over.
  b.InitBlockBuilder(&w2);
  for (int i = 0; i < 12; i++) b.Add("key" + std::string(1, static_cast<char>('a' + i)), "v");
  BlockHandle h;
  size_t estimate = b.CurrentSizeEstimate();
  b.Finish(&h);
  std::string blk = Flatten(w2);
  EXPECT_EQ(estimate, blk.size());  // the size it has once finished
  e = ReadBlock(blk, &restarts);
  ASSERT_EQ(restarts.size(), 3u);
  EXPECT_EQ(e[5].shared, 0u);
  EXPECT_EQ(e[10].shared, 0u);
  EXPECT_EQ(e[6].shared, 3u);
  EXPECT_EQ(h.offset(), 0u);
  EXPECT_EQ(h.size(), blk.size());
  size_t off = 0;
  for (int i = 0; i < 12; i++) {
    if (i % 5 == 0) {
      EXPECT_EQ(restarts[i / 5], off);
    }
    // An entry takes three one-byte varints, the unshared key bytes and one value byte: 8 bytes at
    // a restart, 5 elsewhere.
    off += 3 + e[i].nonShared + 1;
  }
  // Three restart offsets and the count, four bytes each.
  EXPECT_EQ(blk.size() - off, 16u);
}

TEST(BlockBuilder, ManyRestartsGrowTheArray) {
  FixedIOVWriter w;
  w.Init(8192);
  LDBBlockBuilder b;
  b.InitBlockBuilder(&w);
  char k[32];
  for (int i = 0; i < 400; i++) {
    // Zero padding makes byte order equal numeric order, which sorted input needs.
    snprintf(k, sizeof k, "%06d", i);
    b.Add(k, "");
  }
  b.Finish(nullptr);
  std::vector<uint32_t> restarts;
  EXPECT_EQ(ReadBlock(Flatten(w), &restarts).size(), 400u);
  // One restart per five entries: 400 / 5.
  EXPECT_EQ(restarts.size(), 80u);
}

TEST(Comparator, SeparatorsAndSuccessors) {
  struct Case {
    // The first differing byte is raised by one and the rest dropped, provided the result stays
    // below the limit: in abcdef and abzz, c becomes d. If one key is a prefix of the other, or
    // the raised byte would reach the limit's, the key stays as it is.
    std::string start, limit, want;
  } seps[] = {
      {"abcdef", "abzz", "abd"},
      {"abc", "abcd", "abc"},
      {std::string("ab\x05"), std::string("ab\x06"), std::string("ab\x05")},
      {"a", "c", "b"},
      {std::string("\xfe"), std::string("\xff"), std::string("\xfe")},
      {std::string("a\xff"
                   "x"),
       std::string("b"),
       std::string("a\xff"
                   "x")},
  };
  for (const Case& c : seps) {
    std::string s = c.start;
    FindShortestSeparator(&s, c.limit);
    EXPECT_EQ(s, c.want) << c.start << " " << c.limit;
  }
  // Here the first byte that is not 0xff is raised and the tail cut; a key of nothing but 0xff
  // bytes, or an empty one, has no shorter successor and is unchanged.
  struct Succ {
    std::string key, want;
  } succs[] = {{"\xff\xff"
                "a",
                "\xff\xff"
                "b"},
               {"abc", "b"},
               {"\xff\xff", "\xff\xff"},
               {"", ""}};
  for (const Succ& c : succs) {
    std::string s = c.key;
    FindShortSuccessor(&s);
    EXPECT_EQ(s, c.want);
  }
  EXPECT_LT(Compare("ab", "abc"), 0);
  // Bytes compare as unsigned; with signed char 0x80 would sort below 0x7f.
  EXPECT_GT(Compare("\x80", "\x7f"), 0);
}

#ifdef VELK_HAVE_LEVELDB
// The shortening must agree with LevelDB's bytewise comparator on random keys.
TEST(Comparator, MatchesLevelDBBytewise) {
  const leveldb::Comparator* ref = leveldb::BytewiseComparator();
  std::mt19937 rng(9);
  // A small alphabet makes shared prefixes common, and the values around 0x7f and 0xff exercise
  // sign handling and bytes that cannot be raised.
  const char alphabet[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};
  auto key = [&] {
    std::string k;
    for (size_t n = rng() % 6; n > 0; n--) k.push_back(alphabet[rng() % sizeof alphabet]);
    return k;
  };
  for (int i = 0; i < 20000; i++) {
    std::string a = key(), b = key();
    // A separator is defined for start not above limit, so the pair is put in order first; equal
    // keys stay in the test.
    if (ref->Compare(a, b) > 0) std::swap(a, b);
    std::string ours = a, theirs = a;
    FindShortestSeparator(&ours, b);
    ref->FindShortestSeparator(&theirs, b);
    ASSERT_EQ(ours, theirs) << i;
    ours = theirs = a;
    FindShortSuccessor(&ours);
    ref->FindShortSuccessor(&theirs);
    ASSERT_EQ(ours, theirs) << i;
    // Just the less-than outcome is compared, as the two comparators may return different
    // magnitudes.
    ASSERT_EQ(Compare(a, b) < 0, ref->Compare(a, b) < 0);
  }
}
#endif

TEST(TableBuilder, EmptyIndexIsSixteenBytes) {
  LDBTableBuilder t(8192);
  // With no entries, data and index are each an empty block of 8 bytes: one restart offset of 0
  // and a count of 1.
  EXPECT_EQ(t.Finish(), 16u);
  EXPECT_EQ(t.GetLDBIndexLength(), 8u);
  EXPECT_EQ(Flatten(*t.idxFiov()), std::string("\0\0\0\0\1\0\0\0", 8));
  EXPECT_EQ(Flatten(*t.dataFiov()), std::string("\0\0\0\0\1\0\0\0", 8));
}

TEST(TableBuilder, BlocksAreCutAtTheSizeWithTenEntries) {
  // Nine entries of 2000 bytes stay in one block; the tenth cuts it.
  LDBTableBuilder big(8192);
  // Five such entries already exceed 8192 bytes, so this shows that size alone does not cut a
  // block before it has ten entries.
  std::string v(2000, 'v');
  char k[32];
  for (int i = 0; i < 12; i++) {
    snprintf(k, sizeof k, "k%02d", i);
    big.Add(k, v);
  }
  big.Finish();
  std::vector<uint32_t> restarts;
  std::vector<Entry> idx = ReadBlock(Flatten(*big.idxFiov()), &restarts);
  ASSERT_EQ(idx.size(), 2u);
  BlockHandle h0, h1;
  ASSERT_TRUE(h0.DecodeFrom(idx[0].value));
  ASSERT_TRUE(h1.DecodeFrom(idx[1].value));
  EXPECT_EQ(h0.offset(), 0u);
  EXPECT_EQ(h1.offset(), h0.size());
  std::string data = Flatten(*big.dataFiov());
  EXPECT_EQ(ReadBlock(data.substr(0, h0.size()), &restarts).size(), 10u);
  EXPECT_EQ(ReadBlock(data.substr(h1.offset(), h1.size()), &restarts).size(), 2u);
  // Eight more bytes follow the two indexed blocks, as many as an empty table's data holds.
  EXPECT_EQ(data.size(), h0.size() + h1.size() + 8);
  EXPECT_EQ(idx[0].key, "k09");  // '0' + 1 is not below '1': no shorter separator
  EXPECT_EQ(idx[1].key, "l");    // short successor of k11
  // Seven bytes are too few for a handle, and decoding reports it.
  EXPECT_FALSE(h0.DecodeFrom(StringRef("1234567", 7)));

  // Small entries: each block is cut as soon as its estimate reaches 8192.
  LDBTableBuilder small(8192);
  std::string sv(100, 's');
  for (int i = 0; i < 1000; i++) {
    snprintf(k, sizeof k, "%08d", i);
    small.Add(k, sv);
  }
  small.Finish();
  idx = ReadBlock(Flatten(*small.idxFiov()), &restarts);
  data = Flatten(*small.dataFiov());
  // The last block is left out because Finish closes it at whatever size it has reached.
  for (size_t i = 0; i + 1 < idx.size(); i++) {
    BlockHandle h;
    ASSERT_TRUE(h.DecodeFrom(idx[i].value));
    EXPECT_GE(h.size(), 8192u);
    // One entry adds at most 3 + 8 + 100 bytes, plus 4 for a restart, so the overshoot stays below
    // 120.
    EXPECT_LT(h.size(), 8192u + 120);
  }
}

TEST(TableWriter, TwoRegionsBackToBack) {
  LDBTableBuilder t(8192);
  t.Add("a", "x");
  uint32_t total = t.Finish();
  LDBTableWriter w;
  FidMsg fid;
  BlockHandle idx;
  // The regions start at file offset 12, and idx receives the place of the index block.
  w.Init(&t, &fid, 12, &idx);
  SpillWriteRegion r;
  w.GetNextWriteRegion(&r);
  EXPECT_STREQ(w.GetState(), "StateGetIndexBlock");
  EXPECT_EQ(r.offset, 12u);
  EXPECT_EQ(r.len, t.GetLDBIndexLength());
  EXPECT_TRUE(r.markCompressFailed);
  EXPECT_FALSE(r.writeDone);
  EXPECT_EQ(idx.offset(), 12u);
  EXPECT_EQ(idx.size(), r.len);
  uint32_t first = r.len;
  // The data follows directly after the index, and writeDone is set with this last region.
  w.GetNextWriteRegion(&r);
  EXPECT_STREQ(w.GetState(), "StateGetDataBlock");
  EXPECT_EQ(r.offset, 12u + first);
  EXPECT_EQ(first + r.len, total);
  EXPECT_TRUE(r.writeDone);
  EXPECT_TRUE(r.markCompressFailed);
}

}  // namespace
}  // namespace velk::fs
