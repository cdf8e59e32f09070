// The test cluster's file servers over real sockets: this process calls them
// with the RPC client face. Blocks written are compressed and sealed here with
// the library's own coders and envelope and opened by the cluster with liblzf,
// liblz4, zlib and OpenSSL; blocks read are expanded here with the library's
// coders, so a round trip checks the library against the reference libraries.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/block_checksum.h"
#include "common/compressor.h"
#include "proto/cldb.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/client.h"
#include "security/envelope.h"
#include "testutil/protoc.h"
#include "testutil/testcluster.h"

using namespace velk::fs;
using velk::testutil::TestCluster;

namespace {

// Builds file-server requests, sends them to one of two servers chosen by the container of the
// fid, and checks statuses, attributes, data and the captured bytes. The helpers of the fixture
// form a chain: Create and Mkdir give fids, WriteAt cuts bytes into blocks for Write, and Read
// verifies and expands the blocks of the reply. One cluster serves all tests, so each works in its
// own directory and puts back the switches it changes. Order matters at the end: the decoding test
// needs the calls made before it, and the restart test comes last because it empties the second
// server.
constexpr uint16_t kFs = 28;
// The unit of compression and of checksums. Only a block of exactly this many bytes is ever
// compressed here; shorter pieces go plain.
constexpr uint32_t kBlock = 8192;

FidMsg MakeFid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}
// Fixed fids that need no lookup: both root directories have the numbers 16 and 2, each in the
// first container of its volume.
const FidMsg kRoot = MakeFid(2049, 16, 2);
const FidMsg kVol1Root = MakeFid(2057, 16, 2);

// Gives the form that control lines take, such as "2049.16.2". The tests also compare fids through
// it, since protobuf messages have no equality operator.
std::string FidText(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

// Repeats each letter seven times, so that the data compress well. The seed shifts the start: seed
// 1 begins with seven 'e', seed 0 with seven 'v'. Seeds that differ by 10 give the same bytes, so
// tests that must tell data apart use different digits.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>("velk data "[(i / 7 + seed) % 10]);
  return s;
}

// The request data of a write: blocks as the library's coders make them.
struct Blocks {
  // The block list and the data go together: the lengths in blockinfo add up to data.size(), and
  // count is the number of file bytes they stand for.
  WriteFileRequest req;
  std::string data;
  // Adds one block of file bytes at the request's current end; compressed
  // with `type` when given and the block is whole.
  void Add(const std::string& bytes, int type = -1) {
    // The file position of the new block. It follows from the offset, so the offset has to be set
    // before the first Add and blocks have to be added in file order.
    uint64_t at = req.offset() + req.count();
    auto* bi = req.add_blockinfo();
    std::string sent = bytes;
    if (type >= 0 && bytes.size() == kBlock) {
      std::vector<uint8_t> out(kBlock);
      iovec ov{out.data(), out.size()};
      uint16_t len = 0;
      uint32_t crc = 0;
      // The output has room for one block, and len tells how much of it was used. The checksum
      // that the coder returns is not used; it is computed again below over the bytes that are
      // sent.
      EXPECT_EQ(Compressor::Compress(static_cast<uint32_t>(type),
                                     reinterpret_cast<const uint8_t*>(bytes.data()), kBlock, &ov, 1,
                                     &len, &crc, nullptr),
                0);
      sent.assign(reinterpret_cast<char*>(out.data()), len);
      bi->set_iscompressed(true);
      req.set_compressortype(static_cast<uint32_t>(type));
      // Compressed bytes are always summed in lane 0, wherever the block lies in the file.
      bi->set_crc(BlockChecksum(sent.data(), sent.size(), 0));
    } else {
      // Plain bytes are summed in the lane of their file position modulo 4: a piece that starts at
      // 8190 uses lane 2. Read has to apply the same rule or good data would look corrupt.
      bi->set_crc(BlockChecksum(sent.data(), sent.size(), static_cast<unsigned>(at % 4)));
    }
    // The length counts the bytes sent, and count below the bytes of the file. A whole block that
    // shrinks to 300 bytes adds 300 to the one and 8192 to the other.
    bi->set_length(static_cast<uint32_t>(sent.size()));
    data += sent;
    req.set_count(req.count() + static_cast<uint32_t>(bytes.size()));
  }
};

// One cluster for all tests and static helpers around the calls. A fid decides which server is
// asked, so most tests never name one.
class Fs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The RPC client has to run before the first call, and that is made by SetUp when it creates
    // the test's directory.
    ASSERT_GT(rpc::Start(0, nullptr, 2), 0);
    rpc::SetCallTimeoutSeconds(5);
    tc_ = new TestCluster();
    // The limit of 4 MiB for stored data is there for WriteErrors, which fills it up.
    ASSERT_TRUE(tc_->Start({"--fileservers", "2", "--volume", "vol1", "--max-bytes", "4194304"}));
  }
  static void TearDownTestSuite() {
    delete tc_;
    tc_ = nullptr;
  }
  // Switches on the file servers are not reset here. A test that changes one must set it back, or
  // limit a fault with "times 1".
  void SetUp() override {
    ASSERT_NE(tc_, nullptr);
    // Every test works in a directory of its own.
    dir_ = Mkdir(kRoot, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static RpcBinding* Server(int fs) {
    static uint32_t ip = 0x7F000002;
    rpc::Peer p;
    p.ips = &ip;
    p.numIps = 1;
    p.port = tc_->fsPorts()[static_cast<size_t>(fs)];
    return rpc::GetBinding(p);
  }
  // vol1 (containers 2057..2064 and their snapshots) lives on the second server.
  static int FsOf(const FidMsg& f) {
    // The low 20 bits name the read-write container; a snapshot id sits above them. Masking sends
    // 2057 | 3 << 20 to the same server as 2057.
    uint32_t base = f.cid() & 0xFFFFF;
    return base >= 2057 && base < 2065 ? 1 : 0;
  }
  template <typename Req>
  static void Creds(Req* r, uint32_t uid = getuid()) {
    // The uid is replaced but the gid is appended, so calling this twice on one message changes
    // the user and leaves the group listed twice.
    r->mutable_creds()->set_uid(uid);
    r->mutable_creds()->add_gids(getgid());
  }
  template <typename Resp>
  static int Call(int fs, uint16_t proc, const google::protobuf::MessageLite& req, Resp* resp,
                  const rpc::CallArgs& a = rpc::CallArgs()) {
    // Cleared first, so that a call that fails cannot leave fields of an earlier reply for the
    // test to find.
    resp->Clear();
    int e = rpc::Call(Server(fs), kFs, proc, req, resp, a);
    // The sign tells who failed: a transport or RPC error comes back negative, the server's own
    // status positive. A rejected procedure is -ENOSYS, while a missing name is ENOENT.
    return e != 0 ? -e : resp->status();
  }
  static FidMsg Create(const FidMsg& dir, const std::string& name, uint64_t chunkSize = 0,
                       uint32_t mode = 0644) {
    CreateRequest q;
    *q.mutable_parent() = dir;
    q.set_name(name);
    q.set_needrespattrs(true);
    q.mutable_sattr()->set_mode(mode);
    // 0 is sent and asks for a file without chunks. The value 1 means to leave the field out, so
    // that the server picks the chunk size.
    if (chunkSize != 1) q.mutable_sattr()->set_chunksize(chunkSize);
    Creds(&q);
    CreateResponse r;
    // A failure is reported here and the test goes on with an empty fid, so later errors in the
    // same test may only follow from this one.
    EXPECT_EQ(Call(FsOf(dir), CreateProc, q, &r), 0) << name;
    return r.child();
  }
  static FidMsg Mkdir(const FidMsg& dir, const std::string& name) {
    MkdirRequest q;
    *q.mutable_parent() = dir;
    q.set_name(name);
    q.mutable_sattr()->set_mode(0755);
    Creds(&q);
    MkdirResponse r;
    // SetUp also comes through here with the test's name, so the directory names under the root
    // stay distinct as long as the test names are.
    EXPECT_EQ(Call(FsOf(dir), MkdirProc, q, &r), 0) << name;
    return r.child();
  }
  // Fills the fid and the credentials into the caller's message. The same Blocks can therefore be
  // sent again after a change, as the test with the wrong key does.
  static int Write(const FidMsg& fid, Blocks& b, uint16_t proc = FileWriteMCProc) {
    *b.req.mutable_fid() = fid;
    b.req.set_needrespattrs(true);
    b.req.set_isremote(true);
    Creds(&b.req);
    iovec iov{b.data.data(), b.data.size()};
    rpc::CallArgs a;
    a.reqData = &iov;
    // With no bytes to send, no buffer is passed at all instead of one of length 0.
    a.reqDataLen = b.data.empty() ? 0 : 1;
    WriteFileResponse r;
    return Call(FsOf(fid), proc, b.req, &r, a);
  }
  static int WriteAt(const FidMsg& fid, uint64_t off, const std::string& bytes, int type = -1) {
    Blocks b;
    b.req.set_offset(off);
    for (size_t i = 0; i < bytes.size();) {
      // A piece never crosses a block boundary. For 100 bytes at 8190 the first piece is min(8192
      // - 8190, 100) = 2 bytes and the second takes the other 98.
      size_t n = std::min<size_t>(kBlock - (off + i) % kBlock, bytes.size() - i);
      b.Add(bytes.substr(i, n), type);
      i += n;
    }
    return Write(fid, b);
  }
  // Reads and checks the reply's blocks; expands compressed ones with our coders.
  static int Read(const FidMsg& fid, uint64_t off, uint32_t count, std::string* out,
                  ReadFileResponse* resp = nullptr, uint16_t proc = FileReadMCProc) {
    ReadFileRequest q;
    *q.mutable_fid() = fid;
    q.set_offset(off);
    q.set_count(count);
    q.set_isremote(true);
    // Only the newer read procedure is told that the caller can expand types up to 3; the older
    // one is asked without the field.
    if (proc == FileReadMCProc) q.set_maxcompressortype(3);
    Creds(&q);
    std::vector<char> buf(count + 64);
    iovec iov{buf.data(), buf.size()};
    rpc::CallArgs a;
    a.replyData = &iov;
    a.replyDataLen = 1;
    ReadFileResponse local;
    ReadFileResponse* r = resp != nullptr ? resp : &local;
    int e = Call(FsOf(fid), proc, q, r, a);
    // On an error *out keeps its old content, so a test must look at the result before it compares
    // the data.
    if (e != 0) return e;
    out->clear();
    // Two positions advance here: at counts the bytes received and fo the bytes of the file. They
    // drift apart with each compressed block, and the checksum lane of a plain block comes from
    // fo.
    size_t at = 0;
    uint64_t fo = off;
    for (const auto& bi : r->blockinfo()) {
      std::string sent(buf.data() + at, bi.length());
      at += bi.length();
      if (bi.iscompressed()) {
        EXPECT_EQ(BlockChecksum(sent.data(), sent.size(), 0), bi.crc());
        std::vector<uint8_t> plain(kBlock);
        iovec in{sent.data(), sent.size()};
        // A compressed block that does not name its type is expanded as type 1.
        EXPECT_EQ(Compressor::Decompress(bi.has_compressortype() ? bi.compressortype() : 1, &in, 1,
                                         plain.data(), kBlock, nullptr),
                  static_cast<int>(kBlock));
        out->append(reinterpret_cast<char*>(plain.data()), kBlock);
        fo += kBlock;
      } else {
        // Returned and not reported as a failure, because FaultsAndRestart provokes it on purpose.
        // A bad checksum on a compressed block fails the test at once.
        if (BlockChecksum(sent.data(), sent.size(), static_cast<unsigned>(fo % 4)) != bi.crc()) {
          return -EBADMSG;
        }
        *out += sent;
        fo += sent.size();
      }
    }
    // The count in the reply means file bytes after expansion, not bytes on the wire.
    EXPECT_EQ(out->size(), r->count());
    return 0;
  }
  // The whole path goes to the server of the first directory. That server stops where the path
  // leaves its containers, and the test sees so in pstatus.
  static int Walk(const FidMsg& start, const std::vector<std::string>& comps,
                  PathWalkPlusResponse* r) {
    PathWalkPlusRequest q;
    *q.mutable_parent() = start;
    for (const auto& c : comps) q.add_pathcomponents(c);
    Creds(&q);
    return Call(FsOf(start), PathWalkPlusProc, q, r);
  }
  static FidMsg Lookup(const FidMsg& dir, const std::string& name) {
    PathWalkPlusResponse r;
    EXPECT_EQ(Walk(dir, {name}, &r), 0);
    // The last result is the object itself. If nothing was found, the caller gets an empty fid.
    return r.presult_size() > 0 ? r.presult(r.presult_size() - 1).node() : FidMsg();
  }
  static AttrMsg Attr(const FidMsg& f) {
    GetattrRequest q;
    *q.mutable_node() = f;
    Creds(&q);
    GetattrResponse r;
    EXPECT_EQ(Call(FsOf(f), GetattrProc, q, &r), 0);
    return r.attr();
  }
  static TestCluster* tc_;
  FidMsg dir_;
};
TestCluster* Fs::tc_ = nullptr;

TEST_F(Fs, NullCallAndUnknownProcedures) {
  FsNullProcRequest q;
  q.set_number(41);
  FsNullProcResponse r;
  ASSERT_EQ(rpc::Call(Server(0), kFs, FsNullProc, q, &r), 0);
  EXPECT_EQ(r.number(), 41u);
  EXPECT_EQ(rpc::Call(Server(1), kFs, FsNullProc, q, &r), 0);
  // This goes through rpc::Call and not through the fixture's Call, so the error is positive here.
  EXPECT_EQ(rpc::Call(Server(0), kFs, LookupProc, q, &r), ENOSYS);
}

TEST_F(Fs, CreateIsIdempotentAndNamesTheExistingObject) {
  CreateRequest q;
  *q.mutable_parent() = dir_;
  q.set_name("f");
  q.set_needrespattrs(true);
  q.set_needcontainersize(true);
  q.mutable_sattr()->set_mode(0640);
  q.mutable_sattr()->mutable_atime()->set_sec(1000);
  q.mutable_sattr()->mutable_atime()->set_husec(7);
  *q.mutable_sattr()->mutable_mtime() = q.sattr().atime();
  Creds(&q);
  CreateResponse first, again;
  ASSERT_EQ(Call(0, CreateProc, q, &first), 0);
  EXPECT_TRUE(first.has_containernumblocks());
  EXPECT_EQ(first.postchildattr().type(), FTRegular);
  EXPECT_EQ(first.postchildattr().mode(), 0640u);
  EXPECT_EQ(first.postchildattr().mtime().sec(), 1000u);
  EXPECT_EQ(first.postchildattr().atime().husec(), 7u);
  EXPECT_EQ(Call(0, CreateProc, q, &again), EEXIST);
  // The refusal still carries the fid of the existing file, so a client whose first reply was lost
  // learns the fid by asking again.
  EXPECT_EQ(FidText(again.child()), FidText(first.child()));
  EXPECT_EQ(again.postchildattr().size(), 0u);
  // The times come from the first call, so the second create did not touch the file.
  EXPECT_EQ(again.postchildattr().mtime().sec(), 1000u);
  // Mkdir over it names it too; bad names and parents are refused.
  MkdirRequest m;
  *m.mutable_parent() = dir_;
  m.set_name("f");
  Creds(&m);
  MkdirResponse mr;
  EXPECT_EQ(Call(0, MkdirSUProc, m, &mr), EEXIST);
  // The attributes describe what is there, a regular file, although a directory was asked for.
  EXPECT_EQ(mr.postchildattr().type(), FTRegular);
  struct Bad {
    FidMsg parent;
    const char* name;
    int status;
  } bad[] = {{dir_, "", EINVAL},
             {dir_, "a/b", EINVAL},
             {dir_, "..", EINVAL},
             {first.child(), "x", ENOTDIR},
             {MakeFid(2049, 999999, 1), "x", ESTALE},
             {MakeFid(2057, 16, 2), "x", 19}};  // vol1 lives on the other server
  // All rows go to server 0 whatever the parent is; the last one thus reaches a server that does
  // not hold its container and gets 19. That row also has to stay last, because the capture below
  // is checked for its container and name.
  for (const auto& b : bad) {
    *q.mutable_parent() = b.parent;
    q.set_name(b.name);
    EXPECT_EQ(Call(0, CreateProc, q, &again), b.status) << b.name;
  }
  // The captured request decodes as what was sent.
  std::string last = tc_->Control("fs0 last 11");
  ASSERT_EQ(last.rfind("OK req=", 0), 0u) << last;
  // "OK req=" is 7 characters long, and the hex digits run up to the next space.
  std::string hex = last.substr(7, last.find(' ', 7) - 7), bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  bool ok = false;
  std::string text =
      velk::testutil::ProtocDecode("velk.fs.CreateRequest", "fileserver.proto", bytes, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(text.find("cid: 2057"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"x\""), std::string::npos) << text;
}

TEST_F(Fs, PathWalkStopsWhereTheClientMustAct) {
  FidMsg a = Mkdir(dir_, "a");
  FidMsg f = Create(a, "f");
  SymlinkRequest s;
  *s.mutable_parent() = a;
  s.set_name("ln");
  s.set_symname("/x/y");
  Creds(&s);
  SymlinkResponse sr;
  ASSERT_EQ(Call(0, SymlinkProc, s, &sr), 0);
  VolLinkAddRequest v;
  *v.mutable_parent() = a;
  v.set_name("vl");
  v.set_volname("vol1");
  v.mutable_sattr()->set_mode(0666);
  v.mutable_sattr()->mutable_vollinkattr()->set_type(VolLinkAttrTypeMirror);
  Creds(&v);
  VolLinkAddResponse vr;
  ASSERT_EQ(Call(0, VolLinkAddProc, v, &vr), 0);
  // The field results counts the components that were resolved. In {"a", "ln", "z"} those are "a"
  // and the link itself, so 2, and "z" is never tried. "." and ".." count like names, which gives
  // 4 for {"a", "..", "a", "f"}.
  struct Case {
    std::vector<std::string> comps;
    int status;
    int pstatus;
    size_t results;
  } cases[] = {
      {{"a", "f"}, 0, WalkDone, 2},
      {{"."}, 0, WalkDone, 1},
      {{"a", "..", "a", "f"}, 0, WalkDone, 4},
      {{"a", "ln", "z"}, 0, WalkAbortedAtSymlink, 2},
      {{"a", "vl", "z"}, 0, WalkAbortedAtVolLink, 2},
      {{"a", "nope", "z"}, ENOENT, WalkAbortedOnError, 1},
      {{"a", "f", "z"}, ENOTDIR, WalkAbortedOnError, 2},
  };
  for (const auto& c : cases) {
    PathWalkPlusResponse r;
    // Stopping at a symlink or a volume link is no error: the status is 0 and only pstatus says
    // that the client has to go on. A missing name or a file in the middle of the path gives an
    // errno.
    EXPECT_EQ(Walk(dir_, c.comps, &r), c.status) << c.comps.size();
    EXPECT_EQ(r.pstatus(), c.pstatus) << c.comps.back();
    EXPECT_EQ(static_cast<size_t>(r.presult_size()), c.results) << c.comps.back();
  }
  PathWalkPlusResponse r;
  ASSERT_EQ(Walk(dir_, {"a", "f"}, &r), 0);
  EXPECT_EQ(FidText(r.presult(1).node()), FidText(f));
  EXPECT_EQ(r.presult(1).attr().type(), FTRegular);
  ASSERT_EQ(Walk(dir_, {"a", "vl"}, &r), 0);
  EXPECT_EQ(r.presult(1).attr().volname(), "vol1");
  EXPECT_EQ(r.presult(1).attr().vollinkattr().type(), VolLinkAttrTypeMirror);
  // The mount point of vol1 leads into a container of the other server.
  ASSERT_EQ(Walk(kRoot, {"vol1", "d"}, &r), 0);
  EXPECT_EQ(r.pstatus(), WalkAbortedAtContainer);
  ASSERT_EQ(r.presult_size(), 1);
  // The one result is the root of vol1 and not the mount entry, so the client can continue with
  // "d" from there at the other server.
  EXPECT_EQ(FidText(r.presult(0).node()), FidText(kVol1Root));
  // FsOf picks the second server for this fid, and there the walk can finish.
  ASSERT_EQ(Walk(kVol1Root, {"."}, &r), 0);
  EXPECT_EQ(r.pstatus(), WalkDone);
  // Readlink gives the target; of a file it is refused.
  ReadlinkRequest rl;
  *rl.mutable_node() = sr.child();
  Creds(&rl);
  ReadlinkResponse rlr;
  ASSERT_EQ(Call(0, ReadlinkProc, rl, &rlr), 0);
  EXPECT_EQ(rlr.symname(), "/x/y");
  *rl.mutable_node() = f;
  // The request is used again with only the node changed, so the refusal is due to the kind of
  // object.
  EXPECT_EQ(Call(0, ReadlinkProc, rl, &rlr), EINVAL);
}

TEST_F(Fs, ReaddirPagesByCookie) {
  for (int i = 0; i < 5; i++) Create(dir_, "e" + std::to_string(i));
  ASSERT_TRUE(tc_->Ok("fs0 readdirmax 3"));
  std::vector<std::string> names;
  uint64_t cookie = 0;
  int replies = 0;
  // Ends with eod, or after 10 replies if a wrong cookie made the server send the same page for
  // ever.
  for (bool eod = false; !eod && replies < 10; replies++) {
    ReaddirRequest q;
    *q.mutable_parent() = dir_;
    q.set_cookie(cookie);
    q.set_needrespattrschild(true);
    q.set_dircount(16384);
    q.set_bytecount(1048576);
    Creds(&q);
    ReaddirResponse r;
    ASSERT_EQ(Call(0, ReaddirProc, q, &r), 0);
    for (const auto& e : r.ent()) {
      names.push_back(e.name());
      EXPECT_TRUE(e.has_attr());
      // The cookie of the last entry seen is where the next request goes on. A wrong one would
      // show as a name missing or doubled in the list.
      cookie = e.cookie();
    }
    eod = r.eod();
  }
  ASSERT_TRUE(tc_->Ok("fs0 readdirmax 0"));
  // "." and ".." and five files are 7 entries, sent as 3, 3 and 1.
  EXPECT_EQ(replies, 3);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "e0", "e1", "e2", "e3", "e4"}));
  // The root lists the mount point of vol1 as a directory.
  ReaddirRequest q;
  *q.mutable_parent() = kRoot;
  q.set_needrespattrschild(true);
  Creds(&q);
  ReaddirResponse r;
  ASSERT_EQ(Call(0, ReaddirProc, q, &r), 0);
  bool seen = false;
  for (const auto& e : r.ent()) {
    // Container 2057 shows that the entry leads to the root of the mounted volume; the mount point
    // itself lies in 2049.
    if (e.name() == "vol1") seen = e.attr().type() == FTDirectory && e.node().cid() == 2057;
  }
  EXPECT_TRUE(seen);
}

TEST_F(Fs, RenameUnlinkAndRmdir) {
  FidMsg a = Mkdir(dir_, "a");
  FidMsg b = Mkdir(dir_, "b");
  FidMsg f = Create(a, "f");
  RenameRequest q;
  *q.mutable_srcparent() = a;
  *q.mutable_dstparent() = b;
  q.set_srcname("f");
  q.set_dstname("g");
  q.set_needrespattrs(true);
  Creds(&q);
  RenameResponse r;
  ASSERT_EQ(Call(0, RenameProc, q, &r), 0);
  EXPECT_TRUE(r.has_postsrcparentattr());
  EXPECT_TRUE(r.has_postdstparentattr());
  // The file keeps its fid when it moves, so fids that a client already holds stay good.
  EXPECT_EQ(FidText(Lookup(b, "g")), FidText(f));
  // A rename repeated after it succeeded finds no source, unlike a create, which names the
  // existing object.
  EXPECT_EQ(Call(0, RenameProc, q, &r), ENOENT);
  // A directory does not move below itself.
  *q.mutable_srcparent() = dir_;
  *q.mutable_dstparent() = b;
  q.set_srcname("b");
  q.set_dstname("x");
  EXPECT_EQ(Call(0, RenameProc, q, &r), EINVAL);
  UnlinkRequest u;
  *u.mutable_parent() = dir_;
  u.set_name("b");
  Creds(&u);
  UnlinkResponse ur;
  EXPECT_EQ(Call(0, UnlinkProc, u, &ur), EISDIR);
  RmdirRequest d;
  *d.mutable_parent() = dir_;
  d.set_name("b");
  Creds(&d);
  RmdirResponse dr;
  // Directory b still holds the moved file g. The same request succeeds below, once g is gone.
  EXPECT_EQ(Call(0, RmdirProc, d, &dr), ENOTEMPTY);
  *u.mutable_parent() = b;
  u.set_name("g");
  ASSERT_EQ(Call(0, UnlinkProc, u, &ur), 0);
  EXPECT_EQ(Call(0, UnlinkProc, u, &ur), ENOENT);
  ASSERT_EQ(Call(0, RmdirProc, d, &dr), 0);
  // The removed file's fid is stale.
  GetattrRequest g;
  *g.mutable_node() = f;
  Creds(&g);
  GetattrResponse gr;
  EXPECT_EQ(Call(0, GetattrProc, g, &gr), ESTALE);
}

TEST_F(Fs, SetattrAndPermissions) {
  FidMsg f = Create(dir_, "f");
  ASSERT_EQ(WriteAt(f, 0, Pattern(20000, 1)), 0);
  SetattrRequest q;
  *q.mutable_node() = f;
  q.set_needrespattrs(true);
  q.mutable_sattr()->set_mode(0600);
  q.mutable_sattr()->mutable_mtime()->set_sec(5000);
  q.mutable_sattr()->mutable_mtime()->set_husec(0);
  q.mutable_sattr()->set_size64(100);
  Creds(&q);
  SetattrResponse r;
  // One request changes mode, time and size together. The size of 100 cuts the file down from
  // 20000 bytes.
  ASSERT_EQ(Call(0, SetattrSUProc, q, &r), 0);
  EXPECT_EQ(r.attr().mode(), 0600u);
  EXPECT_EQ(r.attr().size(), 100u);
  std::string got;
  ASSERT_EQ(Read(f, 0, 65536, &got), 0);
  // 65536 bytes were asked for, and the read ends at the new size of 100.
  EXPECT_EQ(got, Pattern(100, 1));
  // Another user: no read (mode 0600), no chmod, no create in a 0755 directory.
  const uint32_t other = getuid() + 1000;
  ReadFileRequest rq;
  *rq.mutable_fid() = f;
  rq.set_count(10);
  // The request is built by hand because Read would send the real uid.
  Creds(&rq, other);
  ReadFileResponse rr;
  EXPECT_EQ(Call(0, FileReadProc, rq, &rr), EACCES);
  Creds(&q, other);
  // Changing the attributes of someone else's file is EPERM, while missing permission bits give
  // EACCES as in the read above.
  EXPECT_EQ(Call(0, SetattrProc, q, &r), EPERM);
  CreateRequest c;
  *c.mutable_parent() = dir_;
  c.set_name("theirs");
  Creds(&c, other);
  CreateResponse cr;
  EXPECT_EQ(Call(0, CreateProc, c, &cr), EACCES);
  Creds(&c, 0);  // root passes
  EXPECT_EQ(Call(0, CreateProc, c, &cr), 0);
}

TEST_F(Fs, BlocksRoundTripThroughTheReferenceCoders) {
  FidMsg f = Create(dir_, "f", 0);  // all in the primary fid
  // Each pass writes over the same file with its own seed, so data left from the pass before would
  // be noticed. After the loop the file holds the pattern of type 3.
  for (uint32_t type : {1u, 2u, 3u}) {
    SetattrRequest s;
    *s.mutable_node() = f;
    // Sets the type for what the server sends back on a read. The type of a written block travels
    // in the write request itself.
    s.mutable_sattr()->set_compressortype(type);
    Creds(&s);
    SetattrResponse sr;
    ASSERT_EQ(Call(0, SetattrProc, s, &sr), 0);
    // Written: two compressed whole blocks and a plain tail of 100 bytes.
    Blocks b;
    b.req.set_offset(0);
    std::string all = Pattern(2 * kBlock + 100, static_cast<int>(type));
    b.Add(all.substr(0, kBlock), static_cast<int>(type));
    b.Add(all.substr(kBlock, kBlock), static_cast<int>(type));
    b.Add(all.substr(2 * kBlock));
    ASSERT_EQ(Write(f, b), 0) << type;
    // Read: whole blocks come back compressed with the file's type.
    ReadFileResponse r;
    std::string got;
    // Asks for 24576 bytes and gets the 16484 that exist, which is why eof is expected.
    ASSERT_EQ(Read(f, 0, 3 * kBlock, &got, &r), 0);
    EXPECT_EQ(got, all);
    ASSERT_EQ(r.blockinfo_size(), 3);
    EXPECT_TRUE(r.blockinfo(0).iscompressed());
    EXPECT_EQ(r.blockinfo(0).compressortype(), type);
    // The last 100 bytes are not a whole block and therefore come plain.
    EXPECT_FALSE(r.blockinfo(2).iscompressed());
    EXPECT_TRUE(r.eof());
  }
  // Procedure 22 gets no lz4 blocks, and with compression off none at all.
  ReadFileResponse r;
  std::string got;
  ASSERT_EQ(Read(f, 0, kBlock, &got, &r, FileReadProc), 0);
  EXPECT_FALSE(r.blockinfo(0).iscompressed());
  ASSERT_TRUE(tc_->Ok("fs0 readcompress off"));
  ASSERT_EQ(Read(f, 0, kBlock, &got, &r), 0);
  EXPECT_FALSE(r.blockinfo(0).iscompressed());
  ASSERT_TRUE(tc_->Ok("fs0 readcompress on"));
  // An unaligned read starts inside its block; the checksum lane follows.
  ASSERT_EQ(Read(f, 8190, 100, &got, &r), 0);
  // The read of 100 bytes at 8190 is cut at 8192 into 2 and 98 bytes. Neither is a whole block, so
  // both come plain, the first summed in lane 2.
  ASSERT_EQ(r.blockinfo_size(), 2);
  EXPECT_EQ(r.blockinfo(0).length(), 2u);
  EXPECT_EQ(got, Pattern(2 * kBlock + 100, 3).substr(8190, 100));
}

TEST_F(Fs, WriteErrors) {
  FidMsg f = Create(dir_, "f", 0);
  struct Case {
    const char* what;
    // Each function breaks one thing in a request that would otherwise be accepted, so the status
    // belongs to that one fault.
    void (*spoil)(Blocks*);
    int status;
  } cases[] = {
      {"bad checksum", [](Blocks* b) { b->req.mutable_blockinfo(0)->set_crc(1); }, 52},
      {"count", [](Blocks* b) { b->req.set_count(7); }, EINVAL},
      {"length beyond data", [](Blocks* b) { b->req.mutable_blockinfo(0)->set_length(9000); },
       EINVAL},
      {"compressed mid-block",
       [](Blocks* b) {
         b->req.mutable_blockinfo(0)->set_iscompressed(true);
         // The checksum is made anew in lane 0, as compressed blocks need. Without that the
         // request would fail on the checksum, and the position in the middle of a block would not
         // be tested.
         b->req.mutable_blockinfo(0)->set_crc(BlockChecksum(b->data.data(), b->data.size(), 0));
       },
       EINVAL},
      {"bad key", [](Blocks* b) { b->req.mutable_datakey()->set_key("short"); }, EINVAL},
  };
  for (const auto& c : cases) {
    Blocks b;
    // An offset that is no multiple of 4 or of the block size puts the block in lane 3 and in the
    // middle of block 0.
    b.req.set_offset(3);
    b.Add(Pattern(500, 0));
    c.spoil(&b);
    EXPECT_EQ(Write(f, b), c.status) << c.what;
  }
  // None of the refused writes may have stored a part of its data.
  EXPECT_EQ(Attr(f).size(), 0u);
  // Beyond the cluster's data limit: ENOSPC, nothing kept.
  FidMsg big = Create(dir_, "big", 1 << 20);
  int status = 0;
  // The first write puts 64 KiB into the primary fid, the others 512 KiB each into chunks. Eight
  // of those make 4160 KiB and pass the limit of 4096, so ENOSPC comes at off = 4 MiB at the
  // latest, well before the loop's bound of 8 MiB.
  for (uint64_t off = 0; status == 0 && off < (8 << 20); off += 512 * 1024) {
    FidMsg chunk = big;
    if (off >= 65536) {
      AllocateFidRequest a;
      *a.mutable_primaryfid() = big;
      // Chunks are 1 MiB here, so off >> 20 is the index. Each chunk is asked for twice or more at
      // most by its two halves and gives the same fid.
      a.set_chunkindex(off >> 20);
      Creds(&a);
      AllocateFidResponse ar;
      ASSERT_EQ(Call(0, AllocateFidProc, a, &ar), 0);
      chunk = ar.fid();
    }
    // Offsets in a chunk's fid count from the start of the chunk: file position 1.5 MiB is offset
    // 512 KiB in chunk 1.
    const uint64_t fo = off >= 65536 ? off % (1 << 20) : off;
    status = WriteAt(chunk, fo, Pattern(off >= 65536 ? 512 * 1024 : 65536, 2));
  }
  EXPECT_EQ(status, ENOSPC);
  SetattrRequest t;
  *t.mutable_node() = big;
  // Gives the space back, since later tests write to the same server under the same limit.
  t.mutable_sattr()->set_size64(0);
  Creds(&t);
  SetattrResponse tr;
  ASSERT_EQ(Call(0, SetattrProc, t, &tr), 0);
}

TEST_F(Fs, EncryptedWriteIsOpenedWithTheSealingKey) {
  FidMsg f = Create(dir_, "f", 0);
  Blocks b;
  b.req.set_offset(0);
  std::string plain = Pattern(20000, 4);
  // Makes blocks of 8192, 8192 and 3616 bytes. Their checksums are taken here, before the data are
  // sealed, so the server can verify them only after opening the envelope.
  for (size_t i = 0; i < plain.size(); i += kBlock) b.Add(plain.substr(i, kBlock));
  std::string key(32, '\x11');
  std::string sealed(plain.size() + 32, '\0');
  iovec in{b.data.data(), b.data.size()}, out{sealed.data(), sealed.size()};
  int n = 0;
  ASSERT_EQ(EnvelopeEncrypt(reinterpret_cast<const uint8_t*>(key.data()), 32, &in, 1, &out, 1, &n),
            0);
  // The envelope adds 32 bytes to the 20000.
  ASSERT_EQ(n, 20032);
  // Only the data change; the block list still describes the plain bytes. This has to come after
  // the sealing, which reads from b.data.
  b.data = sealed;
  b.req.set_encryptedlength(static_cast<uint32_t>(n));
  b.req.mutable_datakey()->set_key(key);
  ASSERT_EQ(Write(f, b), 0);
  std::string got;
  ASSERT_EQ(Read(f, 0, 20000, &got), 0);
  EXPECT_EQ(got, plain);
  // A wrong key fails the tag.
  b.req.mutable_datakey()->set_key(std::string(32, '\x12'));
  EXPECT_EQ(Write(f, b), EINVAL);
}

TEST_F(Fs, ChunksFidMapsHolesAndTruncate) {
  const uint64_t cs = 131072;
  FidMsg f = Create(dir_, "f", cs);
  ASSERT_EQ(WriteAt(f, 0, Pattern(65536, 5)), 0);
  // Chunk 2 (file bytes 262144..) gets a fid in a data container of the volume.
  AllocateFidRequest a;
  *a.mutable_primaryfid() = f;
  a.set_chunkindex(2);
  a.set_checkpermsforowner(true);
  Creds(&a);
  AllocateFidResponse ar, again;
  ASSERT_EQ(Call(0, AllocateFidProc, a, &ar), 0);
  // The chunk gets one of the containers 2050 to 2052, not 2049, which holds the names.
  EXPECT_GT(ar.fid().cid(), 2049u);
  EXPECT_LT(ar.fid().cid(), 2049u + 4);
  // The reply also describes the container and its server, so a client can write to the chunk
  // without asking the CLDB first.
  EXPECT_EQ(static_cast<uint32_t>(ar.cinfo().containerid()), ar.fid().cid());
  EXPECT_EQ(ar.cinfo().mserver().ips(0).port(), tc_->fsPorts()[0]);
  ASSERT_EQ(Call(0, AllocateFidProc, a, &again), 0);
  // Asking again for the same chunk gives the same fid and not a second one, so a repeated request
  // loses nothing.
  EXPECT_EQ(FidText(again.fid()), FidText(ar.fid()));
  ASSERT_EQ(WriteAt(ar.fid(), 100, Pattern(300, 6)), 0);
  // Writing 300 bytes at 100 in chunk 2 moves the end of the file to 262144 + 400. The write went
  // to the chunk's fid, yet the size shows at the primary one.
  EXPECT_EQ(Attr(f).size(), 2 * cs + 400);
  GetFidMapRequest m;
  *m.mutable_primaryfid() = f;
  m.set_chunkindex(0);
  m.set_nchunks(4);
  Creds(&m);
  GetFidMapResponse mr;
  ASSERT_EQ(Call(0, GetFidMapProc, m, &mr), 0);
  // Each chunk asked for has an entry, holes too, so an entry's place gives its index. Chunk 0
  // counts as a hole although the file has data there: its first 64 KiB are in the primary fid.
  ASSERT_EQ(mr.fid_size(), 4);
  EXPECT_EQ(mr.fid(0).cid(), 0u);  // never written: a hole
  EXPECT_EQ(mr.fid(1).cid(), 0u);
  EXPECT_EQ(FidText(mr.fid(2)), FidText(ar.fid()));
  EXPECT_TRUE(mr.eof());
  // In an allocated chunk, unwritten bytes read as zeros.
  std::string got;
  ASSERT_EQ(Read(ar.fid(), 0, 400, &got), 0);
  EXPECT_EQ(got, std::string(100, '\0') + Pattern(300, 6));
  // Truncating drops the chunk; its fid turns stale.
  SetattrRequest t;
  *t.mutable_node() = f;
  t.mutable_sattr()->set_size64(1000);
  Creds(&t);
  SetattrResponse tr;
  ASSERT_EQ(Call(0, SetattrProc, t, &tr), 0);
  EXPECT_EQ(Read(ar.fid(), 0, 10, &got), ESTALE);
  // The same map request as before; chunk 2 is now a hole again.
  ASSERT_EQ(Call(0, GetFidMapProc, m, &mr), 0);
  EXPECT_EQ(mr.fid(2).cid(), 0u);
  // A chunk of a file without chunks, and a fid stale on purpose.
  FidMsg flat = Create(dir_, "flat", 0);
  *a.mutable_primaryfid() = flat;
  // The request still asks for chunk 2 and differs from the good one only in the file, which was
  // created with chunk size 0.
  EXPECT_EQ(Call(0, AllocateFidProc, a, &ar), EINVAL);
  std::string now = tc_->Control("fs0 stale " + FidText(flat));
  ASSERT_EQ(now.rfind("OK ", 0), 0u) << now;
  EXPECT_EQ(Read(flat, 0, 10, &got), ESTALE);
  // The control line gives the file a new fid and answers with it. The name leads to the new fid,
  // so a client recovers from ESTALE by looking the name up again.
  EXPECT_EQ(now.substr(3), FidText(Lookup(dir_, "flat")));
}

TEST_F(Fs, KeyValueStoreLookupAndScanBatches) {
  CreateKvstoreRequest c;
  *c.mutable_parent() = dir_;
  c.set_name("kv");
  c.mutable_sattr()->set_mode(0644);
  c.mutable_sattr()->set_keytype(LongKey);
  Creds(&c);
  CreateKvstoreResponse cr;
  ASSERT_EQ(Call(0, CreateKvstoreProc, c, &cr), 0);
  EXPECT_EQ(Attr(cr.child()).type(), FTKvstore);
  // Put in out of order, so that the sorted result of the scan is the server's work.
  for (int k : {30, 10, 50, 20, 40}) {
    ASSERT_TRUE(tc_->Ok("fs0 kvput " + FidText(cr.child()) + " " + std::to_string(k) + " v" +
                        std::to_string(k)));
  }
  KvstoreLookupRequest l;
  *l.mutable_fid() = cr.child();
  l.mutable_key()->set_type(LongKey);
  l.mutable_key()->set_longkey(20);
  Creds(&l);
  KvstoreLookupResponse lr;
  ASSERT_EQ(Call(0, KvstoreLookupProc, l, &lr), 0);
  EXPECT_EQ(lr.value(), "v20");
  l.mutable_key()->set_longkey(21);
  // Only an exact key matches; 21 does not fall back to its neighbour 20.
  EXPECT_EQ(Call(0, KvstoreLookupProc, l, &lr), ENOENT);
  l.mutable_key()->set_type(VarKey);
  // The store was made for long keys, so a key of another type is an invalid request and not a
  // missing entry.
  EXPECT_EQ(Call(0, KvstoreLookupProc, l, &lr), EINVAL);
  // Batches of two from 15 up to (not including) 50, continued by cookie.
  ASSERT_TRUE(tc_->Ok("fs0 kvbatch 2"));
  KvstoreScanRequest s;
  *s.mutable_fid() = cr.child();
  s.mutable_startkey()->set_type(LongKey);
  s.mutable_startkey()->set_longkey(15);
  s.mutable_endkey()->set_type(LongKey);
  s.mutable_endkey()->set_longkey(50);
  Creds(&s);
  std::vector<uint64_t> keys;
  int batches = 0;
  // The bound of 5 ends the test if the server claimed for ever that there is more.
  for (bool more = true; more && batches < 5; batches++) {
    KvstoreScanResponse sr;
    ASSERT_EQ(Call(0, KvstoreScanProc, s, &sr), 0);
    for (const auto& kv : sr.kvmsg()) {
      keys.push_back(kv.key().longkey());
      EXPECT_EQ(kv.value(), "v" + std::to_string(kv.key().longkey()));
    }
    more = sr.hasmore();
    // The cookie takes the place of the start key and the end key stays. The first batch gives 20
    // and 30, the second only 40, because 50 is excluded.
    if (more) *s.mutable_startkey() = sr.cookie();
  }
  ASSERT_TRUE(tc_->Ok("fs0 kvbatch 100"));
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(keys, (std::vector<uint64_t>{20, 30, 40}));
}

TEST_F(Fs, DanglingFilesRootsSizesAndAdvice) {
  CreateDanglingWithTimeoutRequest d;
  d.set_cid(2050);
  d.set_ftype(FTRegular);
  d.mutable_sattr()->set_mode(0666);
  d.mutable_sattr()->set_chunksize(0);
  d.mutable_sattr()->set_compressortype(2);
  d.set_deleteaftersecs(7200);
  d.set_deleteflags(DeleteTypeMe);
  Creds(&d);
  CreateDanglingWithTimeoutResponse dr;
  ASSERT_EQ(Call(0, CreateDanglingWithTimeoutProc, d, &dr), 0);
  // Kept as a copy, because dr is used again for the calls that fail.
  const FidMsg dangling = dr.child();
  EXPECT_EQ(dangling.cid(), 2050u);
  EXPECT_EQ(Attr(dangling).chunksize(), 0u);
  ASSERT_EQ(WriteAt(dangling, 0, Pattern(100, 7)), 0);
  d.set_cid(2058);
  // Container 2058 belongs to the second server, and this call goes to the first.
  EXPECT_EQ(Call(0, CreateDanglingWithTimeoutProc, d, &dr), 19);
  // The container is put back to a good one, so that the file type is the only thing wrong.
  d.set_cid(2050);
  d.set_ftype(FTDirectory);
  EXPECT_EQ(Call(0, CreateDanglingWithTimeoutProc, d, &dr), EINVAL);

  GetRootRequest g;
  g.set_cid(2057);
  Creds(&g);
  GetRootResponse gr;
  ASSERT_EQ(Call(1, GetRootProc, g, &gr), 0);
  EXPECT_EQ(FidText(gr.fid()), FidText(kVol1Root));
  g.set_cid(2058);
  // 2058 belongs to vol1 too, but the root directory is in the volume's first container only.
  EXPECT_EQ(Call(1, GetRootProc, g, &gr), EINVAL);

  ContainerStatRequest c;
  c.set_cid(2050);
  Creds(&c);
  ContainerStatResponse cr;
  ASSERT_EQ(Call(0, ContainerStatProc, c, &cr), 0);
  // The file written above lies in this container, so its block count cannot be 0.
  EXPECT_GT(cr.nblocks(), 0u);

  AdviseFileRequest a;
  *a.mutable_fid() = dangling;
  a.set_type(ADVISE_FILE_WILLNEED);
  a.set_count(100);
  Creds(&a);
  AdviseFileResponse ar;
  EXPECT_EQ(Call(0, AdviseFileProc, a, &ar), 0);
  *a.mutable_fid() = MakeFid(2050, 5, 5);
  EXPECT_EQ(Call(0, AdviseFileProc, a, &ar), ESTALE);
}

TEST_F(Fs, MountsLinksAndPathsOfFids) {
  // A file of vol1 has its path inside vol1; the mount point of vol1 has its
  // path in the root volume.
  FidMsg d = Mkdir(kVol1Root, "pd");
  FidMsg f = Create(d, "pf");
  GetPathForFidRequest p;
  *p.mutable_node() = f;
  Creds(&p);
  GetPathForFidResponse pr;
  ASSERT_EQ(Call(1, GetPathForFidProc, p, &pr), 0);
  // The path starts at the root of the file's own volume, so "/vol1" is not part of it.
  EXPECT_EQ(pr.pathname(), "/pd/pf");
  EXPECT_EQ(pr.volid(), 2u);
  *p.mutable_node() = MakeFid(2049, 257, 1);
  ASSERT_EQ(Call(0, GetPathForFidProc, p, &pr), 0);
  EXPECT_EQ(pr.pathname(), "/vol1");
  EXPECT_EQ(pr.volid(), 1u);

  VolMountRequest m;
  *m.mutable_parent() = dir_;
  m.set_name("again");
  m.set_volname("vol1");
  m.set_pathname("/x/again");
  Creds(&m);
  VolMountResponse mr;
  ASSERT_EQ(Call(0, VolMountProc, m, &mr), 0);
  // The reply names the root of the mounted volume and not the new entry, so the client can go on
  // from it at once.
  EXPECT_EQ(FidText(mr.child()), FidText(kVol1Root));
  m.set_volname("nosuch");
  // The name changes as well; "again" already exists, and the error should come from the unknown
  // volume.
  m.set_name("other");
  EXPECT_EQ(Call(0, VolMountProc, m, &mr), ENOENT);
  PathWalkPlusResponse w;
  ASSERT_EQ(Walk(dir_, {"again", "pd"}, &w), 0);
  EXPECT_EQ(w.pstatus(), WalkAbortedAtContainer);
  VolUnmountRequest u;
  *u.mutable_parent() = dir_;
  u.set_name("again");
  Creds(&u);
  VolUnmountResponse ur;
  ASSERT_EQ(Call(0, VolUnmountProc, u, &ur), 0);
  EXPECT_EQ(Call(0, VolUnmountProc, u, &ur), ENOENT);

  VolLinkAddRequest l;
  *l.mutable_parent() = dir_;
  l.set_name("link");
  l.set_volname("vol1");
  l.mutable_sattr()->mutable_vollinkattr()->set_type(VolLinkAttrTypeWritable);
  l.mutable_sattr()->mutable_vollinkattr()->set_hidden(true);
  Creds(&l);
  VolLinkAddResponse lr;
  ASSERT_EQ(Call(0, VolLinkAddProc, l, &lr), 0);
  EXPECT_EQ(Call(0, VolLinkAddProc, l, &lr), EEXIST);
  // Hidden: listed only on request.
  ReaddirRequest q;
  *q.mutable_parent() = dir_;
  Creds(&q);
  ReaddirResponse qr;
  ASSERT_EQ(Call(0, ReaddirProc, q, &qr), 0);
  // Only "." and "..": the mount was removed above, and the hidden link is not counted.
  EXPECT_EQ(qr.ent_size(), 2);
  q.set_showhidden(true);
  ASSERT_EQ(Call(0, ReaddirProc, q, &qr), 0);
  EXPECT_EQ(qr.ent_size(), 3);
  VolLinkRemoveRequest lx;
  *lx.mutable_parent() = dir_;
  lx.set_name("link");
  Creds(&lx);
  VolLinkRemoveResponse lxr;
  ASSERT_EQ(Call(0, VolLinkRemoveProc, lx, &lxr), 0);

  // A dangling file entered into a directory.
  CreateDanglingWithTimeoutRequest dg;
  dg.set_cid(2049);
  Creds(&dg);
  CreateDanglingWithTimeoutResponse dgr;
  ASSERT_EQ(Call(0, CreateDanglingWithTimeoutProc, dg, &dgr), 0);
  DirConnectRequest dc;
  *dc.mutable_parent() = dir_;
  *dc.mutable_child() = dgr.child();
  dc.set_name("joined");
  Creds(&dc);
  DirConnectResponse dcr;
  ASSERT_EQ(Call(0, DirConnectProc, dc, &dcr), 0);
  // The file had no name until now. Entering it into the directory keeps its fid.
  EXPECT_EQ(FidText(Lookup(dir_, "joined")), FidText(dgr.child()));
}

TEST_F(Fs, SnapshotsWithVerifierAndRemoval) {
  FidMsg f = Create(kVol1Root, "snapped");
  ASSERT_EQ(WriteAt(f, 0, Pattern(3000, 8)), 0);
  SnapVolumeV2Request s;
  s.set_snapname("s1");
  s.set_volid(2);
  s.set_rwrootcid(2057);
  // A number chosen by the caller and returned with the snapshot. After EEXIST the caller can tell
  // by it whether the existing snapshot is its own.
  s.set_verifier(12345);
  Creds(&s);
  SnapVolumeResponse r;
  ASSERT_EQ(Call(1, SnapVolumeV2Proc, s, &r), 0);
  const int32_t id = r.snapshotinfo().snapshotid();
  // A retry finds its own, complete snapshot.
  ASSERT_EQ(Call(1, SnapVolumeV2Proc, s, &r), EEXIST);
  EXPECT_EQ(r.snapshotinfo().verifier(), 12345u);
  EXPECT_FALSE(r.snapshotinfo().snapshotinprogress());
  EXPECT_EQ(r.snapshotinfo().snapshotid(), id);
  // The snapshot holds the data as they were, read-only.
  FidMsg sf = f;
  // The snapshot's copy of the file has the same inode numbers, and only the container changes:
  // with id 1, 2057 becomes 2057 + 1048576 = 1050633.
  sf.set_cid(f.cid() | static_cast<uint32_t>(id) << 20);
  // The live file is changed before the snapshot is read; otherwise a snapshot that merely pointed
  // at the live data would pass as well.
  ASSERT_EQ(WriteAt(f, 0, Pattern(3000, 9)), 0);
  std::string got;
  ASSERT_EQ(Read(sf, 0, 3000, &got), 0);
  EXPECT_EQ(got, Pattern(3000, 8));
  EXPECT_EQ(WriteAt(sf, 0, "x"), EROFS);
  // Half made: removed through the CLDB, then made again.
  ASSERT_TRUE(tc_->Ok("fs1 snapinprogress 2 s1 on"));
  ASSERT_EQ(Call(1, SnapVolumeV2Proc, s, &r), EEXIST);
  // The same EEXIST now has to be treated differently: the flag says that the snapshot was never
  // finished, so it cannot be used as it is.
  EXPECT_TRUE(r.snapshotinfo().snapshotinprogress());
  static uint32_t ip = 0x7F000002;
  rpc::Peer cp;
  cp.ips = &ip;
  cp.numIps = 1;
  cp.port = tc_->cldbPorts()[0];
  cldb::SnapshotRemoveRequest rm;
  rm.set_snapshotid(id);
  cldb::SnapshotRemoveResponse rmr;
  // The removal goes to the CLDB and not to the file server. That the same name can be used again
  // below shows that it reached the file server.
  ASSERT_EQ(rpc::Call(rpc::GetBinding(cp), 2345, cldb::SnapshotRemoveProc, rm, &rmr), 0);
  ASSERT_EQ(rmr.status(), 0);
  ASSERT_EQ(Call(1, SnapVolumeV2Proc, s, &r), 0);
  // The new snapshot has its own id, so container ids made from the old one do not lead to it.
  EXPECT_NE(r.snapshotinfo().snapshotid(), id);
  s.set_volid(1);
  // Container 2057 is the root of volume 2, so together with volume 1 the request contradicts
  // itself.
  EXPECT_EQ(Call(1, SnapVolumeV2Proc, s, &r), EINVAL);
}

// Reads the captures of the calls that the tests above made (so it runs after
// them, in file order): each request and reply decodes with protoc against
// proto/fileserver.proto.
TEST_F(Fs, CapturedMessagesDecodeWithProtoc) {
  // Names the server whose capture is read. It is fs1 for the calls that the tests above made on
  // vol1, and fs0 for the rest.
  struct Proc {
    const char* server;
    int proc;
    const char* req;
    const char* resp;
  } procs[] = {
      {"fs0", GetattrProc, "GetattrRequest", "GetattrResponse"},
      {"fs0", SetattrProc, "SetattrRequest", "SetattrResponse"},
      {"fs0", SetattrSUProc, "SetattrRequest", "SetattrResponse"},
      {"fs0", GetFidMapProc, "GetFidMapRequest", "GetFidMapResponse"},
      {"fs0", ReaddirProc, "ReaddirRequest", "ReaddirResponse"},
      {"fs0", CreateProc, "CreateRequest", "CreateResponse"},
      {"fs0", MkdirProc, "MkdirRequest", "MkdirResponse"},
      {"fs0", MkdirSUProc, "MkdirRequest", "MkdirResponse"},
      {"fs0", UnlinkProc, "UnlinkRequest", "UnlinkResponse"},
      {"fs0", RmdirProc, "RmdirRequest", "RmdirResponse"},
      {"fs0", RenameProc, "RenameRequest", "RenameResponse"},
      {"fs0", SymlinkProc, "SymlinkRequest", "SymlinkResponse"},
      {"fs0", ReadlinkProc, "ReadlinkRequest", "ReadlinkResponse"},
      {"fs0", AllocateFidProc, "AllocateFidRequest", "AllocateFidResponse"},
      {"fs1", GetPathForFidProc, "GetPathForFidRequest", "GetPathForFidResponse"},
      {"fs0", PathWalkPlusProc, "PathWalkPlusRequest", "PathWalkPlusResponse"},
      {"fs0", FileReadProc, "ReadFileRequest", "ReadFileResponse"},
      {"fs0", FileReadMCProc, "ReadFileRequest", "ReadFileResponse"},
      {"fs0", FileWriteMCProc, "WriteFileRequest", "WriteFileResponse"},
      {"fs0", CreateKvstoreProc, "CreateKvstoreRequest", "CreateKvstoreResponse"},
      {"fs0", KvstoreLookupProc, "KvstoreLookupRequest", "KvstoreLookupResponse"},
      {"fs0", KvstoreScanProc, "KvstoreScanRequest", "KvstoreScanResponse"},
      {"fs0", CreateDanglingWithTimeoutProc, "CreateDanglingWithTimeoutRequest",
       "CreateDanglingWithTimeoutResponse"},
      {"fs1", GetRootProc, "GetRootRequest", "GetRootResponse"},
      {"fs0", ContainerStatProc, "ContainerStatRequest", "ContainerStatResponse"},
      {"fs1", SnapVolumeV2Proc, "SnapVolumeV2Request", "SnapVolumeResponse"},
      {"fs0", VolMountProc, "VolMountRequest", "VolMountResponse"},
      {"fs0", VolUnmountProc, "VolUnmountRequest", "VolUnmountResponse"},
      {"fs0", VolLinkAddProc, "VolLinkAddRequest", "VolLinkAddResponse"},
      {"fs0", VolLinkRemoveProc, "VolLinkRemoveRequest", "VolLinkRemoveResponse"},
      {"fs0", DirConnectProc, "DirConnectRequest", "DirConnectResponse"},
      {"fs0", AdviseFileProc, "AdviseFileRequest", "AdviseFileResponse"},
      {"fs0", FsNullProc, "FsNullProcRequest", "FsNullProcResponse"},
  };
  auto unhex = [](const std::string& h) {
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return b;
  };
  for (const auto& p : procs) {
    std::string last = tc_->Control(std::string(p.server) + " last " + std::to_string(p.proc));
    ASSERT_EQ(last.rfind("OK req=", 0), 0u) << p.proc << ": " << last;
    // " reply=" is 7 characters like "OK req=", so the request's hex runs from 7 to rep and the
    // reply's starts at rep + 7.
    size_t rep = last.find(" reply=");
    for (const auto& [type, hex] : {std::make_pair(p.req, last.substr(7, rep - 7)),
                                    std::make_pair(p.resp, last.substr(rep + 7))}) {
      bool ok = false;
      std::string text = velk::testutil::ProtocDecode(std::string("velk.fs.") + type,
                                                      "fileserver.proto", unhex(hex), &ok);
      EXPECT_TRUE(ok) << type;
      if (std::string(type).find("Response") != std::string::npos) {
        // The status has to be in the bytes even when it is 0. protoc prints only the fields that
        // are there, so a reply without one would be noticed here.
        EXPECT_NE(text.find("status: "), std::string::npos) << type << "\n" << text;
      }
    }
  }
}

TEST_F(Fs, FaultsAndRestart) {
  FidMsg f = Create(dir_, "f", 0);
  ASSERT_EQ(WriteAt(f, 0, Pattern(100, 1)), 0);
  std::string got;
  // The new read procedure is not known: ENOSYS, the old one works.
  ASSERT_TRUE(tc_->Ok("fs0 fault 122 reject times 1"));
  // Negative, since the call was refused by the RPC layer and no reply message came.
  EXPECT_EQ(Read(f, 0, 100, &got), -ENOSYS);
  EXPECT_EQ(Read(f, 0, 100, &got, nullptr, FileReadProc), 0);
  // A corrupt checksum once, then good data.
  ASSERT_TRUE(tc_->Ok("fs0 corruptread 1"));
  EXPECT_EQ(Read(f, 0, 100, &got), -EBADMSG);
  EXPECT_EQ(Read(f, 0, 100, &got), 0);
  // A status for the next write only; the write is not done.
  ASSERT_TRUE(tc_->Ok("fs0 fault 123 status 119 times 1"));
  // Positive, since the server answered. The old data are read back below to show that it did so
  // without writing.
  EXPECT_EQ(WriteAt(f, 0, Pattern(100, 2)), 119);
  ASSERT_EQ(Read(f, 0, 100, &got), 0);
  EXPECT_EQ(got, Pattern(100, 1));
  // A dropped reply after the write was done: the data are there.
  rpc::SetCallTimeoutSeconds(1);
  ASSERT_TRUE(tc_->Ok("fs0 fault 123 drop times 1"));
  // The client sees only a timeout and cannot know whether the write was done. Here it was, so a
  // client that repeats it must send the same bytes to the same place.
  EXPECT_EQ(WriteAt(f, 0, Pattern(100, 3)), -ETIMEDOUT);
  rpc::SetCallTimeoutSeconds(5);
  ASSERT_EQ(Read(f, 0, 100, &got), 0);
  EXPECT_EQ(got, Pattern(100, 3));
  EXPECT_EQ(tc_->Calls("fs0", FileWriteMCProc) > 0, true);
  // A file server restarted starts empty, and never hands out a fid of its
  // earlier life unless told to.
  ASSERT_TRUE(tc_->Ok("fs1 restart"));
  const FidMsg before = Create(kVol1Root, "before");
  ASSERT_TRUE(tc_->Ok("fs1 restart"));
  const FidMsg after = Create(kVol1Root, "after");
  std::string stat = tc_->Control("fs1 stat " + FidText(kVol1Root));
  // One entry is "after" alone: "before" and the files of the earlier tests in vol1 went with the
  // restart.
  EXPECT_NE(stat.find(" entries=1"), std::string::npos) << stat;
  EXPECT_EQ(after.cinum(), before.cinum());
  // The inode number is handed out again but uniq differs, so a fid from before the restart cannot
  // be taken for the new file.
  EXPECT_NE(after.uniq(), before.uniq());
  ASSERT_TRUE(tc_->Ok("fs1 restart same-fids"));
  // With same-fids the numbering repeats, and a different file gets exactly the fid that "after"
  // had. A client that still holds the old fid would then reach the new file without an error.
  EXPECT_EQ(FidText(Create(kVol1Root, "again")), FidText(after));
}

}  // namespace
