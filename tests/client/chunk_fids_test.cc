// Chunk fid replies that a sound file server does not send: more fids than
// asked, fewer, and an allocation without a usable fid (none, container 0, or
// the file's own primary fid). The client keeps to
// what it asked for and never hands an allocation without storage to the
// chunk fid map.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "client/vel_client.h"
#include "fake_fs.h"

namespace velk::fs {
namespace {

using testing::F;

class ScriptedFs final : public testing::FakeFs {
 public:
  int Send(RpcBinding* b, uint16_t prog, uint16_t proc, const google::protobuf::MessageLite& req,
           google::protobuf::MessageLite* resp, const rpc::CallArgs& args) override {
    if (proc == FsProc::GetFidMap) {
      calls6++;
      auto* r = static_cast<GetFidMapResponse*>(resp);
      r->Clear();
      r->set_status(0);
      for (int i = 0; i < fidsInReply; i++) *r->add_fid() = F(3000, 100 + i, 1);
      return 0;
    }
    if (proc == FsProc::AllocateFid) {
      calls19++;
      *static_cast<AllocateFidResponse*>(resp) = allocReply;
      return 0;
    }
    return FakeFs::Send(b, prog, proc, req, resp, args);
  }
  int fidsInReply = 4;
  AllocateFidResponse allocReply;
  int calls6 = 0, calls19 = 0;
};

class ChunkFids : public ::testing::Test {
 protected:
  void SetUp() override {
    client.Attach(&fs, &caches, &fs, 2049, nullptr, false);
    VelClntFileAttr fa;
    fa.fileType = FTRegular;
    fa.chunkSize = 65536;
    fa.fileSize = 1 << 30;
    FidMsg pf = F(2049, 500, 1);
    inode = client.itab().CreateOrUpdate(&pf, &fa, nullptr, true, false, false);
  }
  void TearDown() override { client.itab().Release(inode); }

  ScriptedFs fs;
  testing::FakeCaches caches{&fs};
  VelClient client{nullptr};
  Inode* inode = nullptr;
};

TEST_F(ChunkFids, FidMapReplyIsBoundedByTheRequest) {
  struct Case {
    int inReply;
    uint32_t bits;
    uint32_t lastCinum;  // of fids[3]
  };
  for (const Case& c : {Case{9, 0xF, 103}, Case{3, 0x7 | 0x10, 999}, Case{0, 0x10, 999}}) {
    SCOPED_TRACE(c.inReply);
    fs.fidsInReply = c.inReply;
    FidMsg fids[5];
    for (auto& f : fids) f = F(1, 999, 1);
    uint32_t bits = 0x10;  // a bit outside the request stays set
    ASSERT_EQ(client.FetchFidsForChunks(inode, 8, 4, fids, &bits), 0);
    EXPECT_EQ(bits, c.bits | 0x10);
    EXPECT_EQ(fids[3].cinum(), c.lastCinum);
    EXPECT_EQ(fids[4].cinum(), 999u);  // never written beyond the request
  }
  FidMsg f;
  uint32_t bits = 0;
  EXPECT_EQ(client.FetchFidsForChunks(inode, 0, 33, &f, &bits), EINVAL);
}

TEST_F(ChunkFids, AllocationWithoutAUsableFidIsAnError) {
  AllocateFidResponse noFid;
  noFid.set_status(0);
  AllocateFidResponse cidZero = noFid;
  *cidZero.mutable_fid() = F(0, 7, 1);
  // The file's own primary fid: the chunk's data would overwrite its first 64 KiB.
  AllocateFidResponse primary = noFid;
  *primary.mutable_fid() = inode->primaryFid();
  for (const AllocateFidResponse& r : {noFid, cidZero, primary}) {
    fs.allocReply = r;
    FidMsg out = F(11, 12, 13);
    EXPECT_EQ(client.AllocateFid(inode, 4, &out), EIO);
    EXPECT_EQ(out.cid(), 11u);
    // Through the map: the write gets the error, and nothing is cached.
    int before = fs.calls19;
    EXPECT_EQ(client.fidmap().GetFidForOffset(&client, inode, 4 * 65536 + 10, true, &out, nullptr),
              EIO);
    EXPECT_EQ(client.fidmap().GetFidForOffset(&client, inode, 4 * 65536 + 10, true, &out, nullptr),
              EIO);
    EXPECT_EQ(fs.calls19, before + 2);
  }
  // A sound reply is taken and cached.
  fs.allocReply.Clear();
  fs.allocReply.set_status(0);
  *fs.allocReply.mutable_fid() = F(2050, 44, 3);
  FidMsg out;
  ASSERT_EQ(client.fidmap().GetFidForOffset(&client, inode, 4 * 65536, true, &out, nullptr), 0);
  EXPECT_EQ(out.cinum(), 44u);
  int before = fs.calls19;
  ASSERT_EQ(client.fidmap().GetFidForOffset(&client, inode, 4 * 65536 + 1, true, &out, nullptr), 0);
  EXPECT_EQ(fs.calls19, before);
}

}  // namespace
}  // namespace velk::fs
