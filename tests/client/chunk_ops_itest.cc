// Chunk fids, where an offset lives, container sizes and access advice,
// against the test cluster's file server.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_cluster.h"

namespace velk::fs::testing {
namespace {

// Twice 65536, so chunk 0 extends past the first 64 KiB, which live in the primary fid.
constexpr uint64_t kChunk = 131072;

class ChunkOps : public FileCluster {
 protected:
  // One cluster serves the whole suite, so files and call counters carry over between tests. Tests
  // compare with an earlier count or reset the server first.
  static void SetUpTestSuite() { StartCluster({}); }
  static void TearDownTestSuite() { StopCluster(); }

  // Reads back the last request or reply the server saw for a procedure. The control line holds it
  // as hex after "req=" or "reply=", ending at a space. If the token is the last one, the search
  // for a space gives npos and substr clamps the length to the end of the line.
  template <class M>
  static M Last(int proc, const char* which) {
    std::string line = tc_->Control("fs0 last " + std::to_string(proc));
    std::string key = std::string(which) + "=";
    size_t a = line.find(key);
    size_t e = line.find(' ', a);
    M m;
    EXPECT_NE(a, std::string::npos) << line;
    EXPECT_TRUE(m.ParseFromString(Unhex(line.substr(a + key.size(), e - a - key.size())))) << line;
    return m;
  }
};

TEST_F(ChunkOps, AllocateThenFetchGivesTheChunkAndHolesAround) {
  Inode* in = NewFile("alloc", kChunk);
  ASSERT_NE(in, nullptr);
  FidMsg c9;
  ASSERT_EQ(client_->AllocateFid(in, 9, &c9), 0);
  EXPECT_NE(c9.cid(), 0u);
  EXPECT_NE(c9.cid(), in->primaryFid().cid());  // chunks live in data containers
  // The same chunk again is the same fid.
  FidMsg again;
  ASSERT_EQ(client_->AllocateFid(in, 9, &again), 0);
  EXPECT_EQ(FidText(again), FidText(c9));
  AllocateFidRequest areq = Last<AllocateFidRequest>(19, "req");
  EXPECT_TRUE(areq.checkpermsforowner());
  EXPECT_EQ(areq.chunkindex(), 9u);

  FidMsg fids[4];
  fids[3].set_cid(77);      // covered by the reply, so replaced
  uint32_t bits = 1u << 5;  // outside the request: stays
  ASSERT_EQ(client_->FetchFidsForChunks(in, 8, 4, fids, &bits), 0);
  // Bits count from the first requested chunk: 0 to 3 stand for chunks 8 to 11, giving 0xF, and
  // the caller's bit 5 adds 0x20.
  EXPECT_EQ(bits, 0x2Fu);
  EXPECT_EQ(fids[0].cid(), 0u);
  EXPECT_EQ(FidText(fids[1]), FidText(c9));
  // A set bit means the chunk was answered for, not that it has storage. A hole is a set bit with
  // container 0, which is also why the 77 in the last slot must be gone.
  EXPECT_EQ(fids[2].cid(), 0u);
  EXPECT_EQ(fids[3].cid(), 0u);
  GetFidMapRequest freq = Last<GetFidMapRequest>(6, "req");
  EXPECT_EQ(freq.chunkindex(), 8u);
  EXPECT_EQ(freq.nchunks(), 4u);
  EXPECT_EQ(FidText(freq.primaryfid()), FidText(in->primaryFid()));
  EXPECT_TRUE(freq.has_creds());

  // A refusal of the allocation is its error, and leaves the fid alone.
  ASSERT_TRUE(tc_->Ok("fs0 fault 19 status 13"));
  FidMsg untouched;
  untouched.set_cid(5);
  // The server's status 13 comes back as EACCES, and the preset 5 shows that the output was not
  // written.
  EXPECT_EQ(client_->AllocateFid(in, 12, &untouched), EACCES);
  EXPECT_EQ(untouched.cid(), 5u);
  client_->Close(in);
}

TEST_F(ChunkOps, GetFidMapOfPrimaryRegionChunkAndHole) {
  Inode* in = NewFile("where", kChunk);
  ASSERT_NE(in, nullptr);
  uint64_t before = Calls(6);
  std::vector<char*> hosts;
  std::vector<uint16_t> ports;
  const char* master = nullptr;
  uint16_t mport = 0;
  FidMsg p;
  // Offset 100 lies in the first 64 KiB, so the primary fid answers without asking the file
  // server.
  ASSERT_EQ(client_->GetFidMap(in, 100, &hosts, &ports, &master, &mport, &p), 0);
  EXPECT_EQ(FidText(p), FidText(in->primaryFid()));
  EXPECT_EQ(Calls(6), before);  // the primary region needs no fid map
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], tc_->fsPorts()[0]);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(mport, tc_->fsPorts()[0]);
  // The host names and the master name are handed over to the caller, who frees them. Clearing the
  // outputs afterwards keeps old values from hiding what the hole lookup returns.
  for (char* h : hosts) free(h);
  free(const_cast<char*>(master));
  hosts.clear();
  ports.clear();
  master = nullptr;

  // A chunk without storage: a hole, no hosts.
  ASSERT_EQ(client_->GetFidMap(in, 3 * kChunk + 5, &hosts, &ports, &master, &mport, &p), 0);
  // A hole is a successful result with container 0, not an error. It does cost one fid map
  // request, since the client can't know without asking.
  EXPECT_EQ(p.cid(), 0u);
  EXPECT_TRUE(hosts.empty());
  EXPECT_EQ(master, nullptr);
  EXPECT_EQ(Calls(6), before + 1);

  // An allocated chunk: its fid and its container's server.
  FidMsg c5;
  ASSERT_EQ(client_->AllocateFid(in, 5, &c5), 0);
  // 5 * 131072 + 7 falls in chunk 5, whose fid was allocated just above.
  ASSERT_EQ(client_->GetFidMap(in, 5 * kChunk + 7, &hosts, &ports, &master, &mport, &p), 0);
  EXPECT_EQ(FidText(p), FidText(c5));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], tc_->fsPorts()[0]);
  for (char* h : hosts) free(h);
  free(const_cast<char*>(master));
  client_->Close(in);
}

TEST_F(ChunkOps, ContainerSizeIsItsBlocks) {
  uint64_t size = 1;
  ASSERT_EQ(client_->GetNameContainerSize(RootDir(), &size), 0);
  auto reply = Last<ContainerStatResponse>(64, "reply");
  EXPECT_GT(reply.nblocks(), 0u);
  EXPECT_EQ(size, reply.nblocks() * 8192);
  EXPECT_EQ(Last<ContainerStatRequest>(64, "req").cid(), 2049u);

  FidMsg none = RootDir();
  none.set_cid(999999);  // no such container anywhere
  // Preset to 1 so that the 0 below proves the output is cleared on failure.
  size = 1;
  EXPECT_NE(client_->GetNameContainerSize(none, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(ChunkOps, AdviceGoesPieceByPieceToTheFidsThatHoldTheRange) {
  constexpr uint64_t k64M = 64ull << 20;
  Inode* made = NewFile("advise", k64M);
  ASSERT_NE(made, nullptr);
  FidMsg chunk0;
  // Chunk 0 gets storage so that the part of it beyond the first 64 KiB has a fid to send advice
  // to.
  ASSERT_EQ(client_->AllocateFid(made, 0, &chunk0), 0);
  FidMsg primary = made->primaryFid();
  client_->Close(made);
  // The sizes the advice works from are the cached ones.
  client_->itab().Invalidate(&primary, true);

  struct Case {
    const char* what;
    uint64_t chunkSize, fileSize, start, len;
    std::vector<std::pair<uint64_t, uint64_t>> sent;  // offset, count in the fid
    int lastFid;                                      // 0: primary, 1: chunk 0
  };
  // Length 0 means up to the end of the file. In the first row the size is 204800: the primary fid
  // gets 65536 - 10000 = 55536 bytes and chunk 0 the remaining 204800 - 65536 = 139264. In the
  // fourth the range is cut at 70000, leaving 5536 and 4464. In the last, offset 131073 is in
  // chunk 1, which has no storage, so nothing is sent.
  const std::vector<Case> cases = {
      {"primary then chunk 0", k64M, 200 * 1024, 10000, 0, {{10000, 55536}, {65536, 139264}}, 1},
      {"chunk size 0: one piece", 0, 500000, 1000, 400000, {{1000, 400000}}, 0},
      {"start beyond the size", k64M, 200 * 1024, 300000, 10, {}, 0},
      {"length cut at the size", k64M, 70000, 60000, 1 << 20, {{60000, 5536}, {65536, 4464}}, 1},
      {"a hole is skipped", 2 * 65536, 4 * 65536, 65536 * 2 + 1, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The chunk size and file size come from the case, not from the server, so one real file can
    // stand for several layouts.
    Inode* in = client_->OpenFidWithParams(primary, nullptr, 0, c.chunkSize, c.fileSize, nullptr);
    // Reset after the open, so that the counts cover the advice alone.
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    EXPECT_EQ(client_->AdviseFile(in, ADVISE_FILE_DONTNEED, c.start, c.len), 0);
    EXPECT_EQ(Calls(126), c.sent.size());
    if (!c.sent.empty()) {
      // Only the latest request can be read back, so its offset, count and fid are compared with
      // the last expected piece.
      auto req = Last<AdviseFileRequest>(126, "req");
      EXPECT_EQ(req.type(), ADVISE_FILE_DONTNEED);
      EXPECT_EQ(req.offset(), c.sent.back().first);
      EXPECT_EQ(req.count(), c.sent.back().second);
      EXPECT_EQ(FidText(req.fid()), FidText(c.lastFid == 0 ? primary : chunk0));
      if (c.sent.size() == 2) {
        // The pieces add up to the range.
        EXPECT_EQ(c.sent[0].second + c.sent[1].second,
                  std::min(c.fileSize, c.len == 0 ? c.fileSize : c.start + c.len) - c.start);
      }
    }
    client_->Close(in);
    // The cached inode and its chunk fids must both go before the next case. Otherwise the next
    // open could find the old sizes, and chunk indexes cached under one chunk size would be used
    // with another.
    client_->itab().Invalidate(&primary, true);
    client_->fidmap().ClearAllEntriesForFid(&primary);
  }
  // Advice of another kind is refused without a request.
  Inode* in = client_->OpenFidWithParams(primary, nullptr, 0, k64M, 200 * 1024, nullptr);
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  // The caller still gets 0, so the request count is what shows that nothing was sent.
  EXPECT_EQ(client_->AdviseFile(in, static_cast<AdviseFileType>(7), 0, 0), 0);
  EXPECT_EQ(Calls(126), 0u);
  client_->Close(in);
}

}  // namespace
}  // namespace velk::fs::testing
