/*
 * Checks the byte encoders, the vector-backed writer and the scatter-gather reader against
 * independent references. Varints are compared with Protocol Buffers' own output, the writer's
 * buffers are joined into one string and compared with the expected bytes, and the handler's reads
 * and writes are mirrored on a flat string. The encoders append to a plain string and to the
 * writer alike, so one test can cover an encoder and a buffer boundary together.
 */
#include "table/coding.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "table/fixed_iov_writer.h"
#include "table/iov_handler.h"

namespace velk::fs {
namespace {

std::string Flatten(const FixedIOVWriter& w) {
  std::string s;
  for (int i = 0; i < w.NVecsUsed(); i++) {
    s.append(static_cast<const char*>(w.vecs()[i].iov_base), w.vecs()[i].iov_len);
  }
  return s;
}

std::string ProtobufVarint(uint32_t v) {
  std::string s;
  {
    // The inner scope matters: the coded stream's destructor gives unused space back, which trims
    // the string, and that must happen before s is returned.
    google::protobuf::io::StringOutputStream out(&s);
    google::protobuf::io::CodedOutputStream cos(&out);
    cos.WriteVarint32(v);
  }
  return s;
}

TEST(Coding, VarintsMatchProtobufAndReadBack) {
  // The pairs sit on either side of the 7-bit group limits, where the encoding grows by one byte:
  // 127 takes one byte and 128 two.
  std::vector<uint32_t> values = {0,     1,        127,      128,       300,        16383,
                                  16384, 0x1fffff, 0x200000, 0xfffffff, 0x10000000, 0xffffffff};
  std::mt19937 rng(1);
  // Shifting by 0 to 31 bits spreads the samples over the encoded lengths; unshifted values would
  // nearly all take five bytes.
  for (int i = 0; i < 2000; i++) values.push_back(rng() >> (rng() % 32));
  for (uint32_t v : values) {
    char buf[8];
    char* end = EncodeVarint32(buf, v);
    std::string ours(buf, static_cast<size_t>(end - buf));
    ASSERT_EQ(ours, ProtobufVarint(v)) << v;
    uint32_t back = 0;
    ASSERT_EQ(GetVarint32Ptr(buf, &back), end);
    ASSERT_EQ(back, v);
    ASSERT_EQ(GetVarint32Ptr(buf, end, &back), end);
    // With the limit one byte short the bounded form must fail; for a one-byte value that is an
    // empty range.
    ASSERT_EQ(GetVarint32Ptr(buf, end - 1, &back), nullptr);
  }
  // 300 is 2 * 128 + 44: the low group 0x2c with the continuation bit gives 0xac, then 0x02.
  EXPECT_EQ(ProtobufVarint(300), std::string("\xac\x02"));
  EXPECT_EQ(ProtobufVarint(0xffffffff), std::string("\xff\xff\xff\xff\x0f"));
  // The fifth byte still has its continuation bit set, too long for 32 bits.
  const char bad[] = "\xff\xff\xff\xff\xff\x01";
  uint32_t v;
  EXPECT_EQ(GetVarint32Ptr(bad, &v), nullptr);
}

TEST(Coding, FixedWidthIsLittleEndian) {
  std::string s;
  PutFixed32(&s, 0x01020304);
  EXPECT_EQ(s, std::string("\x04\x03\x02\x01"));
  EXPECT_EQ(DecodeFixed32(s.data()), 0x01020304u);
  char b[2];
  EncodeFixed16(b, 0xa1b2);
  EXPECT_EQ(std::string(b, 2), std::string("\xb2\xa1"));
}

TEST(FixedIOVWriterTest, FillsBuffersInOrderAndStraddlesBoundaries) {
  FixedIOVWriter w;
  w.Init(8192);
  EXPECT_EQ(w.CurrentOffset(), 0u);
  EXPECT_EQ(w.NVecsUsed(), 0);
  std::string a(8190, 'a');
  w.CopyIn(a.data(), a.size());
  PutFixed32(&w, 0x01020304);  // 2 bytes in each buffer
  ASSERT_EQ(w.NVecsUsed(), 2);
  EXPECT_EQ(w.vecs()[0].iov_len, 8192u);
  EXPECT_EQ(w.vecs()[1].iov_len, 2u);
  EXPECT_EQ(w.CurrentOffset(), 8194u);
  EXPECT_EQ(Flatten(w), a + std::string("\x04\x03\x02\x01"));
  PutVarint32(&w, 300);
  PutFixed16(&w, 0x0102);
  EXPECT_EQ(Flatten(w).substr(8194), std::string("\xac\x02\x02\x01"));
}

TEST(FixedIOVWriterTest, EntryArrayMovesToTheHeapAndDoubles) {
  FixedIOVWriter w;
  w.Init(16);
  std::string all;
  // 1123 bytes fill 70 buffers of 16 and put 3 bytes in a 71st.
  for (int i = 0; i < 16 * 70 + 3; i++) {
    char c = static_cast<char>(i * 7);
    w.CopyIn(&c, 1);
    all.push_back(c);
  }
  EXPECT_EQ(w.NVecsUsed(), 71);
  EXPECT_EQ(w.CurrentOffset(), all.size());
  EXPECT_EQ(Flatten(w), all);
  w.ReleaseMem();  // ASan checks that the buffers and the heap array are freed
  EXPECT_EQ(w.NVecsUsed(), 0);
  w.Init(16);
  w.CopyIn("x", 1);
  EXPECT_EQ(Flatten(w), "x");
}

TEST(IOVHandlerTest, SeekCopyAndMapOverTwoEntries) {
  std::string e0(100, '\0'), e1(50, '\0');
  // Every byte holds its own logical offset, so a misplaced copy shows up as a wrong value.
  for (int i = 0; i < 100; i++) e0[i] = static_cast<char>(i);
  for (int i = 0; i < 50; i++) e1[i] = static_cast<char>(100 + i);
  iovec iov[3] = {{e0.data(), 100}, {nullptr, 0}, {e1.data(), 50}};
  IOVHandler h;
  h.Init(iov, 3, 150);
  h.SeekToOffset(100);
  EXPECT_EQ(h.curIdx(), 2);  // the empty entry is passed over
  EXPECT_EQ(h.curoffInIov(), 0);

  char out[30];
  // The explicit offset 90 overrides the cursor at 100; ten bytes come from e0 and twenty from e1.
  h.CopyOut(out, 30, 90);
  for (int i = 0; i < 30; i++) EXPECT_EQ(out[i], static_cast<char>(90 + i));
  EXPECT_EQ(h.curOff(), 120);

  iovec m[2];
  int n = -1;
  // One slot cannot hold a range that spans two entries, yet the slot that fits is still filled.
  EXPECT_EQ(h.Map(90, 30, m, 1, &n), 7);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(m[0].iov_base, e0.data() + 90);
  EXPECT_EQ(m[0].iov_len, 10u);
  EXPECT_EQ(h.Map(90, 30, m, 2, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(m[1].iov_base, e1.data());
  EXPECT_EQ(m[1].iov_len, 20u);
  EXPECT_EQ(h.Map(5, 0, m, 2, &n), 0);
  EXPECT_EQ(n, 0);

  h.CopyIn("XYZ", 3, 99);
  EXPECT_EQ(e0[99], 'X');
  EXPECT_EQ(e1[0], 'Y');
  EXPECT_EQ(e1[1], 'Z');
}

// Random reads and writes against a flat copy of the same bytes.
TEST(IOVHandlerTest, MatchesAFlatBuffer) {
  std::mt19937 rng(4);
  std::vector<std::string> parts;
  std::vector<iovec> iov;
  std::string flat;
  for (int i = 0; i < 20; i++) {
    parts.emplace_back(rng() % 40, '\0');
    for (char& c : parts.back()) c = static_cast<char>(rng());
    flat += parts.back();
  }
  // Pointers are taken once parts has stopped growing, since a reallocation could move the short
  // strings' inline bytes.
  for (auto& p : parts) iov.push_back({p.data(), p.size()});
  IOVHandler h;
  h.Init(iov.data(), static_cast<int>(iov.size()), static_cast<int>(flat.size()));
  for (int i = 0; i < 3000; i++) {
    int off = static_cast<int>(rng() % flat.size());
    // The length runs from 0 up to the end of the data, both included.
    int len = static_cast<int>(rng() % (flat.size() - off + 1));
    if (rng() % 2 == 0) {
      std::string got(len, '\0');
      h.CopyOut(got.data(), len, off);
      ASSERT_EQ(got, flat.substr(off, len));
    } else {
      std::string put(len, '\0');
      for (char& c : put) c = static_cast<char>(rng());
      h.CopyIn(put.data(), len, off);
      flat.replace(off, len, put);
    }
  }
  std::string joined;
  for (auto& p : parts) joined += p;
  EXPECT_EQ(joined, flat);
}

}  // namespace
}  // namespace velk::fs
