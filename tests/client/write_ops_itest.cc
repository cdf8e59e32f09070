// Buffered writes through the write buffers, the write queue's flushers and
// the write RPC, against the test cluster's file server, which checks every
// block's checksum and expands compressed blocks with the reference coders.
// Every case compares the bytes the server holds with what was written.
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../fuzz/fake_server.h"
#include "../../fuzz/reply_capture.h"
#include "../../fuzz/write_reply_script.h"
#include "client/identity.h"
#include "client/write_queue.h"
#include "file_cluster.h"

namespace velk::fs::testing {
namespace {

constexpr uint64_t k64M = 64ull << 20;

// Data for file offset off in which some 64 KiB clusters compress and some
// do not (a cluster with a block that does not compress goes uncompressed).
std::string Data(size_t n, uint32_t seed, uint64_t off = 0) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    bool compressible = ((off + i) / 65536) % 3 != 1;
    s[i] = compressible ? static_cast<char>('a' + (i / 97) % 7) : static_cast<char>(rng());
  }
  return s;
}

enum class Cut { Blocks, Odd, One };

// The caller's vectors over data written at file offset off: cut at every
// 8 KiB file-offset boundary (as the C API does), in odd sizes that straddle
// blocks and clusters, or as one vector.
std::vector<iovec> Vectors(std::string& data, uint64_t off, Cut cut) {
  std::vector<iovec> v;
  std::mt19937 rng(static_cast<uint32_t>(off + data.size()));
  for (size_t at = 0; at < data.size();) {
    size_t len = data.size() - at;
    if (cut == Cut::Blocks) len = std::min<size_t>(len, 8192 - (off + at) % 8192);
    if (cut == Cut::Odd) len = std::min<size_t>(len, 1 + rng() % 30000);
    v.push_back(iovec{data.data() + at, len});
    at += len;
  }
  return v;
}

class WriteOps : public FileCluster {
 protected:
  static void SetUpTestSuite() {
    StartCluster({});
    // Writes go out on the flusher threads, as in a host.
    if (g_WriteQueue.NumFlushers() == 0) {
      ASSERT_GT(g_WriteQueue.Init(4), 0);
    }
  }
  static void TearDownTestSuite() { StopCluster(); }
  void SetUp() override {
    FileCluster::SetUp();
    client_->classifier().ResetProcs();
  }

  static int Write(Inode* in, uint64_t off, std::string& data, Cut cut = Cut::Blocks) {
    std::vector<iovec> v = Vectors(data, off, cut);
    return client_->WriteBuffered(in, off, static_cast<int>(data.size()),
                                  static_cast<int>(v.size()), v.data(), false, false, 0, false);
  }
  // The write requests served since the last call: fid, offset, count and
  // compressed blocks of each.
  struct Req {
    std::string fid;
    uint64_t off, count;
    int compressed;
  };
  static std::vector<Req> WriteLog() {
    std::string line = tc_->Control("fs0 writelog");
    std::vector<Req> out;
    std::stringstream ss(line.substr(std::min<size_t>(2, line.size())));
    std::string w;
    while (ss >> w) {
      Req r;
      char fid[64];
      unsigned long long o, c;
      int k;
      if (std::sscanf(w.c_str(), "%63[0-9.]:%llu:%llu:%d", fid, &o, &c, &k) != 4) continue;
      r.fid = fid;
      r.off = o;
      r.count = c;
      r.compressed = k;
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Req& a, const Req& b) {
      return std::tie(a.fid, a.off) < std::tie(b.fid, b.off);
    });
    return out;
  }
  static std::string ChunkFid(Inode* in, uint64_t fileOff) {
    FidMsg f;
    EXPECT_EQ(client_->fidmap().GetFidForOffset(client_, in, fileOff, false, &f, nullptr), 0);
    return FidText(f);
  }
};

TEST_F(WriteOps, UnalignedWritesRoundTripInEveryCoding) {
  struct Coding {
    const char* name;
    bool compress;
    uint8_t type;
  };
  const Coding codings[] = {
      {"plain", false, 2}, {"lzf", true, 1}, {"lz4", true, 2}, {"zlib", true, 3}};
  struct Span {
    uint64_t off;
    size_t len;
  };
  // Inside one block, across the primary region's end, across chunk ends
  // (chunk size 128 KiB), long and starting mid-block.
  const Span spans[] = {{8190, 100}, {60000, 20000}, {131000, 140000}, {3 * 65536 + 8192, 300001}};
  int n = 0;
  for (const Coding& c : codings) {
    for (const Span& s : spans) {
      for (Cut cut : {Cut::Blocks, Cut::Odd, Cut::One}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(s.off) + " len " +
                     std::to_string(s.len) + " cut " + std::to_string(static_cast<int>(cut)));
        Inode* in = NewFile("rt" + std::to_string(n++), 131072);
        ASSERT_NE(in, nullptr);
        SetCoding(in, c.compress, c.type, false);
        client_->itab().Invalidate(&in->primaryFid(), false);
        std::string data = Data(s.len, static_cast<uint32_t>(n), s.off);
        ASSERT_EQ(Write(in, s.off, data, cut), static_cast<int>(s.len));
        EXPECT_EQ(in->FileSize(), s.off + s.len);
        FidMsg f = in->primaryFid();
        ASSERT_EQ(client_->Close(in), 0);
        EXPECT_EQ(StoredSize(f), s.off + s.len);
        EXPECT_TRUE(StoredIs(f, 0, std::string(s.off, '\0') + data));
        // Whole aligned blocks beyond the first 64 KiB of a fid go compressed
        // when the file may be compressed, however the caller cut them.
        int compressed = 0;
        for (const Req& r : WriteLog()) compressed += r.compressed;
        if (!c.compress) {
          EXPECT_EQ(compressed, 0);
        }
        if (c.compress && s.len > 200000) {
          EXPECT_GT(compressed, 0);
        }
      }
    }
  }
}

TEST_F(WriteOps, WritesAreCutAlongTheFileLayout) {
  struct Case {
    const char* what;
    uint64_t chunkSize, off;
    size_t len;
    // Expected requests: file offset of the fid's data (0 for the primary
    // fid), offset inside the fid, count.
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> reqs;
  };
  const std::vector<Case> cases = {
      {"primary then chunk 0", k64M, 0, 100000, {{0, 0, 65536}, {65536, 65536, 34464}}},
      {"inside chunk 0 over a cluster end", k64M, 100000, 70000, {{65536, 100000, 70000}}},
      {"over the primary region's end",
       k64M,
       60000,
       20000,
       {{0, 60000, 5536}, {65536, 65536, 14464}}},
      {"over a chunk end", 131072, 120000, 50000, {{65536, 120000, 11072}, {131072, 0, 38928}}},
      {"chunk size 0: one fid", 0, 65000, 70000, {{0, 65000, 66072}, {0, 131072, 3928}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (Cut cut : {Cut::Blocks, Cut::One}) {
      SCOPED_TRACE(c.what);
      Inode* in = NewFile("cut" + std::to_string(n++), c.chunkSize);
      ASSERT_NE(in, nullptr);
      SetCoding(in, false, 0, false);
      WriteLog();
      std::string data = Data(c.len, 7);
      ASSERT_EQ(Write(in, c.off, data, cut), static_cast<int>(c.len));
      FidMsg f = in->primaryFid();
      ASSERT_EQ(client_->FlushBuffersNoWait(in), 0);
      ASSERT_EQ(client_->Close(in), 0);
      std::vector<Req> got = WriteLog();
      ASSERT_EQ(got.size(), c.reqs.size());
      Inode* again = client_->OpenFidWithParams(f, nullptr, 0, c.chunkSize, c.off + c.len, nullptr);
      std::vector<Req> want;
      for (auto [fileOff, off, count] : c.reqs) {
        want.push_back({fileOff == 0 ? FidText(f) : ChunkFid(again, fileOff), off, count, 0});
      }
      std::sort(want.begin(), want.end(), [](const Req& a, const Req& b) {
        return std::tie(a.fid, a.off) < std::tie(b.fid, b.off);
      });
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].fid, want[i].fid) << i;
        EXPECT_EQ(got[i].off, want[i].off) << i;
        EXPECT_EQ(got[i].count, want[i].count) << i;
      }
      client_->Close(again);
      EXPECT_TRUE(StoredIs(f, c.off, data));
    }
  }
}

TEST_F(WriteOps, SizeIsRaisedOnlyByWritesThatExtendTheFile) {
  Inode* in = NewFile("size", 131072);
  ASSERT_NE(in, nullptr);
  std::string a = Data(200000, 1), b = Data(5000, 2);
  ASSERT_EQ(Write(in, 0, a), 200000);
  EXPECT_EQ(in->FileSize(), 200000u);
  ASSERT_EQ(Write(in, 70000, b), 5000);
  EXPECT_EQ(in->FileSize(), 200000u);
  ASSERT_EQ(client_->WriteBuffered(in, 10, 0, 0, nullptr, false, false, 0, false), 0);
  FidMsg f = in->primaryFid();
  ASSERT_EQ(client_->Close(in), 0);
  a.replace(70000, 5000, b);
  EXPECT_TRUE(StoredIs(f, 0, a));
  // Vectors that hold fewer bytes than the length are refused.
  in = client_->OpenFidWithParams(f, nullptr, 0, 131072, 200000, nullptr);
  iovec v{b.data(), 10};
  EXPECT_EQ(client_->WriteBuffered(in, 0, 11, 1, &v, false, false, 0, false), -EINVAL);
  client_->Close(in);
}

TEST_F(WriteOps, WritingDropsSetIdBits) {
  for (int mode : {04755, 02755, 0644}) {
    SCOPED_TRACE(mode);
    VelClntFileAttr fa;
    fa.mode = mode;
    int err = 0;
    VelClntFileAttr resp;
    std::string name = "mode" + std::to_string(mode);
    Inode* in = client_->Create(RootDir(), name.c_str(), fa, nullptr, &err, &resp, nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    std::string d = Data(100, 3);
    ASSERT_EQ(Write(in, 0, d), 100);
    ASSERT_EQ(Write(in, 100, d), 100);
    uint64_t setattrs = Calls(2) + Calls(125);
    if (mode & 06000) {
      EXPECT_EQ(setattrs, 1u);  // the reply's mode is cached: once
      SetattrRequest q;
      std::string line = tc_->Control("fs0 last 125");
      size_t a = line.find("req="), e = line.find(' ', a);
      ASSERT_TRUE(q.ParseFromString(Unhex(line.substr(a + 4, e - a - 4)))) << line;
      EXPECT_EQ(q.sattr().mode(), static_cast<uint32_t>(mode & 0777));
      EXPECT_TRUE(q.sattr().setservermtime());
      EXPECT_TRUE(q.sattr().setserverctime());
      EXPECT_FALSE(q.sattr().has_uid());
    } else {
      EXPECT_EQ(setattrs, 0u);
    }
    FidMsg f = in->primaryFid();
    ASSERT_EQ(client_->Close(in), 0);
    EXPECT_NE(tc_->Control("fs0 stat " + FidText(f))
                  .find("mode=" + std::string(mode & 06000 ? "755" : "644")),
              std::string::npos);
  }
}

TEST_F(WriteOps, RefusedNewProcedureFallsBackOnlyForLzfRequests) {
  // lzf requests go out again as procedure 23; an lz4 request has no older
  // form: the write fails once, it does not loop.
  struct Case {
    uint8_t type;
    int closeResult;
    bool old;  // procedure 23 used
  };
  int n = 0;
  for (const Case& c : {Case{1, 0, true}, Case{2, -ENOSYS, false}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    client_->classifier().ResetProcs();
    Inode* in = NewFile("enosys" + std::to_string(n++), k64M);
    ASSERT_NE(in, nullptr);
    SetCoding(in, true, c.type, false);
    client_->itab().Invalidate(&in->primaryFid(), false);
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 123 reject"));
    std::string d = Data(150000, 4);
    // A failure that shows while the write is still buffering is its result.
    int w = Write(in, 0, d);
    EXPECT_TRUE(w == 150000 || (c.closeResult != 0 && w == c.closeResult)) << w;
    FidMsg f = in->primaryFid();
    EXPECT_EQ(client_->Close(in), c.closeResult);
    EXPECT_EQ(Calls(23) > 0, c.old);
    if (c.old) {
      EXPECT_TRUE(StoredIs(f, 0, d));
    } else {
      EXPECT_LE(Calls(123), 2u);  // once for each of the two requests
      EXPECT_EQ(Calls(23), 0u);
    }
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
  }
  client_->classifier().ResetProcs();
}

TEST_F(WriteOps, BackgroundWriteErrorSurfacesInLaterWritesAndClose) {
  Inode* in = NewFile("bgerr", k64M);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(tc_->Ok("fs0 fault 123 status 28"));
  ASSERT_TRUE(tc_->Ok("fs0 fault 23 status 28"));
  std::string d = Data(200000, 5);
  // Buffered, then sent on a flusher thread, where it fails (a fast flusher
  // fails it while the write still buffers: then the write reports it).
  int w = Write(in, 0, d);
  EXPECT_TRUE(w == 200000 || w == -ENOSPC) << w;
  ASSERT_EQ(client_->FlushBuffersNoWait(in), 0);
  for (int i = 0; i < 2000 && in->WriteError() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(in->WriteError(), -ENOSPC);
  ASSERT_TRUE(tc_->Ok("fs0 clear"));
  EXPECT_EQ(Write(in, 200000, d), -ENOSPC);
  EXPECT_EQ(client_->Close(in), -ENOSPC);
  // Another file is not touched by it.
  Inode* other = NewFile("bgok", k64M);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Write(other, 0, d), 200000);
  EXPECT_EQ(client_->Close(other), 0);
}

TEST_F(WriteOps, FailedChunkAllocationFlushesWhatWasBuffered) {
  Inode* in = NewFile("allocfail", k64M);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(tc_->Ok("fs0 fault 19 status 13"));
  std::string d = Data(100000, 6);
  EXPECT_EQ(Write(in, 0, d), -EACCES);
  // The primary region went out before the write returned.
  FidMsg f = in->primaryFid();
  EXPECT_TRUE(StoredIs(f, 0, d.substr(0, 65536)));
  EXPECT_EQ(in->FileSize(), 65536u);
  EXPECT_EQ(client_->Close(in), 0);
}

// A file server that restarted hands out the fid of a file this client wrote
// before; the chunk fids it cached for that file must not take the new file's
// data (here they name another new file's chunk).
TEST_F(WriteOps, CreateOfAReusedFidForgetsTheEarlierFilesChunks) {
  constexpr uint64_t kChunk = 65536;
  // A fresh life of the server, then the same life again: the same fids.
  ASSERT_TRUE(tc_->Ok("fs0 restart same-fids"));
  Inode* before = NewFile("reused-before", kChunk);
  ASSERT_NE(before, nullptr);
  const FidMsg reused = before->primaryFid();
  std::string old = Data(2 * kChunk, 21);
  ASSERT_EQ(Write(before, 0, old), static_cast<int>(old.size()));
  ASSERT_EQ(client_->Close(before), 0);

  ASSERT_TRUE(tc_->Ok("fs0 restart same-fids"));
  Inode* x = NewFile("reused-x", kChunk);
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(FidText(x->primaryFid()), FidText(reused));  // the case this test is about
  Inode* y = NewFile("reused-y", kChunk);
  ASSERT_NE(y, nullptr);
  const FidMsg xf = x->primaryFid(), yf = y->primaryFid();
  std::string dy = Data(2 * kChunk, 22);
  ASSERT_EQ(Write(y, 0, dy), static_cast<int>(dy.size()));
  ASSERT_EQ(client_->Close(y), 0);
  std::string dx = Data(2 * kChunk, 23);
  ASSERT_EQ(Write(x, 0, dx), static_cast<int>(dx.size()));
  ASSERT_EQ(client_->Close(x), 0);

  EXPECT_TRUE(StoredIs(xf, 0, dx));
  EXPECT_TRUE(StoredIs(yf, 0, dy));
}

// With impersonation on, a buffer that a flusher thread sends goes out as its
// writer also when it must fetch the chunk's fid again: the file is writable
// by the impersonated user only, and the process runs as another user.
TEST_F(WriteOps, FlusherRefetchesAStaleChunkAsTheWriter) {
  constexpr uint64_t kChunk = 65536;
  constexpr uint32_t kWriter = 5000, kProcess = 4000;
  Inode* in = NewFile("writer-only", kChunk);
  ASSERT_NE(in, nullptr);
  const FidMsg f = in->primaryFid();
  VelClntFileAttr own;
  own.mask = BitMask::UserBit | BitMask::GroupBit | BitMask::ModeBit;
  own.uid = kWriter;
  own.gid = kWriter;
  own.mode = 0600;
  ASSERT_EQ(client_->SetAttr(f, own), 0);

  const auto processId = CurrentIdentity();
  auto other = std::make_shared<ProcessIdentity>(*processId);
  other->uid = other->euid = kProcess;
  other->gid = other->egid = kProcess;
  other->gids = {kProcess};
  PublishIdentity(other);
  const bool wasEnabled = ImpersonationEnabled();
  SetImpersonationEnabled(true);

  std::string first = Data(kChunk, 31), second = Data(kChunk, 32);
  int closed = 1;
  std::thread([&] {
    const uint32_t g[] = {kWriter};
    SetThreadLocalUserInfo(kWriter, g, 1);
    EXPECT_EQ(Write(in, kChunk, first), static_cast<int>(kChunk));
    EXPECT_EQ(in->FlushBuffers(client_->writeClient(), 0, true), 0);
    // The chunk moves: the next buffer meets a stale fid on a flusher thread.
    std::string line = tc_->Control("fs0 stale " + ChunkFid(in, kChunk));
    EXPECT_EQ(line.rfind("OK ", 0), 0u) << line;
    EXPECT_EQ(Write(in, kChunk, second), static_cast<int>(kChunk));
    EXPECT_EQ(client_->FlushBuffersNoWait(in), 0);
    closed = client_->Close(in);
    RestoreThreadLocalUserInfo(nullptr);
  }).join();

  SetImpersonationEnabled(wasEnabled);
  PublishIdentity(processId);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(StoredIs(f, kChunk, second));
}

// The write of the write_reply fuzz target against the file server, its
// replies (chunk fid lookups, allocations, writes) captured in call order:
// the write stores its bytes, and with VELK_CAPTURE_SEEDS set the replies
// become seeds of the target (flags, u16 offset, u16 length, replies).
TEST_F(WriteOps, RepliesCapturedForTheFuzzTarget) {
  struct Case {
    const char* name;
    uint8_t flags;  // bits 0-1: offset in 64 KiB units, then as the script says
    uint16_t off, len;
  } cases[] = {{"primary", 0, 100, 3000},
               {"chunk_alloc", 1 | 4, 0, 9000},
               {"two_chunks", 2 | 4, 60000, 20000},
               {"compressible", 1 | 16, 0, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t off = c.off + (c.flags & 3) * uint64_t{65536};
    Inode* made = NewFile(std::string("capture-") + c.name, (c.flags & 4) ? 65536 : 262144);
    ASSERT_NE(made, nullptr);
    SetCoding(made, (c.flags & 16) != 0, 0, false);
    const FidMsg f = made->primaryFid();
    ASSERT_EQ(client_->Close(made), 0);
    fuzzserver::CapturingSender cap;
    fuzzserver::Caches caches;
    VelClient vc(nullptr);
    fuzzserver::AttachClient(&vc, client_->classifier().routes(), &caches, &cap,
                             client_->rootCid());
    const fuzzwrite::Outcome o =
        fuzzwrite::WriteAndClose(&vc, &caches.itab, f, c.flags, off, c.len);
    EXPECT_EQ(o.wrote, c.len);
    EXPECT_EQ(o.closed, 0);
    EXPECT_TRUE(o.callerBytesKept);
    const size_t first = c.len / 3;
    std::string want(off, '\0');
    for (size_t i = 0; i < first; i++) want.push_back(static_cast<char>(i * 7));
    for (size_t i = 0; i < c.len - first; i++) {
      want.push_back((c.flags & 16) ? '\0' : static_cast<char>(i * 13));
    }
    EXPECT_TRUE(StoredIs(f, 0, want));
    const std::string replies = cap.Replies();
    EXPECT_FALSE(replies.empty());
    std::string seed(1, static_cast<char>(c.flags));
    for (uint16_t v : {c.off, c.len}) {
      seed.push_back(static_cast<char>(v & 0xff));
      seed.push_back(static_cast<char>(v >> 8));
    }
    fuzzserver::WriteSeed("write_reply", c.name, seed + replies);
  }
}

}  // namespace
}  // namespace velk::fs::testing
