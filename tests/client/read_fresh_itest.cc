// Reads of a file that another client rewrites, against the test cluster: the
// other client is this process writing to the file server past the client's
// caches, or read_peer, a client process of its own. Each read is checked
// against a model of the file as it stood when the read began: zeros only
// for holes inside the file's size as the servers give it, end of file where
// the file ends; bytes read ahead at most as old as the cached attributes may
// be (two seconds, on the test clock), and a refresh of the attributes that
// finds the file changed drops them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_init.h"
#include "client/read_ahead.h"
#include "client/read_path.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "file_data_cluster.h"
#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;
using namespace velk::fs::testing;

constexpr uint64_t kChunk = 131072;
constexpr uint64_t kMiB = 1 << 20;

// Byte i of pattern `seed`, as read_peer writes it (never zero).
char PatternByte(uint64_t i, uint64_t seed) {
  return static_cast<char>(1 + (i * 131 + (i >> 8) * 7 + seed * 977) % 251);
}
std::string Pattern(uint64_t off, uint64_t len, uint64_t seed) {
  std::string s(len, '\0');
  for (uint64_t k = 0; k < len; k++) s[k] = PatternByte(off + k, seed);
  return s;
}

// What the file holds: `size` bytes of pattern `seed`, [holeFrom, holeTo) never written.
struct Content {
  uint64_t size = 0;
  uint64_t seed = 1;
  uint64_t holeFrom = 0, holeTo = 0;
  std::string Bytes() const {
    std::string s = Pattern(0, size, seed);
    for (uint64_t i = holeFrom; i < holeTo && i < size; i++) s[i] = '\0';
    return s;
  }
};

// Where two byte strings first differ, for a failure's message.
std::string Diff(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  if (i == got.size() && i == want.size()) return "the same";
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(got.size()) +
         " (wanted " + std::to_string(want.size()) + ")";
}

enum class Writer { kThisProcess, kPeer };
const char* WriterName(Writer w) { return w == Writer::kPeer ? "read_peer" : "this process"; }

class FreshRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(common_init(), 0);
    tc_ = new TestCluster;
    ASSERT_TRUE(tc_->Start({"--cldbs", "1"}));
    DisableHardMount(true);
    setenv("VELK_HOME", tc_->home().c_str(), 1);
    ASSERT_TRUE(tc_->WriteCoreSite());
    uint64_t cldb = (uint64_t{TestCluster::kCldbIp} << 32) | tc_->cldbPorts()[0];
    client_ = VelClient::GetClient("velk.test", &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
    ASSERT_NE(client_, nullptr);
    fs_ = BindServer(TestCluster::kCldbIp, tc_->fsPorts()[0], nullptr, false);
  }
  static void TearDownTestSuite() {
    VelClient::PutClient(client_);
    client_ = nullptr;
    delete tc_;
    tc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    SetReadAheadBytes(kDefaultReadAheadBytes);
  }
  void TearDown() override {
    for (Inode* in : open_) client_->Close(in);
    open_.clear();
  }

  static std::string FidText(const FidMsg& f) {
    return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." +
           std::to_string(f.uniq());
  }

  // Makes the file anew with this content, through read_peer.
  static void Make(const std::string& name, const Content& c) {
    ASSERT_TRUE(Peer("rewrite /" + name + " " + std::to_string(c.size) + " " +
                     std::to_string(c.seed) + " " + std::to_string(c.holeFrom) + " " +
                     std::to_string(c.holeTo)));
  }
  static bool Peer(const std::string& args) {
    return std::system((std::string(VELK_READ_PEER) + " " + args).c_str()) == 0;
  }

  // Another client truncates the file and writes c, or writes c's bytes in
  // [from, to) over it (patch).
  void Rewrite(Writer w, const std::string& name, Inode* in, const Content& c) {
    if (w == Writer::kPeer) {
      Make(name, c);
      return;
    }
    ASSERT_TRUE(tc_->Ok("fs0 size " + FidText(in->primaryFid()) + " 0"));
    const std::string bytes = c.Bytes();
    const uint64_t head = std::min(c.holeFrom == c.holeTo ? c.size : c.holeFrom, c.size);
    ASSERT_TRUE(WriteToFile(client_, fs_, in, 0, bytes.substr(0, head)));
    if (c.holeTo > c.holeFrom && c.holeTo < c.size) {
      ASSERT_TRUE(WriteToFile(client_, fs_, in, c.holeTo, bytes.substr(c.holeTo)));
    }
  }
  void Patch(Writer w, const std::string& name, Inode* in, uint64_t off, uint64_t len,
             uint64_t seed) {
    if (w == Writer::kPeer) {
      ASSERT_TRUE(Peer("patch /" + name + " " + std::to_string(off) + " " + std::to_string(len) +
                       " " + std::to_string(seed)));
      return;
    }
    ASSERT_TRUE(WriteToFile(client_, fs_, in, off, Pattern(off, len, seed)));
  }

  Inode* Open(const std::string& name) {
    std::string trail;
    int err = 0;
    Inode* in = client_->Open(("/" + name).c_str(), &err, true, &trail, READ_ACCESS_CHECK);
    EXPECT_EQ(err, 0) << name;
    if (in != nullptr) open_.push_back(in);
    return in;
  }

  // One read of the file client, with the caller's chunk-fid hint kept
  // between reads as a C API handle keeps it.
  ReadResult Read(Inode* in, SecondaryFid* sfid, uint64_t off, uint32_t len) {
    ReadBuf buf(off, len);
    ReadResult r;
    r.rc = client_->ReadRPC(in, off, len, off + len - 1, static_cast<int>(buf.iov.size()),
                            buf.iov.data(), &r.eof, sfid, &r.local, nullptr, nullptr, 0, nullptr);
    EXPECT_TRUE(buf.GuardsIntact());
    if (r.rc > 0) r.bytes = buf.Bytes(static_cast<size_t>(r.rc));
    return r;
  }

  // A C API stream over ra: 4 KiB reads from pos on, served from the window
  // when it holds them, else from the servers, the window filled after each.
  // Returns what was read up to the end of the file (or `most` bytes).
  std::string Stream(ReadAhead* ra, Inode* in, SecondaryFid* sfid, uint64_t pos, uint64_t most) {
    std::string got;
    while (got.size() < most) {
      const uint64_t off = pos + got.size();
      ReadBuf buf(off, 4096);
      bool eof = false;
      uint64_t local = 0;
      int64_t n = ra->Serve(in, off, 4096, static_cast<int>(buf.iov.size()), buf.iov.data(), true,
                            &eof, &local);
      if (n == ReadAhead::kNotHeld) {
        n = client_->ReadRPC(in, off, 4096, UINT64_MAX, static_cast<int>(buf.iov.size()),
                             buf.iov.data(), &eof, sfid, &local, nullptr, nullptr, 0, nullptr);
      }
      EXPECT_GE(n, 0) << off;
      if (n <= 0) break;
      got += buf.Bytes(static_cast<size_t>(n));
      ra->streamPos = off + static_cast<uint64_t>(n);
      if (eof) break;
      ra->Fill(client_, in, ra->streamPos, UINT64_MAX);
    }
    return got;
  }

  // Waits until fs0 has answered `n` more reads than `before` (the window's
  // pieces are in).
  static void AwaitReads(uint64_t before, uint64_t n) {
    for (int i = 0; i < 2000 && tc_->Calls("fs0", FileReadMCProc) < before + n; i++) {
      usleep(5000);
    }
  }

  static TestCluster* tc_;
  static VelClient* client_;
  static RpcBinding* fs_;
  std::vector<Inode*> open_;
};
TestCluster* FreshRead::tc_ = nullptr;
VelClient* FreshRead::client_ = nullptr;
RpcBinding* FreshRead::fs_ = nullptr;

// A reader whose caches hold the file's old size and chunk fids, after
// another client rewrote the file: a chunk that went stale and has no storage
// yet, or a chunk cached without storage that the writer has filled since
// (read once the hole is older than the attributes' freshness).
TEST_F(FreshRead, ChunksWithoutStorageAfterAnotherClientRewrote) {
  ManualClock clock;
  ScopedClock use(&clock);
  struct Case {
    const char* name;
    Content before;
    uint64_t warmOff, warmLen;  // read before the rewrite (its fids cached)
    bool patch;                 // the writer writes [patchOff, +patchLen) of seed 2 over it
    Content after;              // else the file it makes anew
    uint64_t patchOff, patchLen;
    uint64_t off, len;
  } cases[] = {
      {"cut to 64 KiB, a chunk past its end",
       {kMiB},
       0,
       kMiB,
       false,
       {65536, 2},
       0,
       0,
       2 * kChunk,
       kChunk},
      {"rewritten to 200,000, two chunks past its end",
       {kMiB},
       0,
       kMiB,
       false,
       {200000, 2},
       0,
       0,
       2 * kChunk,
       2 * kChunk},
      {"rewritten to 200,000, a read across its end",
       {kMiB},
       0,
       kMiB,
       false,
       {200000, 2},
       0,
       0,
       kChunk,
       2 * kChunk},
      {"a hole inside the new size",
       {kMiB},
       0,
       kMiB,
       false,
       {600000, 2, 2 * kChunk, 3 * kChunk},
       0,
       0,
       200000,
       300000},
      {"a cached hole the writer has filled",
       {600000, 1, 2 * kChunk, 3 * kChunk},
       0,
       600000,
       true,
       {},
       2 * kChunk,
       kChunk,
       2 * kChunk,
       kChunk},
  };
  int n = 0;
  for (Writer w : {Writer::kThisProcess, Writer::kPeer}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", written by " + WriterName(w));
      const std::string name = "rewritten" + std::to_string(n++);
      Make(name, c.before);
      Inode* in = Open(name);
      ASSERT_NE(in, nullptr);
      ASSERT_EQ(in->ChunkSize(), kChunk);
      SecondaryFid sfid;
      ReadResult warm = Read(in, &sfid, c.warmOff, static_cast<uint32_t>(c.warmLen));
      ASSERT_TRUE(warm.bytes == c.before.Bytes().substr(c.warmOff, c.warmLen));
      // Also the chunk the read is to start in, as the last one used.
      ASSERT_GE(Read(in, &sfid, c.off, 1).rc, 0);

      std::string model;
      if (c.patch) {
        Patch(w, name, in, c.patchOff, c.patchLen, 2);
        model =
            c.before.Bytes().replace(c.patchOff, c.patchLen, Pattern(c.patchOff, c.patchLen, 2));
      } else {
        Rewrite(w, name, in, c.after);
        model = c.after.Bytes();
      }
      ASSERT_GE(in->FileSize(), model.size()) << "the reader's cached size is the old one";
      // A hole seen within the attributes' freshness is still a hole: the
      // writer's bytes in it show once the freshness has passed.
      if (c.patch) clock.AdvanceMs(static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000);
      const uint64_t want = c.off >= model.size() ? 0 : std::min(c.len, model.size() - c.off);
      ReadResult r = Read(in, &sfid, c.off, static_cast<uint32_t>(c.len));
      EXPECT_EQ(r.rc, static_cast<int>(want));
      const std::string expect = want == 0 ? std::string() : model.substr(c.off, want);
      EXPECT_TRUE(r.bytes == expect) << Diff(r.bytes, expect);
      EXPECT_EQ(r.eof, want < c.len);
    }
  }
}

// The window of a stream holds bytes that another client then changes: they
// are served for at most two seconds on the test clock, and the stream then
// reads the new bytes.
TEST_F(FreshRead, PiecesOlderThanTheAttributesAreReadAgain) {
  ManualClock clock;
  ScopedClock use(&clock);
  int n = 0;
  for (Writer w : {Writer::kThisProcess, Writer::kPeer}) {
    SCOPED_TRACE(WriterName(w));
    const std::string name = "aging" + std::to_string(n++);
    const Content before{kMiB, 1}, after{kMiB, 2};
    Make(name, before);
    Inode* in = Open(name);
    ASSERT_NE(in, nullptr);
    ReadAhead ra;
    SecondaryFid sfid;
    const uint64_t calls = tc_->Calls("fs0", FileReadMCProc);
    ASSERT_TRUE(Stream(&ra, in, &sfid, 0, 8192) == before.Bytes().substr(0, 8192));
    AwaitReads(calls, kMiB / kChunk + 2);  // the window is in (its first piece is two reads)

    Rewrite(w, name, in, after);
    clock.AdvanceMs(static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000);
    // Every read that begins now starts two seconds after the rewrite returned.
    const std::string rest = Stream(&ra, in, &sfid, 8192, 2 * ReadAhead::kPieceBytes);
    EXPECT_TRUE(rest == after.Bytes().substr(8192, rest.size()))
        << "old bytes served: " << Diff(rest, after.Bytes().substr(8192, rest.size()));
    EXPECT_EQ(rest.size(), 2 * ReadAhead::kPieceBytes);
    ra.Drop();
  }
}

// A stream's window is young, but the file's attributes are old; another
// client cuts the file. The getattr that finds it cut drops the window, and
// the stream ends where the file now ends.
TEST_F(FreshRead, AGetattrThatFindsTheFileCutDropsTheWindow) {
  ManualClock clock;
  ScopedClock use(&clock);
  int n = 0;
  for (Writer w : {Writer::kThisProcess, Writer::kPeer}) {
    SCOPED_TRACE(WriterName(w));
    const std::string name = "cut" + std::to_string(n++);
    const Content before{kMiB, 1}, after{200000, 1};
    Make(name, before);
    Inode* in = Open(name);
    ASSERT_NE(in, nullptr);
    // Stale, on the whole seconds the attributes are kept in.
    clock.AdvanceMs(static_cast<int64_t>(InodeTab::kFreshSeconds + 1) * 1000 + 500);
    ReadAhead ra;
    SecondaryFid sfid;
    const uint64_t calls = tc_->Calls("fs0", FileReadMCProc);
    ASSERT_TRUE(Stream(&ra, in, &sfid, 0, 4096) == before.Bytes().substr(0, 4096));
    AwaitReads(calls, kMiB / kChunk + 2);

    if (w == Writer::kPeer) {
      Make(name, after);
    } else {
      ASSERT_TRUE(
          tc_->Ok("fs0 size " + FidText(in->primaryFid()) + " " + std::to_string(after.size)));
    }
    VelClntFileAttr attr;
    ASSERT_EQ(client_->GetAttr(in->primaryFid(), &attr, nullptr), 0);
    EXPECT_EQ(attr.fileSize, after.size);
    EXPECT_EQ(in->FileSize(), after.size);
    const std::string rest = Stream(&ra, in, &sfid, 4096, kMiB);
    EXPECT_EQ(rest.size(), after.size - 4096) << "read past the new end";
    EXPECT_TRUE(rest == after.Bytes().substr(4096)) << Diff(rest, after.Bytes().substr(4096));
    ra.Drop();
  }
}

// The same through the C API: a stream of 4 KiB hdfsRead calls on a file that
// read_peer cuts to 200,000 bytes under its window. Once the window is older
// than the cached attributes may be, the stream ends where the file now ends,
// with the bytes it still has.
TEST_F(FreshRead, HdfsReadStreamEndsAtTheNewEnd) {
  ManualClock clock;
  ScopedClock use(&clock);
  const Content before{kMiB, 1}, after{200000, 1};
  Make("capi", before);
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  hdfsFile f = hdfsOpenFile(fs, "/capi", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  std::string got(8192, '\0');
  ASSERT_EQ(hdfsRead(fs, f, got.data(), 4096), 4096);
  ASSERT_EQ(hdfsRead(fs, f, got.data() + 4096, 4096), 4096);
  Make("capi", after);
  clock.AdvanceMs(static_cast<int64_t>(InodeTab::kFreshSeconds + 1) * 1000 + 500);
  for (;;) {
    char buf[4096];
    const tSize n = hdfsRead(fs, f, buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0 || got.size() > 2 * kMiB) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), after.size) << "the stream's end";
  EXPECT_TRUE(got == after.Bytes().substr(0, got.size())) << Diff(got, after.Bytes());
  EXPECT_EQ(hdfsCloseFile(fs, f), 0);
}

// ---- the C API against changes of the file, by this process and by another ----

constexpr int64_t kFreshMs = static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000;

// What a C API read may return, judged against the file as it stood when the
// call began and when it ended: the bytes of one of them from `off` on, all of
// what it holds there or fewer at an early end (`early`), never a byte that
// neither held.
bool Judged(const std::string& got, uint64_t off, uint64_t len, const std::string& atBegin,
            const std::string& atEnd, bool early, std::string* why) {
  for (const std::string* m : {&atBegin, &atEnd}) {
    const uint64_t have = off >= m->size() ? 0 : std::min<uint64_t>(len, m->size() - off);
    if (got.size() > have) continue;
    if (!early && got.size() != have) continue;
    if (got == m->substr(off < m->size() ? off : m->size(), got.size())) return true;
  }
  *why = "neither model: " + std::to_string(got.size()) + " bytes at " + std::to_string(off) +
         "; against the end: " +
         Diff(got, off >= atEnd.size() ? std::string() : atEnd.substr(off, len));
  return false;
}

// The C API's connection of the tests (to the cluster the suite started).
hdfsFS Api() {
  static hdfsFS fs = hdfsConnect("default", 0);
  return fs;
}

// Writes c over the file at `path` through this process's C API: opened for
// writing (which truncates it), or removed and made anew when `replace`.
void WriteHere(const std::string& path, const Content& c, bool replace, uint64_t blockSize) {
  if (replace) {
    ASSERT_EQ(hdfsDelete(Api(), path.c_str(), 0), 0);
  }
  hdfsFile w = hdfsOpenFile(Api(), path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(blockSize));
  ASSERT_NE(w, nullptr);
  const std::string bytes = c.Bytes();
  for (uint64_t off = 0; off < bytes.size(); off += 65536) {
    const auto n = static_cast<tSize>(std::min<uint64_t>(65536, bytes.size() - off));
    ASSERT_EQ(hdfsWrite(Api(), w, bytes.data() + off, n), n);
  }
  ASSERT_EQ(hdfsCloseFile(Api(), w), 0);
}

// hdfsRead calls of `len` from the handle's position to the end of the file
// (or to a failed call, when `mayFail`).
std::string ReadToEnd(hdfsFile f, tSize len, bool mayFail = false) {
  std::string got;
  std::string buf(static_cast<size_t>(len), '\0');
  for (int i = 0; i < 1000; i++) {
    const tSize n = hdfsRead(Api(), f, buf.data(), len);
    if (!mayFail) {
      EXPECT_GE(n, 0) << "errno " << errno;
    }
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

// A table of changes of an open file, by another handle of this process and by
// read_peer, against the handle's stream (hdfsRead), a positional read and
// hdfsAvailable. A change by this process shows at once; another process's
// within the attributes' freshness: each call before it is judged against the
// file before and after the change, each call once the freshness has passed
// since the change against the file after it.
TEST_F(FreshRead, ChangesShowInStreamPreadAndAvailable) {
  ManualClock clock;
  ScopedClock use(&clock);
  enum Kind { kRewrite, kGrow, kShrink, kReplace };
  struct Case {
    const char* name;
    Kind kind;
    Content after;
  } cases[] = {
      {"truncated and rewritten", kRewrite, {kMiB, 2}},
      {"grown", kGrow, {2 * kMiB + 5000, 1}},
      {"shrunk", kShrink, {300000, 1}},
      {"replaced", kReplace, {kMiB + 7000, 3}},
  };
  const Content before{kMiB, 1};
  const uint64_t streamAt = 3 * kChunk;  // where the stream stands when the file changes
  int n = 0;
  for (Writer w : {Writer::kThisProcess, Writer::kPeer}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", by " + WriterName(w));
      const std::string name = "capi-table" + std::to_string(n++);
      const std::string path = "/" + name;
      Make(name, before);
      hdfsFile f = hdfsOpenFile(Api(), path.c_str(), O_RDONLY, 0, 0, 0);
      ASSERT_NE(f, nullptr);
      std::string head(streamAt, '\0');
      ASSERT_EQ(hdfsRead(Api(), f, head.data(), static_cast<tSize>(kChunk)),
                static_cast<tSize>(kChunk));
      ASSERT_EQ(hdfsRead(Api(), f, head.data() + kChunk, static_cast<tSize>(2 * kChunk)),
                static_cast<tSize>(2 * kChunk));
      ASSERT_TRUE(head == before.Bytes().substr(0, streamAt));

      if (w == Writer::kPeer) {
        ASSERT_TRUE(Peer(std::string(c.kind == kReplace ? "replace " : "rewrite ") + path + " " +
                         std::to_string(c.after.size) + " " + std::to_string(c.after.seed)));
      } else {
        WriteHere(path, c.after, c.kind == kReplace, kChunk);
      }
      const std::string oldBytes = before.Bytes(), newBytes = c.after.Bytes();
      // A replaced file is gone for the handle, which keeps it once it gave
      // bytes: what it reads is the old file's, or the error, or the end.
      const std::string& model = c.kind == kReplace ? oldBytes : newBytes;
      std::string why;
      if (w == Writer::kPeer) {
        // Within the freshness: the file before or after the change.
        char buf[4096];
        const tSize got = hdfsPread(Api(), f, 0, buf, sizeof buf);
        if (got >= 0) {
          EXPECT_TRUE(Judged(std::string(buf, static_cast<size_t>(got)), 0, sizeof buf, oldBytes,
                             model, false, &why))
              << why;
        }
        const int avail = hdfsAvailable(Api(), f);
        EXPECT_TRUE(avail == static_cast<int>(before.size) ||
                    avail == static_cast<int>(c.after.size))
            << avail;
        clock.AdvanceMs(kFreshMs);
      }
      // The change is older than the freshness (or this process's own).
      const uint64_t preadAt = before.size - 4096;
      std::string pbuf(65536, '\0');
      const tSize pgot = hdfsPread(Api(), f, static_cast<tOffset>(preadAt), pbuf.data(), 65536);
      if (c.kind == kReplace) {
        EXPECT_TRUE(pgot < 0 || Judged(pbuf.substr(0, static_cast<size_t>(pgot)), preadAt, 65536,
                                       model, model, false, &why))
            << why;
      } else {
        ASSERT_GE(pgot, 0) << "errno " << errno;
        EXPECT_TRUE(Judged(pbuf.substr(0, static_cast<size_t>(pgot)), preadAt, 65536, model, model,
                           false, &why))
            << "hdfsPread: " << why;
      }
      const int avail = hdfsAvailable(Api(), f);
      if (c.kind != kReplace) {
        EXPECT_EQ(avail, static_cast<int>(c.after.size)) << "hdfsAvailable";
      }
      const std::string rest = ReadToEnd(f, 65536, c.kind == kReplace);
      if (c.kind != kReplace) {
        EXPECT_TRUE(Judged(rest, streamAt, UINT64_MAX / 2, model, model, false, &why))
            << "the stream: " << why;
      } else {
        EXPECT_TRUE(Judged(rest, streamAt, UINT64_MAX / 2, model, model, true, &why))
            << "the stream: " << why;
      }
      EXPECT_EQ(hdfsCloseFile(Api(), f), 0);
    }
  }
}

// One thread streams a file with hdfsRead while another thread of this
// process makes it anew again and again (hdfsOpenFile for writing, which
// truncates it, then writes it whole with a pattern of its own). Every byte a
// read returns is a byte of one of the files that stood at that offset between
// the read's start and its end: never zeros (no version has any). With the
// read-ahead and without.
TEST_F(FreshRead, StreamWhileThisProcessRecreatesTheFile) {
  for (uint64_t window : {kDefaultReadAheadBytes, uint64_t{0}}) {
    SCOPED_TRACE("read-ahead " + std::to_string(window));
    SetReadAheadBytes(window);
    const std::string name = "recreated" + std::to_string(window);
    const std::string path = "/" + name;
    const uint64_t size = kMiB;
    Make(name, Content{size, 1});
    std::atomic<uint64_t> begun{1}, done{1};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (uint64_t seed = 2; seed <= 40; seed++) {
        begun.store(seed);
        WriteHere(path, Content{size, seed}, false, kChunk);
        done.store(seed);
      }
      stop.store(true);
    });
    hdfsFile f = hdfsOpenFile(Api(), path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    std::string buf(kChunk, '\0');
    int bad = 0, calls = 0;
    std::string firstBad;
    while (!stop.load() || calls == 0) {
      ASSERT_EQ(hdfsSeek(Api(), f, 0), 0);
      for (uint64_t pos = 0;;) {
        const uint64_t lo = done.load();
        const tSize got = hdfsRead(Api(), f, buf.data(), static_cast<tSize>(kChunk));
        const uint64_t hi = begun.load();
        calls++;
        if (got <= 0) break;  // the end, or a file cut under the read
        for (tSize k = 0; k < got; k++) {
          const uint64_t i = pos + static_cast<uint64_t>(k);
          bool ok = false;
          for (uint64_t s = lo; s <= hi && !ok; s++) ok = buf[k] == PatternByte(i, s);
          if (!ok) {
            if (bad++ == 0) {
              firstBad = "byte " + std::to_string(i) + " is " +
                         std::to_string(static_cast<int>(static_cast<unsigned char>(buf[k]))) +
                         ", of a read at " + std::to_string(pos) + " during files " +
                         std::to_string(lo) + " to " + std::to_string(hi);
            }
            break;
          }
        }
        pos += static_cast<uint64_t>(got);
      }
    }
    writer.join();
    std::cout << "  " << calls << " calls during the re-creations\n";
    EXPECT_EQ(bad, 0) << calls << " calls; the first: " << firstBad;
    EXPECT_EQ(hdfsCloseFile(Api(), f), 0);
  }
  SetReadAheadBytes(kDefaultReadAheadBytes);
}

// A sparse file of 32 MiB in chunks of 1 MiB, with bytes only in its first
// 64 KiB and its last byte, read through with hdfsRead in 1 MiB calls: each
// group of chunk fids is asked for once a pass, and a second pass that starts
// within the attributes' freshness asks for none of its holes again. Once
// the freshness has passed the holes and the size are asked again.
TEST_F(FreshRead, SparseFileRequestsPerPass) {
  ManualClock clock;
  ScopedClock use(&clock);
  const uint64_t size = 32 * kMiB;
  const std::string path = "/sparse32";
  std::string model(size, '\0');
  const std::string head = Pattern(0, 65536, 5);
  model.replace(0, head.size(), head);
  model[size - 1] = 'z';
  {
    hdfsFile w = hdfsOpenFile(Api(), path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(kMiB));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(hdfsWrite(Api(), w, head.data(), 65536), 65536);
    ASSERT_EQ(hdfsPwrite(Api(), w, static_cast<tOffset>(size - 1), "z", 1), 1);
    ASSERT_EQ(hdfsCloseFile(Api(), w), 0);
  }
  hdfsFile f = hdfsOpenFile(Api(), path.c_str(), O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  auto pass = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(hdfsSeek(Api(), f, 0), 0);
    EXPECT_TRUE(tc_->Ok("fs0 reset"));
    const std::string got = ReadToEnd(f, static_cast<tSize>(kMiB));
    EXPECT_TRUE(got == model) << Diff(got, model);
    auto m = tc_->Counters("fs0");
    std::cout << "  " << what << ": " << m["calls"] << " requests (" << m["1"] << " getattr, "
              << m["6"] << " chunk maps, " << m["122"] + m["22"] << " reads)\n";
    return m;
  };
  auto p1 = pass("pass 1");
  EXPECT_LE(p1["calls"], 20u);
  clock.AdvanceMs(kFreshMs / 2);
  auto p2 = pass("pass 2, within the freshness");
  EXPECT_LE(p2["calls"], 12u);
  EXPECT_EQ(p2["6"], 0u) << "holes seen within the freshness are asked again";
  clock.AdvanceMs(kFreshMs);
  auto p3 = pass("pass 3, the freshness passed");
  EXPECT_GE(p3["6"], 8u) << "holes older than the freshness are not asked again";
  EXPECT_GE(p3["1"], 1u) << "nor the size";
  EXPECT_EQ(hdfsCloseFile(Api(), f), 0);
}

// A slow stream: 64 KiB every 400 ms from a 2 MiB file, read ahead with the
// default window. Each piece of the window ages on its own: it is read again
// when it is older than the freshness when its turn comes, and the pieces
// after it keep theirs, so the stream sends no more reads than it makes calls.
// read_peer writes the file anew with another pattern at the tenth call: each
// call that starts the freshness after it gets only the new bytes.
TEST_F(FreshRead, SlowStreamAgesItsWindowPieceByPiece) {
  ManualClock clock;
  ScopedClock use(&clock);
  const Content before{2 * kMiB, 1}, after{2 * kMiB, 2};
  Make("slow", before);
  hdfsFile f = hdfsOpenFile(Api(), "/slow", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  const std::string oldBytes = before.Bytes(), newBytes = after.Bytes();
  std::string buf(65536, '\0');
  int calls = 0;
  int64_t changedAt = -1;
  uint64_t pos = 0;
  for (;;) {
    if (calls == 10) {
      ASSERT_TRUE(Peer("patch /slow 0 " + std::to_string(after.size) + " 2"));
      changedAt = NowMs();
    }
    const int64_t at = NowMs();
    const tSize got = hdfsRead(Api(), f, buf.data(), 65536);
    calls++;
    ASSERT_GE(got, 0);
    if (got == 0) break;
    const std::string bytes = buf.substr(0, static_cast<size_t>(got));
    std::string why;
    if (changedAt >= 0 && at >= changedAt + kFreshMs) {
      EXPECT_TRUE(Judged(bytes, pos, 65536, newBytes, newBytes, false, &why))
          << "call " << calls << ": " << why;
    } else {
      for (size_t k = 0; k < bytes.size(); k++) {
        const uint64_t i = pos + k;
        if (bytes[k] != oldBytes[i] && bytes[k] != newBytes[i]) {
          ADD_FAILURE() << "call " << calls << ": byte " << i << " of neither file";
          break;
        }
      }
    }
    pos += static_cast<uint64_t>(got);
    clock.AdvanceMs(400);
  }
  EXPECT_EQ(pos, before.size);
  EXPECT_EQ(hdfsCloseFile(Api(), f), 0);
  auto m = tc_->Counters("fs0");
  const uint64_t reads = m["122"] + m["22"];
  std::cout << "  " << calls << " calls, " << reads << " reads\n";
  EXPECT_LE(reads, static_cast<uint64_t>(calls));
}

}  // namespace
}  // namespace velk::fs
