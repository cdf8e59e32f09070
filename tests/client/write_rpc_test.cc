// The write RPC against a scripted file server: which procedure a request
// goes out with, which answers end it, what the reply's attributes change in
// the cached inode, and the checksum check of a built request.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/vel_client.h"
#include "common/block_checksum.h"
#include "fake_fs.h"

namespace velk::fs {
namespace {

using testing::F;

// Answers the two write procedures from the scripted fields and records what arrived; other calls
// go on to FakeFs. A test sets status, withAttr and attr before the call and reads procs, last and
// dataEntries after it.
class WriteServer final : public testing::FakeFs {
 public:
  int Send(RpcBinding* b, uint16_t prog, uint16_t proc, const google::protobuf::MessageLite& req,
           google::protobuf::MessageLite* resp, const rpc::CallArgs& args) override {
    if (proc == FsProc::FileWrite || proc == FsProc::FileWriteMC) {
      procs.push_back(proc);
      // The cast relies on the procedure number to tell the request's type. The request is copied,
      // so the checks see it as it was when sent.
      last = static_cast<const WriteFileRequest&>(req);
      dataEntries = args.reqDataLen;
      auto* r = static_cast<WriteFileResponse*>(resp);
      r->Clear();
      r->set_status(status);
      if (withAttr) *r->mutable_postopattr() = attr;
      // The call itself succeeds even when status is an error, so a refusal reaches the client in
      // the reply and not as a transport failure.
      return 0;
    }
    return FakeFs::Send(b, prog, proc, req, resp, args);
  }
  RpcBinding* GetBinding(uint32_t cid, bool u, int* serverId) override {
    // Container 0xdead plays the one that has no server.
    return cid == 0xdead ? nullptr : FakeFs::GetBinding(cid, u, serverId);
  }
  std::vector<uint16_t> procs;
  WriteFileRequest last;
  int dataEntries = 0;
  int status = 0;
  bool withAttr = false;
  AttrMsg attr;
};

// Each test starts with a cached regular file of 500000 bytes, mode 0644 and mtime 2,000,000 ms,
// and a ready 100-byte request at offset 0. The inode obtained in SetUp is held until TearDown
// releases it.
class WriteRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    client.Attach(&fs, &caches, &fs, 2049, nullptr, false);
    VelClntFileAttr fa;
    fa.fileType = FTRegular;
    fa.fileSize = 500000;
    fa.mode = 0644;
    fa.mtime = 2000000;  // ms
    FidMsg pf = F(2049, 600, 1);
    inode = caches.Inodes()->CreateOrUpdate(&pf, &fa, nullptr, true, false, false);
    data.assign(100, 'x');
    iov = iovec{data.data(), data.size()};
    wreq.set_offset(0);
    wreq.set_count(100);
    *wreq.mutable_fid() = pf;
  }
  void TearDown() override { caches.Inodes()->Release(inode); }
  // Feeds the classifier an ENOSYS answer to FileWriteMC, as if a server had refused it. The
  // switch lasts until ResetProcs.
  void NewProcsOff() {
    int n = 0;
    client.classifier().HandleRpcReply(ENOSYS, 0, kFsProgram, FsProc::FileWriteMC, nullptr, 0,
                                       wreq.fid(), true, &n);
    ASSERT_FALSE(client.classifier().useMCProc());
  }

  // Declaration order matters: caches takes the address of fs and client is attached to both, so
  // destruction in reverse order removes the users first.
  WriteServer fs;
  testing::FakeCaches caches{&fs};
  VelClient client{nullptr};
  Inode* inode = nullptr;
  std::string data;
  iovec iov{};
  WriteFileRequest wreq;
};

// With the new procedures on, the request goes out as 123. With them off, types 0 and 1 fall back
// to 23, while 2 and 3 still need 123.
TEST_F(WriteRpc, ProcedureFollowsTheNewProceduresAndTheCompressorType) {
  struct Case {
    bool newProcs;
    uint32_t type;
    uint16_t proc;
  };
  for (const Case& c : {Case{true, 1, 123}, Case{true, 2, 123}, Case{false, 0, 23},
                        Case{false, 1, 23}, Case{false, 2, 123}, Case{false, 3, 123}}) {
    SCOPED_TRACE(c.type);
    // Undoes the switch-off left by the previous case, as the client is shared by the whole loop.
    client.classifier().ResetProcs();
    if (!c.newProcs) NewProcsOff();
    fs.procs.clear();
    wreq.set_compressortype(c.type);
    ASSERT_EQ(client.DoWriteRPC(inode, &wreq, false, 1, &iov), 0);
    ASSERT_EQ(fs.procs.size(), 1u);
    EXPECT_EQ(fs.procs[0], c.proc);
    EXPECT_TRUE(fs.last.needrespattrs());
    EXPECT_TRUE(fs.last.checkpermsforowner());
    EXPECT_TRUE(fs.last.isremote());
    EXPECT_FALSE(fs.last.has_shmsegid());
    EXPECT_FALSE(fs.last.has_datakey());  // not a secure cluster
    EXPECT_EQ(fs.dataEntries, 1);
  }
}

TEST_F(WriteRpc, PermissionAndChecksumRefusalsAreFinal) {
  for (int status : {EACCES, 52}) {
    SCOPED_TRACE(status);
    fs.procs.clear();
    fs.status = status;
    EXPECT_EQ(client.DoWriteRPC(inode, &wreq, false, 1, &iov), status);
    // A single recorded call shows that the client did not retry.
    EXPECT_EQ(fs.procs.size(), 1u);
  }
  // No server for the container.
  *wreq.mutable_fid() = F(0xdead, 1, 1);
  fs.procs.clear();
  // The result is -1, distinct from the positive status a server's refusal gives, and nothing was
  // sent.
  EXPECT_EQ(client.DoWriteRPC(inode, &wreq, false, 1, &iov), -1);
  EXPECT_TRUE(fs.procs.empty());
}

// The scripted size, block count and type all differ from the cached ones, so taking any of them
// over would show. Of these attributes only the mode is expected to change at first.
TEST_F(WriteRpc, ReplyAttributesRefreshTheInodeButNotItsSizeOrAnOlderMtime) {
  fs.withAttr = true;
  fs.attr.set_size(5);
  fs.attr.set_nblocks(9);
  fs.attr.set_type(FTDirectory);
  fs.attr.set_mode(0600);
  fs.attr.mutable_mtime()->set_sec(1000);  // 1,000,000 ms: older than cached
  fs.attr.mutable_mtime()->set_husec(0);
  ASSERT_EQ(client.DoWriteRPC(inode, &wreq, false, 1, &iov), 0);
  VelClntFileAttr a = inode->Attrs();
  EXPECT_EQ(a.fileSize, 500000u);
  EXPECT_EQ(a.nblocks, 0u);
  EXPECT_EQ(a.fileType, FTRegular);
  EXPECT_EQ(a.mode, 0600);
  EXPECT_EQ(a.mtime, 2000000u);
  // A newer one is taken.
  fs.attr.mutable_mtime()->set_sec(3000);
  fs.attr.mutable_mtime()->set_husec(50);
  ASSERT_EQ(client.DoWriteRPC(inode, &wreq, false, 1, &iov), 0);
  // husec counts units of 100 microseconds, ten to a millisecond: 3000 * 1000 + 50 / 10 = 3000005.
  EXPECT_EQ(inode->Attrs().mtime, 3000005u);
  // A failed write changes nothing.
  fs.status = EACCES;
  // The refused reply still carries attributes, so a mode of 0777 in the cache would mean they
  // were applied despite the error.
  fs.attr.set_mode(0777);
  EXPECT_EQ(client.DoWriteRPC(inode, &wreq, false, 1, &iov), EACCES);
  EXPECT_EQ(inode->Attrs().mode, 0600);
}

TEST(VerifyCRCWriteReq, ChecksBlocksAcrossEntriesOnTheOffsetGrid) {
  // Bytes 01 02 03 04 at offset 2 of the word grid: 0x02010403.
  uint8_t bytes[] = {1, 2, 3, 4, 9, 9, 9};
  WriteFileRequest w;
  // 8194 % 4 = 2, so bytes 1 and 2 fall in the upper half of one little-endian word (0x02010000)
  // and bytes 3 and 4 in the lower half of the next (0x0403); together they give 0x02010403.
  w.set_offset(8194);
  w.set_count(7);
  auto* b0 = w.add_blockinfo();
  b0->set_length(4);
  b0->set_crc(0x02010403);
  auto* b1 = w.add_blockinfo();
  b1->set_length(3);
  // The second block starts at 8198, which is again 2 past a word boundary.
  b1->set_crc(BlockChecksum(bytes + 4, 3, (8194 + 4) % 4));
  // The first block takes its 4 bytes from all three entries, 1 + 0 + 3, stepping over the empty
  // one; the second uses the last 3 bytes of the third entry.
  iovec split[] = {{bytes, 1}, {bytes + 1, 0}, {bytes + 1, 6}};
  EXPECT_TRUE(VelClient::VerifyCRCWriteReq(&w, 3, split));
  // The same four bytes without regard to their place on the grid, which must not match.
  b0->set_crc(0x01020304);
  EXPECT_FALSE(VelClient::VerifyCRCWriteReq(&w, 3, split));
  b0->set_crc(0x02010403);
  EXPECT_FALSE(VelClient::VerifyCRCWriteReq(&w, 1, split));  // fewer bytes than blocks
}

}  // namespace
}  // namespace velk::fs
