/*
 * Drives the spill writer from a finished spill to file regions and checks their offsets, lengths
 * and flags, then writes whole files and has a separate Python reader confirm them. A test fills a
 * spill, calls Init to fix the layout, usually sets the fid, and then draws regions until one says
 * writeDone. The family data is written first, then the header, the key index and the map entry.
 * Smaller tests cover the header bytes, the sizing of the bloom filter and its hash, which the
 * reader must compute identically.
 */
#include "table/spill/spill_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "table/coding.h"
#include "table/spill/spill_file_sink.h"
#include "table/table_testutil.h"
#include "testutil/protoc.h"

namespace velk::fs {
namespace {

using testing::CellStream;
using testing::Hex;
using testing::TestSchema;

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

// Every region of a writer, until the last.
std::vector<SpillWriteRegion> AllRegions(SpillWriter* w) {
  std::vector<SpillWriteRegion> out;
  for (;;) {
    SpillWriteRegion r;
    EXPECT_EQ(w->GetNextWriteRegion(&r), 0);
    out.push_back(r);
    // The last region, the one with writeDone, is part of the result. The limit ends the loop at
    // 101 regions if a writer never reports that it is done.
    if (r.writeDone || out.size() > 100) return out;
  }
}

TEST(SpillHeaderTest, BytesOfTheExample) {
  SpillHeader h;
  h.keyIndexLength = 5000;
  h.spillIndex = 0;
  h.smeSize = 300;
  char b[12];
  // Words are little-endian: 5000 is 0x1388 and becomes 88 13 00 00. The last word has the spill
  // index in its low byte and the entry size above it, so 300 (0x012c) becomes 00 2c 01 00.
  h.Encode(b);
  EXPECT_EQ(Hex(std::string(b, 12)),
            "5350494c"
            "88130000"
            "002c0100");
}

TEST(SpillBloom, SizingAndProbes) {
  // An unsorted spill always gets 1000 bytes, and its 8000 bits are divided among the keys: 3 keys
  // give 2666, 8001 give 0, and no keys count as one. A sorted one gets 7 bits per key, kept
  // between 1000 and 524288 bytes: 10000 keys need 70000 bits, or 8750 bytes. The probes stay
  // between 1 and 30.
  struct Case {
    uint64_t keys;
    bool sorted;
    uint32_t bpk, len;
    int k;
  } cases[] = {{0, false, 8000, 1000, 30},    {1, false, 8000, 1000, 30},
               {3, false, 2666, 1000, 30},    {8000, false, 1, 1000, 1},
               {8001, false, 0, 1000, 1},     {100, false, 80, 1000, 30},
               {1000, true, 7, 1000, 4},      {10000, true, 7, 8750, 4},
               {1000000, true, 7, 524288, 4}, {10, true, 7, 1000, 4}};
  for (const Case& c : cases) {
    uint32_t bpk, len;
    SpillWriter::BloomSizing(c.keys, c.sorted, &bpk, &len);
    EXPECT_EQ(bpk, c.bpk) << c.keys;
    EXPECT_EQ(len, c.len) << c.keys;
    EXPECT_EQ(BloomFilter::ProbesFor(bpk), c.k) << c.keys;
  }
  // bpk * 0.69 truncated for every bpk below the cap of 30 probes.
  for (uint32_t bpk = 0; bpk <= 44; bpk++) {
    int want = static_cast<int>(bpk * 69 / 100);
    if (want < 1) want = 1;
    EXPECT_EQ(BloomFilter::ProbesFor(bpk), want) << bpk;
  }
}

// MurmurHash64A of inputs of every tail length, against the Python reader's
// implementation of the public algorithm.
TEST(SpillBloom, MurmurHashMatchesTheReader) {
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py ? py : "python3") + " -c \"import sys; sys.path.insert(0, '" +
                    testutil::SourceDir() +
                    "/tests/table'); import spill_reader as r; "
                    "[print(r.murmur64a(bytes((i * 37 + 11) % 256 for i in range(n)), s)) "
                    "for s in (0, 0xdeadf00d) for n in range(40)]\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string data;
  // The same formula as in the Python command, so both sides hash the same bytes. The hash works
  // in blocks of 8, and lengths 0 to 39 meet each tail length of 0 to 7 five times.
  for (int n = 0; n < 40; n++) data.push_back(static_cast<char>((n * 37 + 11) % 256));
  for (uint64_t seed : {0ULL, 0xdeadf00dULL}) {
    for (size_t n = 0; n < 40; n++) {
      unsigned long long want = 0;
      // Results are matched by position alone, so these loops must nest as in the command: seed
      // outside, length inside.
      ASSERT_EQ(fscanf(p, "%llu", &want), 1);
      EXPECT_EQ(MurmurHash64A(data.data(), n, seed), want) << n << " " << seed;
    }
  }
  // A failing interpreter or import shows up as a nonzero status here.
  EXPECT_EQ(pclose(p), 0);
}

class SpillWriterTest : public ::testing::Test {
 protected:
  // The ids are kept in the fixture because the spill is given a pointer to them, which would
  // dangle if it pointed at the parameter. A second call replaces them, so a test makes one spill.
  std::unique_ptr<Spill> MakeSpill(std::vector<int> ids, bool v2 = true) {
    ids_ = ids;
    return std::make_unique<Spill>(ids_.data(), static_cast<int>(ids_.size()), &schema_, v2);
  }
  TestSchema schema_;
  std::vector<int> ids_;
  FamilyInfoBuilder info_;
};

TEST_F(SpillWriterTest, AllInlineSpillHasNoFamilyRegion) {
  schema_.Add(1, false);
  auto spill = MakeSpill({1});
  for (const char* k : {"a", "b", "c"}) {
    spill->StartRow(k);
    // 20 bytes are within the inline limit of 32, so the values live in the key entries and the
    // family stream stays empty.
    spill->AddData(1, CellStream(20, 'v'));
    spill->FinishRow(nullptr);
  }
  info_.infos = {{1, {5, 9}}};
  SpillWriter w;
  bool createNew = false;
  w.Init(spill.get(), true, nullptr, 0, nullptr, 0, 0, &info_, false, false, false, &createNew);
  EXPECT_TRUE(createNew);
  // Family data starts at 512 KiB when the index part fits below it, even if there is no family
  // data to write.
  EXPECT_EQ(w.cfStart(), 524288u);
  EXPECT_EQ(w.bloom().bitsPerKey(), 2666u);
  EXPECT_EQ(w.bloom().k(), 30);
  FidMsg fid = Fid(7, 8, 9);
  w.UpdateSpillFid(&fid);
  std::vector<SpillWriteRegion> rs = AllRegions(&w);
  // Flush step, header, index block, data blocks, closing step, entry, bloom step, done.
  ASSERT_EQ(rs.size(), 8u);
  // Regions of length 0 carry no bytes and exist for their flags or as steps between writes. The
  // flush comes ahead of the header, and a second one follows the map entry.
  EXPECT_EQ(rs[0].len, 0u);
  EXPECT_TRUE(rs[0].needFlush);
  EXPECT_EQ(rs[1].offset, 0u);
  EXPECT_EQ(rs[1].len, 12u);
  EXPECT_EQ(rs[2].offset, 12u);
  EXPECT_EQ(rs[3].offset, 12u + rs[2].len);
  EXPECT_EQ(rs[4].len, 0u);
  EXPECT_EQ(rs[5].offset, 12u + w.keyIndexSize());
  // The map entry follows the key index directly, and its length is the size that the header
  // states.
  EXPECT_EQ(rs[5].len, w.GetSpillHeaderSmeSize());
  EXPECT_EQ(rs[6].len, 0u);
  EXPECT_TRUE(rs[6].needFlush);
  EXPECT_TRUE(rs[7].writeDone);
  for (size_t i = 0; i + 1 < rs.size(); i++) {
    EXPECT_FALSE(rs[i].writeDone) << i;
    EXPECT_FALSE(rs[i].canCompress) << i;
    // A region with bytes that is not to be compressed is marked as if compression had failed.
    if (rs[i].len > 0) {
      EXPECT_TRUE(rs[i].markCompressFailed) << i;
    }
  }
  const SpillMapEntry* e = w.GetSpillMapEntry();
  ASSERT_EQ(e->families_size(), 1);
  EXPECT_EQ(e->families(0).id(), 1);
  EXPECT_FALSE(e->families(0).has_offset());
  EXPECT_FALSE(e->families(0).has_length());
  EXPECT_EQ(e->families(0).timerange().mints(), 5);
  EXPECT_EQ(e->fid().cid(), 7u);
  EXPECT_EQ(e->usage().numrows(), 3);
  // An unsorted spill carries its bloom filter in the map entry itself, so there is no extension
  // entry.
  EXPECT_EQ(e->bloom().size(), 1000u);
  EXPECT_EQ(w.GetSpillMapEntryExtn(), nullptr);
  w.FreeMem();
}

TEST_F(SpillWriterTest, CompressedFamilyIsAlignedAndPadded) {
  schema_.Add(1, false);
  schema_.Add(2, false, 2);  // lz4
  auto spill = MakeSpill({1, 2});
  // 100 rows of 1000 bytes in family 1, 50 rows of 300 bytes in family 2.
  for (int i = 0; i < 100; i++) {
    char k[32];
    snprintf(k, sizeof k, "r%03d", i);
    spill->StartRow(k);
    spill->AddData(1, CellStream(1000, 'a'));
    // Only even rows have a value in family 2, which makes 50 * 300 = 15000 bytes for its stream.
    if (i % 2 == 0) spill->AddData(2, CellStream(300, 'b'));
    spill->FinishRow(nullptr);
  }
  // One family has cells without versions: no range at all.
  info_.infos = {{2, {1, 2}}, {1, {INT64_MAX, INT64_MIN}}};
  SpillWriter w;
  bool createNew;
  w.Init(spill.get(), true, nullptr, 0, nullptr, 0, 0, &info_, false, false, false, &createNew);
  FidMsg fid = Fid(1, 2, 3);
  w.UpdateSpillFid(&fid);
  SpillWriteRegion r1, r2;
  ASSERT_EQ(w.GetNextWriteRegion(&r1), 0);
  ASSERT_EQ(w.GetNextWriteRegion(&r2), 0);
  EXPECT_EQ(r1.offset, 524288u);
  EXPECT_EQ(r1.len, 100000u);
  EXPECT_EQ(r1.padLen, 0u);
  EXPECT_TRUE(r1.markCompressFailed);
  EXPECT_EQ(r2.offset, 655360u);  // next 64 KiB boundary after 624288
  EXPECT_EQ(r2.len, 15000u);
  // A compressed region starts and ends on 64 KiB boundaries. It ends at 655360 + 15000 = 670360,
  // so the padding is 50536 bytes, up to 720896. The uncompressed region before it needs none.
  EXPECT_EQ((r2.offset + r2.len + r2.padLen) % 65536, 0u);
  EXPECT_TRUE(r2.canCompress);
  EXPECT_EQ(r2.compressorType, 2);
  EXPECT_FALSE(r2.markCompressFailed);
  const SpillMapEntry* e = w.GetSpillMapEntry();
  ASSERT_EQ(e->families_size(), 2);
  // Families appear in the order of the spill, not of the info list, which names family 2 first.
  // The inverted range of family 1 stands for no versions and is left out of the entry.
  EXPECT_FALSE(e->families(0).has_timerange());
  EXPECT_EQ(e->families(1).timerange().maxts(), 2);
}

TEST_F(SpillWriterTest, LargeKeyIndexMovesTheFamilyData) {
  schema_.Add(1, false);
  auto spill = MakeSpill({1});
  std::mt19937 rng(2);
  for (int i = 0; i < 3000; i++) {
    // The nine-digit prefix keeps the keys ascending. The random rest cannot be shared between
    // neighbours: 3000 * 191 = 573000 bytes, already over the 524288 that the index part normally
    // has.
    std::string key = std::to_string(100000000 + i);
    while (key.size() < 200) key.push_back(static_cast<char>(rng()));
    spill->StartRow(key);
    spill->AddData(1, CellStream(20, 'v'));
    spill->FinishRow(nullptr);
  }
  SpillWriter w;
  bool createNew;
  w.Init(spill.get(), true, nullptr, 0, nullptr, 0, 0, &info_, false, false, false, &createNew);
  uint64_t indexPart = 12 + w.keyIndexSize() + 2016;
  ASSERT_GT(indexPart, 524288u);
  // The family data moves up to the first 64 KiB boundary at or after the end of the index part.
  EXPECT_EQ(w.cfStart(), (indexPart + 65535) / 65536 * 65536);
}

TEST_F(SpillWriterTest, OversizedMapEntryFailsTheSpill) {
  std::vector<int> ids;
  for (int i = 0; i < 64; i++) {
    schema_.Add(1000000 + i, false);
    ids.push_back(1000000 + i);
    // Large ids and range ends take many bytes as varints. The values of 40 bytes below also miss
    // the inline limit, so each of the 64 families needs an offset and a length in the entry.
    info_.infos.push_back({1000000 + i, {INT64_MIN + 1, INT64_MAX - 1}});
  }
  auto spill = MakeSpill(ids);
  spill->StartRow("k");
  for (int id : ids) spill->AddData(id, CellStream(40, 'x'));
  spill->FinishRow(nullptr);
  SpillWriter w;
  bool createNew;
  w.Init(spill.get(), true, nullptr, 0, nullptr, 0, 0, &info_, false, false, false, &createNew);
  FidMsg fid = Fid(0xfffffff0, 0xfffffff1, 0xfffffff2);
  w.UpdateSpillFid(&fid);
  int err = 0;
  // The error comes from drawing a region, not from Init. Reaching writeDone leaves err at 0 and
  // fails the check below, and the count keeps the loop finite.
  for (int i = 0; i < 200 && err == 0; i++) {
    SpillWriteRegion r;
    err = w.GetNextWriteRegion(&r);
    if (r.writeDone) break;
  }
  EXPECT_EQ(err, E2BIG);
}

TEST_F(SpillWriterTest, AppendingToAnOldFile) {
  schema_.Add(1, false);
  auto spill = MakeSpill({1});
  spill->StartRow("a");
  spill->AddData(1, CellStream(5000, 'v'));
  spill->FinishRow(nullptr);
  FidMsg seg = Fid(5, 1, 1), old = Fid(5, 9, 9), otherSeg = Fid(6, 1, 1);
  struct Case {
    const FidMsg* seg;
    uint32_t spillId, keyEnd, cfEnd;
    bool append;
    uint32_t keyOff;
    uint64_t cfOff;
  } cases[] = {
      {&seg, 2, 3000, 600000, true, 12 + 8192, 655360}, {&seg, 2, 3000, 0, true, 12 + 8192, 524288},
      {&seg, 1, 3000, 600000, false, 12, 524288},       // spill 1 never appends
      {&otherSeg, 2, 3000, 600000, false, 12, 524288},  // another container
      {&seg, 2, 3000, 4194304, false, 12, 524288},      // family data would pass 4 MiB
      {&seg, 2, 520000, 600000, false, 12, 524288},     // index part would pass 512 KiB
  };
  for (const Case& c : cases) {
    SpillWriter w;
    // Starting from true shows that Init clears the flag when it appends.
    bool createNew = true;
    w.Init(spill.get(), true, c.seg, c.spillId, &old, c.keyEnd, c.cfEnd, &info_, false, true, false,
           &createNew);
    EXPECT_EQ(createNew, !c.append) << c.spillId << " " << c.keyEnd << " " << c.cfEnd;
    EXPECT_EQ(w.keyIndexOffset(), c.keyOff);
    EXPECT_EQ(w.cfStart(), c.cfOff);
    if (!c.append) continue;
    std::vector<SpillWriteRegion> rs = AllRegions(&w);
    // The 5000-byte value is too long to inline, so the family region comes first, then the flush
    // step and then the header.
    EXPECT_EQ(rs[0].offset, c.cfOff);
    EXPECT_EQ(rs[2].offset, c.keyOff - 12u);                    // the header
    EXPECT_EQ(w.GetSpillMapEntry()->fid().cid(), 0xffffffffu);  // localised: the segment's cid
    EXPECT_EQ(w.GetSpillMapEntry()->keyidxoffset(), c.keyOff);
  }
}

// Whole files through the local sink, read back by the independent reader.
struct FileCase {
  // One layout to write and read back. Compression applies to families 2 and 3 only, inMemory to
  // family 2 only, and maxValue bounds the cell streams at 13 + maxValue bytes, since 14 is the
  // shortest one.
  const char* name;
  bool v2;
  bool sorted;
  bool compressed;
  bool inMemory;
  int rows;
  int maxValue;
};

class SpillFileTest : public ::testing::TestWithParam<FileCase> {};

// Runs the Python reader and returns its output with stderr mixed in, so a failed check can print
// the reason. rc gets the raw pclose status, of which the tests use only zero or not zero.
std::string RunReader(const std::string& file, const std::string& entryFile,
                      const std::string& compressed, int* rc) {
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py ? py : "python3") + " '" + testutil::SourceDir() +
                    "/tests/table/spill_reader.py' '" + file + "' --entry '" + entryFile + "'";
  if (!compressed.empty()) cmd += " --compressed " + compressed;
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = pclose(p);
  return out;
}

TEST_P(SpillFileTest, IndependentReaderAcceptsEveryRow) {
  const FileCase& c = GetParam();
  TestSchema schema;
  schema.Add(1, false);
  schema.Add(2, c.inMemory, c.compressed ? 3 : -1);
  schema.Add(3, false, c.compressed ? 1 : -1);
  int ids[] = {1, 2, 3};
  Spill spill(ids, 3, &schema, c.v2);
  FamilyInfoBuilder info;
  info.infos = {{3, {10, 20}}, {1, {-5, 5}}, {2, {0, 0}}};
  // Seeding with the row count makes each case repeat the same data on every run.
  std::mt19937 rng(c.rows);
  std::string want;
  for (int i = 0; i < c.rows; i++) {
    // Keys ascend through their 9-digit prefix; random bytes follow.
    std::string k = std::to_string(100000000 + i);
    for (size_t n = rng() % 20; n > 0; n--) k.push_back(static_cast<char>(rng()));
    spill.StartRow(k);
    std::string line = Hex(k);
    for (int id : ids) {
      // A family is skipped one time in four, so about one row in 64 gets no value. The spill
      // drops such a row, and the test below leaves it out of the expected lines because the line
      // has no space in it.
      if (rng() % 4 == 0) continue;
      std::string v = CellStream(14 + rng() % c.maxValue, static_cast<char>('a' + id));
      spill.AddData(id, v);
      line += " " + std::to_string(id) + ":" + Hex(v);
    }
    spill.FinishRow(nullptr);
    if (line.find(' ') != std::string::npos) want += line + "\n";
  }

  SpillWriter w;
  bool createNew;
  w.Init(&spill, true, nullptr, 0, nullptr, 0, 0, &info, false, false, c.sorted, &createNew);
  // mkstemp writes the chosen name into this array, so it has to be writable.
  char path[] = "/tmp/velk-spill-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FidMsg fid = Fid(11, 12, 13);
  w.UpdateSpillFid(&fid);
  LocalSpillFileSink sink(fd);
  ASSERT_EQ(WriteSpillFile(&w, &sink), 0);
  close(fd);

  // The import request's entry, with its smeSize as the bulk loader sets it.
  SpillMapEntry full = *w.GetSpillMapEntry();
  full.set_smesize(w.GetSpillHeaderSmeSize());
  // The braces on the next line close the stream, and so flush it, before the reader opens the
  // file.
  std::string entryPath = std::string(path) + ".entry";
  { std::ofstream(entryPath, std::ios::binary) << full.SerializeAsString(); }
  // Compared with the keys of the spill and not with c.rows, because rows without values are not
  // stored.
  EXPECT_EQ(full.usage().numrows(), static_cast<int64_t>(spill.NumKeys()));
  EXPECT_GT(full.usage().numlogicalblocks(), 0);

  int rc = 0;
  std::string out = RunReader(path, entryPath, c.compressed ? "2,3" : "", &rc);
  ASSERT_EQ(rc, 0) << out;
  // The reader prints the rows first and then a line about the entry, which is cut off here.
  std::string rows = out.substr(0, out.rfind("entry "));
  EXPECT_EQ(rows, want);

  // protoc reads the in-file entry as a SpillMapEntry of the stated size.
  std::ifstream f(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  uint32_t klen = DecodeFixed32(file.data() + 4);
  // The entry size is the 16 bits above the spill index byte. The entry starts after the 12 header
  // bytes and the key index.
  uint32_t sme = (DecodeFixed32(file.data() + 8) >> 8) & 0xffff;
  bool ok = false;
  std::string text = testutil::ProtocDecode("velk.fs.SpillMapEntry", "dbserver.proto",
                                            file.substr(12 + klen, sme), &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("keyIdxOffset: 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find(c.sorted ? "cid: 4294967295" : "cid: 11"), std::string::npos) << text;
  // Usage is filled in the writer's own entry, as checked above, but is left out of the copy in
  // the file.
  EXPECT_EQ(text.find("usage"), std::string::npos) << text;
  // A sorted file keeps its bloom filter in the file, directly after the map entry.
  if (c.sorted) {
    EXPECT_NE(text.find("bloomOffset: " + std::to_string(12 + klen + sme)), std::string::npos)
        << text;
  }

  // The reader is not easily pleased: a wrong restart count or lost bloom bits fail it.
  if (c.rows > 0) {
    std::string bad = file;
    // The index block starts at 12 and its last four bytes are the restart count, so flipping one
    // bit there changes the count and nothing else.
    bad[12 + w.GetSpillMapEntry()->ldbidxlength() - 4] ^= 2;
    std::ofstream(path, std::ios::binary) << bad;
    // The comma expression runs the reader first and then compares the rc it has just set.
    EXPECT_NE((RunReader(path, entryPath, c.compressed ? "2,3" : "", &rc), rc), 0);
    // The good file goes back first, so that the next failure can come only from the bloom filter.
    std::ofstream(path, std::ios::binary) << file;
    if (!c.sorted) {
      SpillMapEntry noBloom = full;
      // With no bit set, the filter denies every key that the file holds. Sorted files are left
      // out because their filter is not in the entry.
      noBloom.set_bloom(std::string(1000, '\0'));
      std::ofstream(entryPath, std::ios::binary) << noBloom.SerializeAsString();
      EXPECT_NE((RunReader(path, entryPath, c.compressed ? "2,3" : "", &rc), rc), 0);
    }
  }
  unlink(path);
  unlink(entryPath.c_str());
  w.FreeMem();
}

// The cases vary format, compression, in-memory placement and size. With 12000 rows the sorted
// filter grows to about 10000 bytes, well over its minimum of 1000, and the last case writes a
// file without rows.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SpillFileTest,
    ::testing::Values(FileCase{"small", true, false, false, false, 3, 10},
                      FileCase{"manyBlocks", true, false, false, true, 3000, 200},
                      FileCase{"compressed", true, false, true, false, 500, 3000},
                      FileCase{"format0", false, false, false, true, 800, 100},
                      FileCase{"sortedBucket", true, true, false, false, 12000, 60},
                      FileCase{"sortedCompressed", true, true, true, true, 2000, 500},
                      FileCase{"empty", true, false, false, false, 0, 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::fs
