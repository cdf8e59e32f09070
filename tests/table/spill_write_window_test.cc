// The window of a spill file's buffered writes, against a model of the file
// client: regions are cut into pieces as the spill file does, a wait for the
// buffers below an offset acknowledges the bytes below it (a wait to 0 is the
// file client's "everything"), and the bytes handed over but not yet
// acknowledged are what the client holds beside the spill.
#include "table/spill_write_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velk::fs {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

struct Region {
  uint64_t offset;
  uint64_t len;
};

struct Outcome {
  int flushes = 0;
  int full = 0;       // waits for every byte handed over
  uint64_t peak = 0;  // most unacknowledged bytes, just before a wait
  uint64_t left = 0;  // most unacknowledged bytes after a wait
};

Outcome WriteAll(const std::vector<Region>& regions) {
  struct Piece {
    uint64_t start, len, acked;
  };
  std::vector<Piece> pieces;
  auto unacked = [&] {
    uint64_t n = 0;
    for (const Piece& p : pieces) n += p.len - p.acked;
    return n;
  };
  SpillWriteWindow w;
  Outcome o;
  for (const Region& r : regions) {
    for (uint64_t off = r.offset; off < r.offset + r.len;) {
      const uint64_t n = std::min<uint64_t>(SpillWriteWindow::kPieceBytes, r.offset + r.len - off);
      pieces.push_back({off, n, 0});
      o.peak = std::max(o.peak, unacked());
      uint64_t to = 0;
      if (w.AfterWrite(off, off + n, &to)) {
        o.flushes++;
        const uint64_t before = unacked();
        for (Piece& p : pieces) {
          const uint64_t below = to == 0 ? p.len : std::min(p.len, to > p.start ? to - p.start : 0);
          p.acked = std::max(p.acked, below);
        }
        if (before > 0 && unacked() == 0) o.full++;
        o.left = std::max(o.left, unacked());
      }
      off += n;
    }
  }
  return o;
}

// Regions laid one after another from offset 0.
std::vector<Region> Consecutive(int count, uint64_t len) {
  std::vector<Region> v;
  for (int i = 0; i < count; i++) v.push_back({i * len, len});
  return v;
}

TEST(SpillWriteWindow, KeepsHalfTheWindowInFlight) {
  struct Case {
    std::string name;
    std::vector<Region> regions;
    int flushes;
    uint64_t peak, left;
  };
  // 2 MiB pieces: a wait once more than 8 MiB is out, down to 4 MiB, so one
  // wait in three pieces and never a wait for everything.
  std::vector<Region> withIndex = Consecutive(1, 24 * kMiB);
  withIndex.push_back({0, 512 * kKiB});  // the key index, below what was waited for
  const std::vector<Case> cases = {
      {"one 2 MiB region", Consecutive(1, 2 * kMiB), 0, 2 * kMiB, 0},
      {"one 8 MiB region", Consecutive(1, 8 * kMiB), 0, 8 * kMiB, 0},
      {"one 10 MiB region", Consecutive(1, 10 * kMiB), 1, 10 * kMiB, 4 * kMiB},
      {"one 32 MiB region", Consecutive(1, 32 * kMiB), 4, 10 * kMiB, 4 * kMiB},
      {"one 64 MiB region", Consecutive(1, 64 * kMiB), 10, 10 * kMiB, 4 * kMiB},
      {"two 64 MiB regions", Consecutive(2, 64 * kMiB), 20, 10 * kMiB, 4 * kMiB},
      {"24 MiB and the key index", withIndex, 3, 10 * kMiB, 4 * kMiB},
      // Small writes: once 32 are out, down to 16 of them.
      {"256 regions of 64 KiB", Consecutive(256, 64 * kKiB), 15, 2 * kMiB, 1 * kMiB},
      {"40 regions of 8 KiB", Consecutive(40, 8 * kKiB), 1, 256 * kKiB, 128 * kKiB},
      {"512 regions of 1 MiB", Consecutive(512, kMiB), 101, 9 * kMiB, 4 * kMiB},
  };
  for (const Case& c : cases) {
    const Outcome o = WriteAll(c.regions);
    EXPECT_EQ(o.flushes, c.flushes) << c.name;
    EXPECT_EQ(o.full, 0) << c.name;
    EXPECT_EQ(o.peak, c.peak) << c.name;
    EXPECT_EQ(o.left, c.left) << c.name;
  }
}

}  // namespace
}  // namespace velk::fs
