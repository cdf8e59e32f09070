// The test cluster in its other forms: secure (every call authenticated and
// encrypted, wire-secure file data sealed with a key of their own) and local
// (a file server on 127.0.0.1 that moves data through the caller's System V
// segment).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/block_checksum.h"
#include "proto/cldb.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/client.h"
#include "security/envelope.h"
#include "security/security.h"
#include "testutil/testcluster.h"

using namespace velk::fs;
using velk::testutil::TestCluster;

namespace {

// Both the unit in which block infos describe file data and the size of a page in the shared
// segment, so page p starts at byte p * kBlock.
constexpr uint32_t kBlock = 8192;

// The parent of every file created here. Its cid, 2049, is also the container the tests look up at
// the CLDB.
FidMsg RootFid() {
  FidMsg f;
  f.set_cid(2049);
  f.set_cinum(16);
  f.set_uniq(2);
  return f;
}

template <typename Req>
void Creds(Req* r) {
  r->mutable_creds()->set_uid(getuid());
  r->mutable_creds()->add_gids(getgid());
}

// The bytes run a, c, e, h, j and repeat only every 78. As 8192 is not a multiple of 78, the
// second block starts with 'e' rather than 'a', so swapped or repeated blocks fail the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 / 3) % 26);
  return s;
}

RpcBinding* Bind(uint32_t ip, uint16_t port, const char* cluster, bool secure) {
  // Peer takes the addresses by pointer, so they sit in static storage that outlives this call.
  // The ninth call reuses the first slot; the tests here make five calls in all.
  static uint32_t ips[8];
  static int n = 0;
  uint32_t* slot = &ips[n++ % 8];
  *slot = ip;
  rpc::Peer p;
  p.ips = slot;
  p.numIps = 1;
  p.port = port;
  p.clusterName = cluster;
  p.secure = secure;
  p.keyType = CldbKey;
  return rpc::GetBinding(p);
}

FidMsg CreateFile(RpcBinding* fs, const std::string& name, bool wireSecure) {
  CreateRequest q;
  *q.mutable_parent() = RootFid();
  q.set_name(name);
  q.mutable_sattr()->set_mode(0644);
  q.mutable_sattr()->set_chunksize(0);
  q.mutable_sattr()->set_wiresecurityenabled(wireSecure);
  q.mutable_sattr()->set_cancompress(false);
  Creds(&q);
  CreateResponse r;
  // A function that returns a value cannot use ASSERT, so a failed create is recorded and the
  // caller still gets whatever child the reply holds.
  EXPECT_EQ(rpc::Call(fs, 28, CreateProc, q, &r), 0);
  EXPECT_EQ(r.status(), 0);
  return r.child();
}

class Modes : public ::testing::Test {
 protected:
  // Runs once, before any test makes a binding; SetUp then sets the call timeout anew for each
  // test.
  static void SetUpTestSuite() { ASSERT_GT(rpc::Start(0, nullptr, 2), 0); }
  void SetUp() override { rpc::SetCallTimeoutSeconds(5); }
};

TEST_F(Modes, SecureClusterAuthenticatesAndSealsWireSecureData) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--secure", "--cluster", "velk.sec", "--cldbs", "1"}));
  Security* s = Security::GetSecurityInstance();
  // The name must match the one given to --cluster and to Bind. The ticket file lies under the
  // cluster's home, so it can be loaded only after Start.
  s->SetClusterOption("velk.sec", "secure", "true");
  ASSERT_EQ(s->SetTicketAndKeyFile((tc.home() + "/tickets/valid").c_str()), 0);
  // The CLDB answers a ticketed call.
  cldb::ContainerLookupRequest lq;
  lq.add_containerid(2049);
  Creds(&lq);
  cldb::ContainerLookupResponse lr;
  ASSERT_EQ(rpc::Call(Bind(0x7F000002, tc.cldbPorts()[0], "velk.sec", true), 2345,
                      cldb::ContainerLookupProc, lq, &lr),
            0);
  EXPECT_EQ(lr.status(), 0);
  // Data of a wire-secure file come back in an envelope whose key the reply
  // carries.
  RpcBinding* fs = Bind(0x7F000002, tc.fsPorts()[0], "velk.sec", true);
  FidMsg f = CreateFile(fs, "sealed", true);
  const std::string plain = Pattern(10000);
  WriteFileRequest w;
  *w.mutable_fid() = f;
  w.set_count(static_cast<uint32_t>(plain.size()));
  w.set_isremote(true);
  Creds(&w);
  // One entry per block, each with the checksum of its plaintext: 10000 bytes give lengths 8192
  // and 1808.
  for (size_t at = 0; at < plain.size(); at += kBlock) {
    auto* bi = w.add_blockinfo();
    size_t n = std::min<size_t>(kBlock, plain.size() - at);
    bi->set_length(static_cast<uint32_t>(n));
    bi->set_crc(BlockChecksum(plain.data() + at, n, 0));
  }
  // iovec has no const form, hence the cast.
  iovec wi{const_cast<char*>(plain.data()), plain.size()};
  rpc::CallArgs wa;
  wa.reqData = &wi;
  wa.reqDataLen = 1;
  WriteFileResponse wr;
  ASSERT_EQ(rpc::Call(fs, 28, FileWriteMCProc, w, &wr, wa), 0);
  ASSERT_EQ(wr.status(), 0);
  ReadFileRequest q;
  *q.mutable_fid() = f;
  // Asks for more than the file holds, so the reply ends at the file's 10000 bytes. The buffer has
  // 64 bytes to spare because a sealed reply is longer than its data.
  q.set_count(20000);
  q.set_isremote(true);
  q.set_maxcompressortype(3);
  Creds(&q);
  std::vector<char> buf(20000 + 64);
  iovec ri{buf.data(), buf.size()};
  rpc::CallArgs ra;
  ra.replyData = &ri;
  ra.replyDataLen = 1;
  ReadFileResponse r;
  ASSERT_EQ(rpc::Call(fs, 28, FileReadMCProc, q, &r, ra), 0);
  ASSERT_EQ(r.status(), 0);
  ASSERT_TRUE(r.has_datakey());
  // The envelope adds 32 bytes: 10032 arrive for 10000 of plaintext.
  ASSERT_EQ(r.encryptedlength(), plain.size() + 32);
  std::string opened(plain.size(), '\0');
  // The input is cut to the sealed length, not the buffer's size, so that unused bytes at the end
  // are not taken as part of the envelope.
  iovec in{buf.data(), r.encryptedlength()}, out{opened.data(), opened.size()};
  int n = 0;
  ASSERT_EQ(EnvelopeDecrypt(reinterpret_cast<const uint8_t*>(r.datakey().key().data()),
                            static_cast<int>(r.datakey().key().size()), &in, 1, &out, 1, &n),
            0);
  EXPECT_EQ(opened, plain);
  ASSERT_EQ(r.blockinfo_size(), 2);
  EXPECT_FALSE(r.blockinfo(0).iscompressed());
  // A file without wire security reads in the clear, also here.
  FidMsg g = CreateFile(fs, "clear", false);
  *q.mutable_fid() = g;
  // The request differs from the first read only in its fid, so the key's absence follows from the
  // file and not from how it was asked for.
  ASSERT_EQ(rpc::Call(fs, 28, FileReadMCProc, q, &r, ra), 0);
  EXPECT_FALSE(r.has_datakey());
}

TEST_F(Modes, SecureFileServerChecksTheTicketsUserNotTheClaimedOne) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--secure", "--cluster", "velk.ext", "--cldbs", "1"}));
  Security* s = Security::GetSecurityInstance();
  s->SetClusterOption("velk.ext", "secure", "true");
  ASSERT_EQ(s->SetTicketAndKeyFile((tc.home() + "/tickets/external").c_str()), 0);
  // The ticket is of user 4242, who may not act for others: the request's
  // claim to be the root directory's owner does not count.
  CreateRequest q;
  *q.mutable_parent() = RootFid();
  q.set_name("mine");
  Creds(&q);
  CreateResponse r;
  // The call itself succeeds; the refusal arrives in the reply's status, so the two are checked
  // apart.
  ASSERT_EQ(rpc::Call(Bind(0x7F000002, tc.fsPorts()[0], "velk.ext", true), 28, CreateProc, q, &r),
            0);
  EXPECT_EQ(r.status(), EACCES);
}

TEST_F(Modes, LocalFileServerUsesTheCallersSegment) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--local-fs", "--cldbs", "1", "--cluster", "velk.local"}));
  ASSERT_EQ(tc.fsIp(), 0x7F000001u);
  // The CLDB names the file server at 127.0.0.1.
  cldb::ContainerLookupRequest lq;
  lq.add_containerid(2049);
  cldb::ContainerLookupResponse lr;
  ASSERT_EQ(rpc::Call(Bind(0x7F000002, tc.cldbPorts()[0], nullptr, false), 2345,
                      cldb::ContainerLookupProc, lq, &lr),
            0);
  EXPECT_EQ(lr.containers(0).mserver().ips(0).host(), 0x7F000001);
  RpcBinding* fs = Bind(0x7F000001, tc.fsPorts()[0], nullptr, false);
  FidMsg f = CreateFile(fs, "local", false);

  const int pages = 16;
  // 16 pages make 131072 bytes, with valid page numbers 0 to 15.
  int id = shmget(IPC_PRIVATE, pages * kBlock, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  char* seg = static_cast<char*>(shmat(id, nullptr, 0));
  // shmat reports failure as -1, not as null.
  ASSERT_NE(seg, reinterpret_cast<char*>(-1));
  // Write: a whole block in page 3 and 100 bytes in page 7.
  const std::string data = Pattern(kBlock + 100);
  // The two pieces lie in pages that are not adjacent, so the server has to follow each block's
  // shmiov to find them.
  std::memcpy(seg + 3 * kBlock, data.data(), kBlock);
  std::memcpy(seg + 7 * kBlock, data.data() + kBlock, 100);
  WriteFileRequest w;
  *w.mutable_fid() = f;
  w.set_count(static_cast<uint32_t>(data.size()));
  w.set_isremote(false);
  w.set_shmsegid(id);
  w.set_needrespattrs(true);
  Creds(&w);
  auto* b0 = w.add_blockinfo();
  b0->set_length(kBlock);
  b0->set_crc(BlockChecksum(data.data(), kBlock, 0));
  // The base is a byte offset from the segment's start, here 24576, not an address in this
  // process.
  b0->add_shmiov()->set_base(3 * kBlock);
  b0->mutable_shmiov(0)->set_len(kBlock);
  auto* b1 = w.add_blockinfo();
  b1->set_length(100);
  b1->set_crc(BlockChecksum(data.data() + kBlock, 100, 0));
  b1->add_shmiov()->set_base(7 * kBlock);
  b1->mutable_shmiov(0)->set_len(100);
  WriteFileResponse wr;
  // No CallArgs are passed: the request carries only offsets, and the data stay in the segment.
  ASSERT_EQ(rpc::Call(fs, 28, FileWriteMCProc | rpc::kNoTimeout, w, &wr), 0);
  ASSERT_EQ(wr.status(), 0);
  EXPECT_EQ(wr.postopattr().size(), data.size());
  // Read from offset 100: block 0's bytes start at 100 in their page.
  ReadFileRequest q;
  *q.mutable_fid() = f;
  // Bytes 100 to 8291 are wanted: 8092 from block 0 and 100 from block 1. Each block touched needs
  // its own page, so two indexes are given for a count of one block.
  q.set_offset(100);
  q.set_count(kBlock);
  q.set_isremote(false);
  q.set_shmsegid(id);
  q.add_shmindex(10);
  q.add_shmindex(12);
  Creds(&q);
  ReadFileResponse r;
  ASSERT_EQ(rpc::Call(fs, 28, FileReadMCProc | rpc::kNoTimeout, q, &r), 0);
  ASSERT_EQ(r.status(), 0);
  EXPECT_FALSE(r.isremote());
  EXPECT_EQ(r.count(), kBlock);
  ASSERT_EQ(r.blockinfo_size(), 2);
  EXPECT_EQ(std::string(seg + 10 * kBlock + 100, kBlock - 100), data.substr(100, kBlock - 100));
  EXPECT_EQ(std::string(seg + 12 * kBlock, 100), data.substr(kBlock, 100));
  // The checksum covers only the 8092 bytes returned. Its last argument is the start offset modulo
  // 4, which is 0 here.
  EXPECT_EQ(r.blockinfo(0).crc(), BlockChecksum(seg + 10 * kBlock + 100, kBlock - 100, 100 % 4));
  // Pages outside the segment are refused.
  q.set_shmindex(1, pages);
  ASSERT_EQ(rpc::Call(fs, 28, FileReadMCProc | rpc::kNoTimeout, q, &r), 0);
  EXPECT_EQ(r.status(), EINVAL);
  // The range starts inside the segment, at 131022, but its 100 bytes run 50 past the end, so
  // checking the start alone would not catch it. b1 still points into w, so the earlier request is
  // changed in place.
  b1->mutable_shmiov(0)->set_base(pages * kBlock - 50);
  ASSERT_EQ(rpc::Call(fs, 28, FileWriteMCProc | rpc::kNoTimeout, w, &wr), 0);
  EXPECT_EQ(wr.status(), EINVAL);
  shmdt(seg);
  // A System V segment outlives its last detach unless it is removed explicitly.
  shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
