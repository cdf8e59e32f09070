// Put buffers without a server: the flush rule, the XOR-32 row checksum against
// a byte-by-byte reference (vectors, any page split, any lane), the pool and
// its references, and pages that grow when the announced sizes fall short.
#include "table/put_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client_init.h"
#include "client/page_pool.h"
#include "table/cell_row_source.h"

namespace velk::fs {
namespace {

// Byte b at position p (from the range's first byte, which sits in lane
// `lane`) adds b << 8 * ((lane + p) mod 4).
uint32_t ReferenceCrc(const uint8_t* b, size_t len, int lane = 0) {
  uint32_t crc = 0;
  for (size_t i = 0; i < len; i++) crc ^= static_cast<uint32_t>(b[i]) << (8 * ((lane + i) % 4));
  return crc;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A row record for AddRow, which copies it.
RowInfo* Row(const std::string& key, uint8_t type = 0) {
  thread_local RowInfo r;
  r.key = key;
  r.type = type;
  return &r;
}

// A fresh buffer from the pool, handed back by the destructor.
struct PoolBuffer {
  DbClntPutBuffer* pb = DbClntPutBuffer::AllocatePutBuffer();
  PoolBuffer() { pb->AddRef(); }
  ~PoolBuffer() { pb->Free(); }
};

TEST(PutBuffer, FlushRuleWithTheDefaultTarget) {
  ASSERT_EQ(TARGET_PUTBUFFER_SIZE, 131072);
  struct Case {
    std::vector<size_t> held;  // rows already in the buffer
    size_t needed;
    bool flush;
  } cases[] = {
      {{100000}, 40000, true},      // would pass the target
      {{100000}, 31072, false},     // reaches it exactly
      {{}, 131072, false},          // one row of exactly the target
      {{}, 200000, false},          // an oversized row joins an empty buffer
      {{1000}, 200000, false},      // ... or a buffer of small rows
      {{200000}, 200000, true},     // a second oversized row starts a new buffer
      {{200000}, 10, true},         // and no small row joins past the target
      {{}, size_t{1} << 33, true},  // more than 1048575 pages of 8 KiB
      {{}, (size_t{1} << 33) - 8192, false},
  };
  for (const Case& c : cases) {
    PoolBuffer b;
    int i = 0;
    for (size_t s : c.held) b.pb->AddRow(Row("k" + std::to_string(i++)), s);
    EXPECT_EQ(b.pb->shouldFlush(c.needed), c.flush)
        << "held " << (c.held.empty() ? 0 : c.held[0]) << " needed " << c.needed;
  }
}

TEST(PutBuffer, AddRowCountsAnnouncedBytesAndIgnoresEmptyRows) {
  PoolBuffer b;
  RowInfo* zero = Row("z");
  b.pb->AddRow(zero, 0);
  b.pb->AddRow(nullptr, 10);
  EXPECT_EQ(b.pb->totalRows(), 0);
  EXPECT_EQ(b.pb->bytesUsed(), 0u);
  b.pb->AddRow(Row("a"), 200000);
  EXPECT_TRUE(b.pb->hasLargeRow());
  b.pb->AddRow(Row("b"), 5);
  EXPECT_EQ(b.pb->totalRows(), 2);
  EXPECT_EQ(b.pb->bytesUsed(), 200005u);
}

TEST(PutBufferChecksum, Vectors) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(XorCrc32::ComputeUnalign(five, 0, 5), 0x04030204u);
  const uint8_t shifted[] = {0, 1, 2, 3, 4};
  EXPECT_EQ(XorCrc32::ComputeUnalign(shifted, 1, 4), 0x03020104u);
  EXPECT_EQ(XorCrc32::ComputeUnalign(five, 2, 0), 0u);
  iovec one{const_cast<uint8_t*>(five), 5};
  EXPECT_EQ(ComputeCRC(0, 0, 0, 5, &one, 1), 0x04030204u);
  EXPECT_EQ(ComputeCRC(0, 3, 0, 3, &one, 1), 0u);
}

TEST(PutBufferChecksum, MatchesTheReferenceAtEveryLaneAndLength) {
  const auto bytes = RandomBytes(300, 1);
  for (int off = 0; off < 8; off++) {
    for (int len = 0; len + off <= 300; len += 7) {
      ASSERT_EQ(XorCrc32::ComputeUnalign(bytes.data(), off, len),
                ReferenceCrc(bytes.data() + off, static_cast<size_t>(len), off % 4))
          << off << " " << len;
    }
  }
}

TEST(PutBufferChecksum, IsTheSameHoweverTheRowIsCutIntoPages) {
  const auto bytes = RandomBytes(97, 2);
  const uint32_t whole = ReferenceCrc(bytes.data(), bytes.size());
  // Two pages cut at every byte; the row starting inside the first page.
  for (size_t lead = 0; lead < 5; lead++) {
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
      std::vector<uint8_t> p0(lead, 0xEE), p1;
      p0.insert(p0.end(), bytes.begin(), bytes.begin() + static_cast<long>(cut));
      p1.assign(bytes.begin() + static_cast<long>(cut), bytes.end());
      p1.push_back(0xEE);  // a byte behind the row
      iovec pages[2] = {{p0.data(), p0.size()}, {p1.data(), p1.size()}};
      ASSERT_EQ(ComputeCRC(0, lead, 1, p1.size() - 1, pages, 2), whole) << lead << " " << cut;
    }
  }
  // Many pages of random sizes, some empty.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; trial++) {
    std::vector<std::vector<uint8_t>> parts;
    size_t at = 0;
    while (at < bytes.size()) {
      size_t n = std::min<size_t>(rng() % 9, bytes.size() - at);
      parts.emplace_back(bytes.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(at + n));
      at += n;
    }
    std::vector<iovec> iovs;
    for (auto& p : parts) iovs.push_back({p.data(), p.size()});
    const int last = static_cast<int>(iovs.size()) - 1;
    ASSERT_EQ(ComputeCRC(0, 0, last, iovs[static_cast<size_t>(last)].iov_len, iovs.data(),
                         static_cast<int>(iovs.size())),
              whole);
  }
}

TEST(PutBufferPool, ReferencesDecideWhenABufferReturnsToThePool) {
  DbClntPutBuffer* pb = DbClntPutBuffer::AllocatePutBuffer();
  EXPECT_FALSE(pb->isFree());
  pb->AddRef();
  pb->AddRef();
  pb->AddRow(Row("a"), 10);
  pb->Free();
  EXPECT_FALSE(pb->isFree());
  EXPECT_EQ(pb->pbRef(), 1);
  pb->Free();
  EXPECT_TRUE(pb->isFree());
  // The pool hands the most recently freed buffer out again, empty.
  DbClntPutBuffer* again = DbClntPutBuffer::AllocatePutBuffer();
  EXPECT_EQ(again, pb);
  EXPECT_FALSE(again->isFree());
  EXPECT_EQ(again->pageSize(), 8192);
  EXPECT_EQ(again->totalRows(), 0);
  EXPECT_EQ(again->bytesUsed(), 0u);
  EXPECT_EQ(again->numPages(), 0);
  EXPECT_TRUE(again->tablet().startKey().empty());
  again->AddRef();
  again->Free();
}

TEST(PutBufferPages, BytesBeyondTheAnnouncedSizeGrowThePages) {
  PoolBuffer b;
  const auto bytes = RandomBytes(20000, 4);
  // No page announced: every byte lands in pages added on demand.
  ASSERT_TRUE(b.pb->AddBytes(reinterpret_cast<const char*>(bytes.data()), 5000));
  ASSERT_TRUE(b.pb->AddBytes(reinterpret_cast<const char*>(bytes.data()) + 5000, 15000));
  EXPECT_EQ(b.pb->bytesCopied(), 20000u);
  ASSERT_EQ(b.pb->numPages(), 3);
  std::string got;
  for (int i = 0; i < 3; i++) {
    const iovec& p = b.pb->pages()[i];
    got.append(static_cast<const char*>(p.iov_base),
               std::min<size_t>(p.iov_len, 20000 - got.size()));
  }
  EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
  b.pb->FreeIovs(0);
  EXPECT_EQ(b.pb->numPages(), 0);
}

}  // namespace
}  // namespace velk::fs
