// The piece loops of the C API's reads and writes, over a recording fake of
// the file client: how a call is cut, and what a failing piece leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "hdfs/hdfs_io.h"

namespace velk::fs::hdfs {
namespace {

// One call of the piece function as the fake saw it. Only the vector lengths are kept;
// ExpectWellCut checks their addresses while the call is still running.
struct Piece {
  uint64_t off;
  uint64_t len;
  std::vector<size_t> iov;
};

// Checks one piece's vectors: over the buffer in order, cut at 8 KiB file
// offsets, adding up to the piece.
void ExpectWellCut(const char* base, uint64_t callOff, uint64_t off, uint64_t len, int niov,
                   const iovec* iov) {
  ASSERT_LE(niov, kMaxPieceIov);
  uint64_t pos = off;
  for (int i = 0; i < niov; i++) {
    // Byte pos of the file belongs at pos - callOff in the buffer, so a later piece goes on where
    // the one before it ended instead of starting at base again.
    EXPECT_EQ(static_cast<const char*>(iov[i].iov_base), base + (pos - callOff));
    uint64_t end = pos + iov[i].iov_len;
    if (i + 1 < niov) {
      EXPECT_EQ(end % kIovBlock, 0u) << "entry " << i;
    }
    // The mask rounds pos down to the start of its block. With pos 5000 and end 8192 the distance
    // is 8192 - 0, just allowed; an end of 8193 would fail.
    EXPECT_LE(end - (pos & ~(kIovBlock - 1)), kIovBlock) << "entry " << i << " crosses a block";
    pos = end;
  }
  EXPECT_EQ(pos, off + len);
}

TEST(IoLoops, AReadIsCutIntoPiecesAndBlockVectors) {
  std::vector<char> buf(307200);
  std::vector<Piece> seen;
  // 300 KiB from offset 5000 gives two full pieces of 131072 and a rest of 307200 - 262144 =
  // 45056. Pieces are counted from the call's offset and not aligned in the file; only the vectors
  // inside them follow block boundaries.
  IoResult r = ReadLoop(buf.data(), 5000, buf.size(),
                        [&](uint64_t off, uint64_t len, int niov, iovec* iov, bool*) -> int64_t {
                          Piece p{off, len, {}};
                          for (int i = 0; i < niov; i++) p.iov.push_back(iov[i].iov_len);
                          seen.push_back(p);
                          ExpectWellCut(buf.data(), 5000, off, len, niov, iov);
                          return static_cast<int64_t>(len);
                        });
  EXPECT_EQ(r.done, 307200);
  EXPECT_EQ(r.err, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].off, 5000u);
  EXPECT_EQ(seen[0].len, 131072u);
  EXPECT_EQ(seen[1].off, 5000u + 131072);
  EXPECT_EQ(seen[1].len, 131072u);
  EXPECT_EQ(seen[2].len, 45056u);
  EXPECT_EQ(seen[0].iov.front(), 3192u);  // up to the first 8 KiB boundary
  EXPECT_EQ(seen[0].iov.size(), 17u);     // an unaligned full piece touches 17 blocks
  // After the first 3192 bytes come 15 whole blocks, 122880 bytes, which leaves 5000 for the last
  // vector.
  EXPECT_EQ(seen[0].iov.back(), 131072u - 3192 - 15 * 8192);
}

TEST(IoLoops, VectorLayouts) {
  struct Case {
    uint64_t off, len;
    std::vector<size_t> want;
  } cases[] = {
      {0, 8192, {8192}},
      {0, 20000, {8192, 8192, 3616}},
      {8191, 2, {1, 1}},
      {100, 50, {50}},
      {16384, 131072, std::vector<size_t>(16, 8192)},
  };
  // For offset 8191 and length 2 the block boundary falls between the two bytes, giving two
  // vectors of one byte. An aligned 131072 needs 16 vectors, one fewer than the unaligned full
  // piece of the test above.
  for (const Case& c : cases) {
    std::vector<char> buf(c.len);
    iovec iov[kMaxPieceIov];
    int n = FillIov(iov, kMaxPieceIov, buf.data(), c.off, c.len);
    std::vector<size_t> got;
    for (int i = 0; i < n; i++) got.push_back(iov[i].iov_len);
    EXPECT_EQ(got, c.want) << "off " << c.off << " len " << c.len;
  }
}

TEST(IoLoops, ReadStopsAtEndOfFileOrAnEmptyPieceAndSkipsEmptyCalls) {
  std::vector<char> buf(400000);
  int calls = 0;
  // Makes a fake file of stopAt bytes. stopAt is captured by value because the returned lambda
  // outlives this call's parameter. For 200000 the first piece is full and the second, reaching to
  // 262144, returns 200000 - 131072 = 68928 with eof set.
  auto eofAfter = [&](uint64_t stopAt) {
    return [&calls, stopAt](uint64_t off, uint64_t len, int, iovec*, bool* eof) -> int64_t {
      calls++;
      if (off + len >= stopAt) {
        *eof = true;
        return static_cast<int64_t>(stopAt - off);
      }
      return static_cast<int64_t>(len);
    };
  };
  IoResult r = ReadLoop(buf.data(), 0, buf.size(), eofAfter(200000));
  EXPECT_EQ(r.done, 200000);
  EXPECT_EQ(calls, 2);

  calls = 0;
  // A piece of zero bytes ends the read even though eof stays unset; without that rule this fake
  // would be called forever. It is not an error, so IoReturn gives 0 and not -1.
  r = ReadLoop(buf.data(), 0, buf.size(), [&](uint64_t, uint64_t, int, iovec*, bool*) -> int64_t {
    calls++;
    return 0;
  });
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(calls, 1);
  errno = 0;
  EXPECT_EQ(IoReturn(r), 0);

  calls = 0;
  r = ReadLoop(buf.data(), 0, 0, eofAfter(1));
  EXPECT_EQ(calls, 0);
  r = WriteLoop(buf.data(), 0, 0, [&](uint64_t, uint64_t, int, iovec*) -> int64_t {
    calls++;
    return 0;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.done, 0);
}

// A failure after some pieces were done gives their count (the caller's
// position stays honest); a failure in the first piece gives -1 with errno.
TEST(IoLoops, AFailingPieceKeepsWhatWasDone) {
  std::vector<char> buf(3 * kPieceLen);
  // A negative return is a negated errno value and adds nothing to the count. A short write adds
  // its bytes and then stops with EIO: 100 bytes in the second piece give kPieceLen + 100, while 0
  // in the first leaves nothing done and so becomes -1.
  struct Case {
    const char* what;
    bool write;
    int failAt;       // piece number that fails
    int64_t failRet;  // what it returns
    int64_t wantDone;
    int wantErr;
    tSize wantReturn;
  } cases[] = {
      {"read, second piece fails", false, 1, -EIO, kPieceLen, EIO, kPieceLen},
      {"read, first piece fails", false, 0, -ENOENT, 0, ENOENT, -1},
      {"write, third piece fails", true, 2, -ENOSPC, 2 * kPieceLen, ENOSPC, 2 * kPieceLen},
      {"write, first piece fails", true, 0, -EDQUOT, 0, EDQUOT, -1},
      {"write, second piece short", true, 1, 100, kPieceLen + 100, EIO, kPieceLen + 100},
      {"write, first piece short", true, 0, 0, 0, EIO, -1},
  };
  for (const Case& c : cases) {
    int n = 0;
    auto piece = [&](uint64_t, uint64_t len) -> int64_t {
      // n counts the calls from 0, so the piece numbered failAt gets failRet and those before it
      // succeed in full.
      return n++ == c.failAt ? c.failRet : static_cast<int64_t>(len);
    };
    IoResult r =
        c.write
            ? WriteLoop(buf.data(), 7, buf.size(),
                        [&](uint64_t off, uint64_t len, int, iovec*) { return piece(off, len); })
            : ReadLoop(
                  buf.data(), 7, buf.size(),
                  [&](uint64_t off, uint64_t len, int, iovec*, bool*) { return piece(off, len); });
    EXPECT_EQ(r.done, c.wantDone) << c.what;
    EXPECT_EQ(r.err, c.wantErr) << c.what;
    EXPECT_EQ(n, c.failAt + 1) << c.what << ": no piece after the failing one";
    // Cleared so that the errno checked below must come from IoReturn.
    errno = 0;
    EXPECT_EQ(IoReturn(r), c.wantReturn) << c.what;
    if (c.wantReturn == -1) {
      EXPECT_EQ(errno, c.wantErr) << c.what;
    }
  }
}

}  // namespace
}  // namespace velk::fs::hdfs
