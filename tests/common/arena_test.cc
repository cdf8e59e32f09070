/*
 * Pins down the byte accounting of the arena, and how string references compare, test ranges and
 * copy their bytes with or without an arena. The arena cases predict exact pointers and
 * MemoryUsage() from blocks of 4096 bytes, so each expectation depends on the calls made before it
 * in the same case. Each of these cases builds its own Arena and starts at zero usage. The debug
 * counters are shared by the whole process, so that case measures differences from values read
 * beforehand.
 */
#include "common/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/string_ref.h"

namespace velk::fs {
namespace {

bool Aligned8(const char* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

TEST(Arena, LargeRequestThatDoesNotFitGetsItsOwnBlock) {
  Arena a;
  EXPECT_NE(a.Allocate(1025), nullptr);  // no current block yet: a block of its own
  EXPECT_EQ(a.MemoryUsage(), 1025u);
  // A request of 1000 opens a regular block, which becomes the current one. Usage counts whole
  // blocks, not bytes handed out.
  char* start = a.Allocate(1000);
  EXPECT_EQ(a.MemoryUsage(), 1025u + 4096u);
  a.Allocate(1000);
  a.Allocate(1000);
  a.Allocate(596);  // 500 bytes left
  // 1025 exceeds the 500 bytes left, so it gets a separate block of exactly that size. The current
  // block stays in place, which the next two requests rely on: 3596 + 100 = 3696, and 3696 + 400 =
  // 4096.
  char* big = a.Allocate(1025);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(a.MemoryUsage(), 2 * 1025u + 4096u);
  EXPECT_EQ(a.Allocate(100), start + 3596);  // still the current block
  EXPECT_EQ(a.Allocate(400), start + 3696);  // exactly the rest still fits
  EXPECT_EQ(a.MemoryUsage(), 2 * 1025u + 4096u);
}

TEST(Arena, NewBlockAfterShortfallHasTheRestFree) {
  Arena a;
  char* start = a.Allocate(1000);
  a.Allocate(1000);
  a.Allocate(1000);
  a.Allocate(596);  // 500 left in the first block
  // Unlike 1025, a request of 1000 that does not fit starts a new regular block. The 500 bytes
  // left in the first one are given up.
  char* nb = a.Allocate(1000);
  ASSERT_NE(nb, start + 3596);
  EXPECT_EQ(a.MemoryUsage(), 8192u);
  // 3096 bytes free in the new block: three 1024-byte pieces and 24 more fit.
  for (int i = 0; i < 3; i++) EXPECT_EQ(a.Allocate(1024), nb + 1000 + 1024 * i);
  // 1000 + 3 * 1024 = 4072, and 24 more reach 4096, so the block is full to the byte and the
  // single byte requested below needs a third block.
  EXPECT_EQ(a.Allocate(24), nb + 4072);
  EXPECT_EQ(a.MemoryUsage(), 8192u);
  a.Allocate(1);
  EXPECT_EQ(a.MemoryUsage(), 3 * 4096u);
}

TEST(Arena, AlignedSkipsToTheNextMultipleOfEight) {
  Arena a;
  char* p = a.Allocate(3);
  ASSERT_TRUE(Aligned8(p));  // a fresh block is aligned
  // The first free byte is p + 3, so five bytes of padding are skipped. The plain request that
  // follows continues directly at p + 16.
  EXPECT_EQ(a.AllocateAligned(8), p + 8);
  EXPECT_EQ(a.Allocate(1), p + 16);
  // Aligned pieces that do not fit, small or large, are still aligned.
  a.Allocate(4096 - 17 - 3);
  // 17 + 4076 = 4093 bytes are used, and the next multiple of eight is the very end of the block,
  // so eight bytes cannot fit there.
  EXPECT_TRUE(Aligned8(a.AllocateAligned(8)));
  EXPECT_TRUE(Aligned8(a.AllocateAligned(2000)));
}

// Random pieces across many blocks: each keeps its own bytes, aligned ones are
// aligned, and the bookkeeping adds up.
TEST(Arena, GrowthPastManyBlocksKeepsEveryPiece) {
  std::mt19937 rng(7);
  Arena a;
  struct Piece {
    char* p;
    size_t n;
    char fill;
  };
  std::vector<Piece> pieces;
  for (int i = 0; i < 3000; i++) {
    // About one piece in ten may reach 3000 bytes and the others at most 200, which mixes small
    // and large requests. The leading 1 keeps the size above zero, which the arena refuses.
    size_t n = 1 + rng() % (rng() % 10 == 0 ? 3000 : 200);
    bool aligned = rng() % 2;
    char* p = aligned ? a.AllocateAligned(n) : a.Allocate(n);
    ASSERT_NE(p, nullptr);
    if (aligned) {
      ASSERT_TRUE(Aligned8(p));
    }
    // The fill value repeats after 256 pieces, but neighbours differ, so a piece that overlaps the
    // next one shows up.
    char fill = static_cast<char>(i);
    memset(p, fill, n);
    pieces.push_back({p, n, fill});
  }
  size_t total = 0;
  // Checked only after the last allocation, so damage done to an early piece by a later one is
  // seen too.
  for (const Piece& pc : pieces) {
    total += pc.n;
    for (size_t k = 0; k < pc.n; k++) ASSERT_EQ(pc.p[k], pc.fill);
  }
  EXPECT_GE(a.MemoryUsage(), total);
}

TEST(Arena, DebugCountersFollowLiveArenasWhenEnabled) {
  // Switched on before the arena is built and off after it is destroyed, so both ends of its life
  // are counted.
  ArenaDbg::MemDebugEnabled = true;
  int64_t cnt = ArenaDbg::AllocCnt[ArenaDbg::TagSpill];
  int64_t bytes = ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill];
  {
    Arena a(ArenaDbg::TagSpill);
    EXPECT_EQ(a.tag(), ArenaDbg::TagSpill);
    a.Allocate(2000);
    a.Allocate(10);
    EXPECT_EQ(ArenaDbg::AllocCnt[ArenaDbg::TagSpill], cnt + 1);
    // 2000 bytes get their own block and the 10 bytes open a regular one, hence 2000 + 4096.
    EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill], bytes + 4096 + 2000);
  }
  EXPECT_EQ(ArenaDbg::AllocCnt[ArenaDbg::TagSpill], cnt);
  EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill], bytes);
  ArenaDbg::MemDebugEnabled = false;
  EXPECT_STREQ(ArenaDbg::Names[ArenaDbg::TagColSet], "TagColSet");
  EXPECT_STREQ(ArenaDbg::Names[ArenaDbg::TagMax], "TagMax");
}

TEST(ArenaDeathTest, ZeroByteRequestStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Arena a;
        a.Allocate(0);
      },
      "bytes > 0");
  EXPECT_DEATH(
      {
        Arena a;
        a.AllocateAligned(0);
      },
      "bytes > 0");
}

TEST(StringRef, CmpOrdersAsUnsignedBytesShorterFirst) {
  struct Case {
    StringRef a, b;
    int sign;
  } cases[] = {
      {"ab", "abc", -1},
      {"abc", "abd", -1},
      {"abc", "abc", 0},
      {StringRef("\x80", 1), StringRef("\x7f", 1), 1},
      {StringRef("\xff", 1), StringRef("\x00", 1), 1},
      {StringRef("a\0b", 3), StringRef("a\0c", 3), -1},  // embedded NUL compared as a byte
      {StringRef("a\0", 2), "a", 1},
      {"", "", 0},
      {StringRef(), "", 0},
      {"", StringRef("\x00", 1), -1},
  };
  // The magnitude of cmp() is left open and only its sign is compared. Swapping the operands must
  // flip that sign, and equals() and KeyCmp() must agree with it.
  for (const Case& c : cases) {
    int r = c.a.cmp(c.b);
    int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.sign) << c.a.ToString() << " vs " << c.b.ToString();
    EXPECT_EQ(-sign, (c.b.cmp(c.a) > 0) - (c.b.cmp(c.a) < 0));
    EXPECT_EQ(c.a.equals(c.b), c.sign == 0);
    EXPECT_EQ(StringRef::KeyCmp(c.a, c.b), c.sign < 0);
  }
}

TEST(StringRef, ConstructorsAndNullString) {
  std::string s("x\0y", 3);
  EXPECT_EQ(StringRef(s).size(), 3u);
  EXPECT_EQ(StringRef("abc").size(), 3u);
  StringRef null(static_cast<const char*>(nullptr));
  EXPECT_EQ(null.size(), 0u);
  EXPECT_TRUE(null.equals(StringRef()));
  StringRef r;
  r.SetData("hello", 4);
  EXPECT_EQ(r.ToString(), "hell");
}

TEST(StringRef, CopyMemToArenaAndHeap) {
  Arena a;
  StringRef dst("stale");
  ASSERT_TRUE(dst.CopyMem(StringRef(), &a));
  EXPECT_EQ(dst.data(), nullptr);
  EXPECT_EQ(dst.size(), 0u);
  EXPECT_EQ(a.MemoryUsage(), 0u);  // an empty source takes no memory

  std::string src = "key bytes";
  ASSERT_TRUE(dst.CopyMem(src, &a));
  EXPECT_NE(dst.data(), src.data());
  // The new text has the same length, so a reference still pointing into the source would most
  // likely read X characters here.
  src.assign("XXXXXXXXX");
  EXPECT_EQ(dst.ToString(), "key bytes");

  StringRef heap;
  // Without an arena the bytes belong to the reference until ReleaseMem() is called.
  ASSERT_TRUE(heap.CopyMem(StringRef("on heap")));
  EXPECT_EQ(heap.ToString(), "on heap");
  heap.ReleaseMem();
  EXPECT_EQ(heap.size(), 0u);
  heap.ReleaseMem();  // releasing an empty reference is harmless
}

TEST(StringRef, InRangeAndIsSubRange) {
  // Ranges include the start and exclude the end. An empty start or end leaves that side open, so
  // "zzz" lies in the range from "b" to "".
  struct RangeCase {
    const char *start, *end, *key;
    bool in;
  } ranges[] = {
      {"b", "d", "b", true},  {"b", "d", "c", true},   {"b", "d", "a", false},
      {"b", "d", "d", false}, {"b", "d", "da", false}, {"b", "", "zzz", true},
      {"b", "d", "", false},  {"", "d", "", true},     {"", "", "anything", true},
  };
  for (const RangeCase& c : ranges) {
    EXPECT_EQ(StringRef(c.key).InRange(c.start, c.end), c.in)
        << "[" << c.start << "," << c.end << ") " << c.key;
  }
  // An open end fits only inside another open end: "b" to "" is within "a" to "" but not within
  // "a" to "d".
  struct SubCase {
    const char *s1, *e1, *s2, *e2;
    bool sub;
  } subs[] = {
      {"b", "c", "a", "d", true}, {"a", "d", "a", "d", true}, {"a", "e", "a", "d", false},
      {"", "c", "a", "d", false}, {"b", "", "a", "d", false}, {"b", "", "a", "", true},
      {"", "", "", "", true},     {"b", "c", "", "", true},   {"a", "c", "b", "", false},
  };
  for (const SubCase& c : subs) {
    EXPECT_EQ(StringRef::IsSubRange(c.s1, c.e1, c.s2, c.e2), c.sub)
        << "[" << c.s1 << "," << c.e1 << ") in [" << c.s2 << "," << c.e2 << ")";
  }
}

}  // namespace
}  // namespace velk::fs
