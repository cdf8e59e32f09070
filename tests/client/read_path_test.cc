// The read path over an in-memory file server that builds its replies with
// the reference coders (liblzf, liblz4, zlib, OpenSSL; testing/cluster's
// fs_blocks) and places the reply data the way the RPC layer does: through
// the reply-data callback, failing the call when the chosen buffers cannot
// hold the data. Caller buffers carry guard bytes on both sides.
#include "client/read_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "client/page_pool.h"
#include "client/read_reply.h"
#include "cluster/fs_blocks.h"
#include "proto/fileserver.pb.h"

namespace velk::fs {
namespace {

using velk::testcluster::CompressBlock;
using velk::testcluster::RandomKey;
using velk::testcluster::SealEnvelope;
using velk::testcluster::XorChecksum;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kB = 8192;

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
Key K(const FidMsg& f) { return {f.cid(), f.cinum(), f.uniq()}; }
FidMsg F(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}
RpcBinding* Binding(uint32_t cid) {
  return reinterpret_cast<RpcBinding*>(static_cast<uintptr_t>(cid) << 12);
}

// Random bytes, or random words (which every coder shrinks).
std::string Random(size_t n, uint32_t seed, bool compressible) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "velk ", "chunk ", "block "};
  std::mt19937 g(seed);
  std::string s;
  while (s.size() < n) {
    if (compressible) {
      s += kWords[g() % 6];
    } else {
      s += static_cast<char>(g());
    }
  }
  s.resize(n);
  return s;
}

// One file: the primary fid's bytes and the chunks' bytes, each at their
// offsets inside their fid.
struct FakeServer final : FsSender, ContainerRoutes, FidmapSource {
  struct Sent {
    uint16_t proc;
    ReadFileRequest req;
  };
  std::map<Key, std::string> data;  // fid -> its bytes
  // Reads by name: (directory, name) -> the file's fid, and the attributes
  // their replies carry.
  std::map<std::pair<Key, std::string>, FidMsg> names;
  AttrMsg nameAttr;
  std::map<uint64_t, FidMsg> chunks;
  FidMsg primary = F(2049, 100, 1);
  uint32_t compress = 0;  // compression type of whole blocks, 0: none
  bool encrypt = false;
  int staleReads = 0;    // read replies that answer 116
  int corruptReads = 0;  // read replies with a wrong checksum on block 0
  bool enosys122 = false;
  std::function<void(ReadFileResponse*, std::string*)> mutate;
  // Per request: a status to answer (> 0), a bad checksum (< 0), or 0.
  std::function<int(const ReadFileRequest&)> answer;
  std::vector<Sent> sent;
  int fetches = 0;
  int compressedBlocks = 0;

  // ContainerRoutes
  RpcBinding* GetBinding(uint32_t cid, bool, int* serverId) override {
    *serverId = 0;
    return Binding(cid);
  }
  void RemoveServer(uint32_t, RpcBinding*, bool, int) override {}
  void RemoveEntryForCid(uint32_t) override {}
  int ReportNodeFailure(uint32_t, RpcBinding*, int) override { return 0; }
  int NumFileServers(uint32_t) override { return 1; }
  bool IsHardMount() override { return false; }
  uint64_t PeerOf(RpcBinding*) override { return 0; }

  // FidmapSource
  int FetchFidsForChunks(Inode*, uint64_t idx, int count, FidMsg* fids, uint32_t* bm) override {
    fetches++;
    for (int i = 0; i < count; i++) {
      auto it = chunks.find(idx + i);
      fids[i] = it != chunks.end() ? it->second : F(0, 0, 0);
      *bm |= 1u << i;
    }
    return 0;
  }
  int AllocateFid(Inode*, uint64_t, FidMsg*) override { return ENOSYS; }

  // Sends that overlap: a started send runs when some send is waited for,
  // and then every send out runs, the last started first (replies complete
  // in any order). The buffers named by a send are its own until its wait.
  struct Out {
    RpcBinding* b;
    uint16_t proc;
    const google::protobuf::MessageLite* m;
    google::protobuf::MessageLite* resp;
    rpc::CallArgs args;
    std::string atStart;
    bool done = false;
    int rc = 0;
  };
  std::vector<std::unique_ptr<Out>> out;
  size_t maxOut = 0;  // the most sends out at once
  void Start(RpcBinding* b, uint16_t, uint16_t proc, const google::protobuf::MessageLite& m,
             google::protobuf::MessageLite* resp, const rpc::CallArgs& args,
             FsPendingSend* p) override {
    // The request as it leaves: later changes to it are the caller's fault.
    sent.push_back({proc, static_cast<const ReadFileRequest&>(m)});
    out.push_back(std::make_unique<Out>(Out{b, proc, &m, resp, args, m.SerializeAsString()}));
    p->fake = out.back().get();
    size_t n = 0;
    for (const auto& o : out) n += o->done ? 0 : 1;
    maxOut = std::max(maxOut, n);
  }
  int Wait(FsPendingSend* p) override {
    auto* mine = static_cast<Out*>(p->fake);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      Out& o = **it;
      if (o.done) continue;
      EXPECT_EQ(o.m->SerializeAsString(), o.atStart);  // untouched while out
      o.rc = Run(o.b, o.proc, *o.m, o.resp, o.args);
      o.done = true;
    }
    const int rc = mine->rc;
    out.erase(
        std::remove_if(out.begin(), out.end(), [&](const auto& o) { return o.get() == mine; }),
        out.end());
    return rc;
  }
  int Send(RpcBinding* b, uint16_t, uint16_t proc, const google::protobuf::MessageLite& m,
           google::protobuf::MessageLite* resp, const rpc::CallArgs& args) override {
    sent.push_back({proc, static_cast<const ReadFileRequest&>(m)});
    return Run(b, proc, m, resp, args);
  }
  int Run(RpcBinding* b, uint16_t proc, const google::protobuf::MessageLite& m,
          google::protobuf::MessageLite* out, const rpc::CallArgs& args) {
    const auto& q = static_cast<const ReadFileRequest&>(m);
    auto* r = static_cast<ReadFileResponse*>(out);
    if (proc == FsProc::FileReadMC && enosys122) return ENOSYS;
    FidMsg fid = q.fid();
    if (q.has_dirfid()) {
      if (b != Binding(q.dirfid().cid())) return EPROTO;
      auto n = names.find({K(q.dirfid()), q.filepath()});
      if (n == names.end()) {
        r->set_status(ENOENT);
        return 0;
      }
      fid = n->second;
      *r->mutable_attr() = nameAttr;
      *r->mutable_child() = fid;
    } else if (b != Binding(q.fid().cid())) {
      return EPROTO;
    }
    const int forced = answer ? answer(q) : 0;
    if (forced > 0) {
      r->set_status(forced);
      return 0;
    }
    auto it = data.find(K(fid));
    if (staleReads > 0 || it == data.end()) {
      if (staleReads > 0) staleReads--;
      r->set_status(ESTALE);
      return 0;
    }
    const std::string& bytes = it->second;
    const uint64_t off = q.offset();
    const uint64_t count =
        off >= bytes.size() ? 0 : std::min<uint64_t>(q.count(), bytes.size() - off);
    std::string wire;
    for (uint64_t pos = 0; pos < count;) {
      const uint64_t fo = off + pos;
      const uint64_t len = std::min<uint64_t>(kB - fo % kB, count - pos);
      std::string plain = bytes.substr(fo, len), c;
      auto* bi = r->add_blockinfo();
      if (compress != 0 && len == kB && CompressBlock(compress, plain, &c)) {
        bi->set_iscompressed(true);
        bi->set_compressortype(compress);
        compressedBlocks++;
        bi->set_crc(XorChecksum(c, 0));
        plain = c;
      } else {
        bi->set_crc(XorChecksum(plain, static_cast<unsigned>(fo % 4)));
      }
      bi->set_length(static_cast<uint32_t>(plain.size()));
      wire += plain;
      pos += len;
    }
    if ((forced < 0 || corruptReads > 0) && r->blockinfo_size() > 0) {
      if (forced == 0) corruptReads--;
      r->mutable_blockinfo(0)->set_crc(r->blockinfo(0).crc() ^ 1);
    }
    r->set_status(0);
    r->set_count(static_cast<uint32_t>(count));
    r->set_isremote(true);
    if (encrypt && !wire.empty()) {
      std::string key = RandomKey(), sealed;
      EXPECT_TRUE(SealEnvelope(key, wire, &sealed));
      r->mutable_datakey()->set_key(key);
      r->set_encryptedlength(static_cast<uint32_t>(sealed.size()));
      wire = sealed;
    }
    if (mutate) mutate(r, &wire);
    if (wire.empty()) return 0;
    // As the RPC layer: the callback chooses the buffers; data that do not
    // fit are discarded and fail the call.
    if (args.setup == nullptr) return EPROTO;
    int n = 0;
    iovec* v = nullptr;
    args.setup(args.setupArg, static_cast<int>(wire.size()), &n, &v);
    size_t at = 0;
    for (int i = 0; i < n && at < wire.size(); i++) {
      size_t k = std::min(v[i].iov_len, wire.size() - at);
      std::memcpy(v[i].iov_base, wire.data() + at, k);
      at += k;
    }
    return at < wire.size() ? EPROTO : 0;
  }
};

// The caller's buffer with guard bytes around it, cut as the C API cuts it.
struct CallerBuf {
  static constexpr size_t kGuard = 64;
  std::string mem;
  std::vector<iovec> iov;
  CallerBuf(uint64_t off, size_t len) : mem(len + 2 * kGuard, '\xEE') {
    char* p = mem.data() + kGuard;
    for (uint64_t at = off; at < off + len;) {
      uint64_t n = std::min<uint64_t>(kB - at % kB, off + len - at);
      iov.push_back({p, n});
      p += n;
      at += n;
    }
  }
  std::string Bytes(size_t n) const { return mem.substr(kGuard, n); }
  bool GuardsIntact() const {
    return mem.substr(0, kGuard) == std::string(kGuard, '\xEE') &&
           mem.substr(mem.size() - kGuard) == std::string(kGuard, '\xEE');
  }
};

class ReadPathTest : public ::testing::Test {
 protected:
  ReadPathTest() : cls_(&fs_) {
    env_.fidmap = &fidmap_;
    env_.fids = &fs_;
    env_.classifier = &cls_;
    env_.sender = &fs_;
    env_.itab = &itab_;
  }
  ~ReadPathTest() override {
    if (inode_ != nullptr) itab_.Release(inode_);
  }
  // A file of `size` bytes cached with this chunk size, whose bytes on the
  // server are `content` (its first serverSize bytes; the rest of the cached
  // size is not on the server). Chunks listed in holes have no storage.
  void MakeFile(const std::string& content, uint64_t cachedSize, uint64_t chunkSize,
                std::vector<uint64_t> holes = {}) {
    content_ = content;
    fs_.data.clear();
    fs_.chunks.clear();
    fs_.data[K(fs_.primary)] = content.substr(0, std::min<size_t>(content.size(), 65536));
    if (chunkSize == 0) fs_.data[K(fs_.primary)] = content;
    for (uint64_t c = 0; chunkSize != 0 && c * chunkSize < content.size(); c++) {
      const uint64_t lo = std::max<uint64_t>(c * chunkSize, 65536);
      const uint64_t hi = std::min<uint64_t>((c + 1) * chunkSize, content.size());
      if (lo >= hi) continue;
      if (std::find(holes.begin(), holes.end(), c) != holes.end()) continue;
      FidMsg f = F(3000 + static_cast<uint32_t>(c), 200, 1);
      fs_.chunks[c] = f;
      // Bytes of the chunk at their offsets inside it (chunk 0 starts at 65536).
      std::string bytes(hi % chunkSize == 0 ? chunkSize : hi % chunkSize, '\0');
      bytes.replace(lo % chunkSize, hi - lo, content, lo, hi - lo);
      fs_.data[K(f)] = bytes.substr(0, hi - c * chunkSize);
    }
    VelClntFileAttr fa;
    fa.fileSize = cachedSize;
    fa.chunkSize = chunkSize;
    fa.fileType = FTRegular;
    fa.name = "/f";
    if (inode_ != nullptr) itab_.Release(inode_);
    inode_ = itab_.CreateOrUpdate(&fs_.primary, &fa, nullptr, true, false, false);
    fidmap_.ClearAllEntriesForFid(&fs_.primary);
  }
  int Read(uint64_t off, uint32_t len, CallerBuf* buf, bool* eof) {
    uint64_t local = 0;
    return ReadFileRange(env_, inode_, off, len, off + len, static_cast<int>(buf->iov.size()),
                         buf->iov.data(), eof, nullptr, &local, nullptr, nullptr, 0, nullptr);
  }

  FakeServer fs_;
  ReplyClassifier cls_;
  Fidmap fidmap_;
  InodeTab itab_;
  ReadPathEnv env_;
  Inode* inode_ = nullptr;
  std::string content_;
};

TEST(ReadSpans, LayoutTable) {
  struct Case {
    uint64_t cur, remaining, chunkSize, off;
    uint32_t len;
  } cases[] = {
      {8190, 100, 64 * kMiB, 8190, 100},                  // inside the primary fid
      {60000, 20000, 64 * kMiB, 60000, 5536},             // up to the end of the primary region
      {65536, 14464, 64 * kMiB, 65536, 14464},            // chunk 0 starts at 65536
      {70 * kMiB, 10, 64 * kMiB, 6 * kMiB, 10},           // chunk 1, at its own offset
      {64 * kMiB - 5, 100, 64 * kMiB, 64 * kMiB - 5, 5},  // up to the chunk's end
      {100, 100000, 0, 100, 100000},                      // no chunks: one span
      {0, 3 * kMiB, 0, 0, 131072},                        // cut at 128 KiB
      {100, 500000, 0, 100, 131072 - 100},                // cut on a block boundary
      {70 * kMiB + 8000, kMiB, 64 * kMiB, 6 * kMiB + 8000, 131072 - 8000 % 8192},
  };
  for (const auto& c : cases) {
    ReadSpan s = NextReadSpan(c.cur, c.remaining, c.chunkSize);
    EXPECT_EQ(s.off, c.off) << c.cur;
    EXPECT_EQ(s.len, c.len) << c.cur;
  }
  EXPECT_EQ(BlocksTouched(8190, 100), 2);
  EXPECT_EQ(BlocksTouched(8192, 8192), 1);
  EXPECT_EQ(BlocksTouched(100, 65436), 8);
  EXPECT_EQ(BlocksTouched(5, 0), 0);
}

// Byte-exact reads over spans, codings and holes, with the requests the
// server saw.
TEST_F(ReadPathTest, RoundTripTable) {
  struct Case {
    const char* name;
    uint64_t size, chunkSize, off;
    uint32_t len;
    uint32_t compress;
    bool encrypt;
    int requests;
  } cases[] = {
      {"two blocks", 100000, 64 * kMiB, 8190, 100, 0, false, 1},
      {"primary then chunk 0", 100000, 64 * kMiB, 60000, 20000, 0, false, 2},
      {"whole file, no chunks", 300000, 0, 0, 300000, 0, false, 3},
      {"chunks 0 to 2", 700000, 262144, 1000, 600000, 0, false, 6},
      {"2 MiB in one chunk", 3 * kMiB, 64 * kMiB, 65536 + 4000, 2 * kMiB, 0, false, 17},
      {"lz4 unaligned", 300000, 131072, 333, 200000, 2, false, 3},
      {"lzf", 200000, 0, 8192, 100000, 1, false, 1},
      {"zlib", 200000, 131072, 4000, 150000, 3, false, 3},
      {"encrypted aligned", 100000, 64 * kMiB, 0, 40000, 0, true, 1},
      {"encrypted at 100", 100000, 64 * kMiB, 100, 30000, 0, true, 1},
      {"encrypted lz4 at 100", 200000, 131072, 100, 150000, 2, true, 3},
      {"encrypted zlib aligned", 200000, 131072, 8192, 100000, 3, true, 2},
  };
  // Spans out at once: one (a span at a time), the default, and more than
  // any read here has; the replies complete last started first.
  for (int depth : {1, 4, 16}) {
    env_.spansInFlight = depth;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", depth " + std::to_string(depth));
      MakeFile(Random(c.size, static_cast<uint32_t>(c.off + c.len), c.compress != 0), c.size,
               c.chunkSize);
      fs_.compress = c.compress;
      fs_.encrypt = c.encrypt;
      fs_.sent.clear();
      fs_.compressedBlocks = 0;
      fs_.maxOut = 0;
      CallerBuf buf(c.off, c.len);
      bool eof = true;
      ASSERT_EQ(Read(c.off, c.len, &buf, &eof), static_cast<int>(c.len));
      EXPECT_FALSE(eof);
      EXPECT_EQ(buf.Bytes(c.len), content_.substr(c.off, c.len));
      EXPECT_TRUE(buf.GuardsIntact());
      EXPECT_EQ(static_cast<int>(fs_.sent.size()), c.requests);
      EXPECT_EQ(static_cast<int>(fs_.maxOut), std::min(depth, c.requests));
      EXPECT_TRUE(fs_.out.empty());
      if (c.compress != 0) {
        EXPECT_GT(fs_.compressedBlocks, 5);
      }
      uint64_t at = c.off;  // the spans went out in file order, back to back
      for (const auto& s : fs_.sent) {
        EXPECT_EQ(s.proc, FsProc::FileReadMC);
        EXPECT_EQ(s.req.maxcompressortype(), 3u);
        EXPECT_TRUE(s.req.isremote());
        EXPECT_EQ(s.req.offset(), at < 65536 || c.chunkSize == 0 ? at : at % c.chunkSize);
        at += s.req.count();
      }
      EXPECT_EQ(at, c.off + c.len);
    }
  }
  env_.spansInFlight = 0;
  // The primary-then-chunk case asked exactly for the two spans.
  MakeFile(Random(100000, 1, false), 100000, 64 * kMiB);
  fs_.sent.clear();
  CallerBuf buf(60000, 20000);
  bool eof = false;
  ASSERT_EQ(Read(60000, 20000, &buf, &eof), 20000);
  ASSERT_EQ(fs_.sent.size(), 2u);
  EXPECT_EQ(K(fs_.sent[0].req.fid()), K(fs_.primary));
  EXPECT_EQ(fs_.sent[0].req.offset(), 60000u);
  EXPECT_EQ(fs_.sent[0].req.count(), 5536u);
  EXPECT_EQ(K(fs_.sent[1].req.fid()), K(fs_.chunks[0]));
  EXPECT_EQ(fs_.sent[1].req.offset(), 65536u);
  EXPECT_EQ(fs_.sent[1].req.count(), 14464u);
}

TEST_F(ReadPathTest, EndOfFileAndHoles) {
  bool eof = false;
  // 64 KiB from 0 of a 10,000-byte file: asks for 65,536, gets 10,000.
  MakeFile(Random(10000, 2, false), 10000, 64 * kMiB);
  {
    CallerBuf buf(0, 65536);
    fs_.sent.clear();
    EXPECT_EQ(Read(0, 65536, &buf, &eof), 10000);
    EXPECT_TRUE(eof);
    EXPECT_EQ(fs_.sent.at(0).req.count(), 65536u);
    EXPECT_EQ(buf.Bytes(10000), content_);
  }
  // At the cached end: nothing sent.
  fs_.sent.clear();
  CallerBuf atEnd(10000, 100);
  EXPECT_EQ(Read(10000, 100, &atEnd, &eof), 0);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(fs_.sent.empty());

  // A short second span ends the read there, although the total already
  // exceeds that span's length (the cached size is larger than the server's).
  MakeFile(Random(70000, 3, false), 300000, 131072);
  {
    CallerBuf buf(0, 300000);
    fs_.sent.clear();
    EXPECT_EQ(Read(0, 300000, &buf, &eof), 70000);
    EXPECT_TRUE(eof);
    EXPECT_EQ(fs_.sent.size(), 2u);
    EXPECT_EQ(buf.Bytes(70000), content_);
  }

  // Chunk 1 has no storage: zeros, counted as read, only up to the file size.
  std::string content = Random(400000, 4, false);
  content.replace(262144, 400000 - 262144, std::string(400000 - 262144, '\0'));
  MakeFile(content, 400000, 262144, {1});
  {
    CallerBuf buf(200000, 200000);
    std::memset(buf.mem.data() + CallerBuf::kGuard, 'x', 200000);
    fs_.sent.clear();
    EXPECT_EQ(Read(200000, 200000, &buf, &eof), 200000);
    EXPECT_FALSE(eof);
    EXPECT_EQ(buf.Bytes(200000), content.substr(200000));
    EXPECT_EQ(fs_.sent.size(), 1u);  // chunk 0 only
  }
  {
    // Past the cached end, the hole is not read as data.
    CallerBuf buf(300000, 200000);
    EXPECT_EQ(Read(300000, 200000, &buf, &eof), 100000);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(buf.GuardsIntact());
    EXPECT_EQ(buf.mem.substr(CallerBuf::kGuard + 100000, 8), std::string(8, '\xEE'));
  }
}

// A chunk without storage reads as zeros only up to the size the servers give
// when it is met (another client may have cut the file since its size was
// cached), once the cached attributes are older than their freshness; a file
// this process writes keeps its cached end.
TEST_F(ReadPathTest, HolesEndAtTheServersSize) {
  struct Case {
    const char* name;
    int err;           // of the size request
    uint64_t server;   // the size it gives
    bool writtenHere;  // this process wrote the file
    int want;          // bytes read from 300,000 (of 100,000), or the error
    bool eof;
    int asked;           // size requests
    bool fresh = false;  // the attributes were given by the servers just now
  } cases[] = {
      {"the servers' size inside the hole", 0, 350000, false, 50000, true, 1},
      {"the servers' size before the hole", 0, 200000, false, 0, true, 1},
      {"the servers' size at the cached size", 0, 400000, false, 100000, false, 1},
      {"a larger size: the cached end stands", 0, 900000, false, 100000, false, 1},
      {"the size request fails", ESTALE, 0, false, -ESTALE, false, 1},
      {"written here: the cached end", 0, 200000, true, 100000, false, 0},
      {"fresh attributes: the cached end", 0, 200000, false, 100000, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = Random(262144, 9, false) + std::string(400000 - 262144, '\0');
    MakeFile(content, 400000, 262144, {1});
    if (c.writtenHere) itab_.RaiseFileSize(inode_, 400000);
    if (c.fresh) {
      const VelClntFileAttr fa = inode_->Attrs();
      itab_.CreateOrUpdate(&fs_.primary, &fa, nullptr, false, true, false);
    }
    int asked = 0;
    env_.serverSize = [&](Inode* in, uint64_t* size) {
      EXPECT_EQ(in, inode_);
      asked++;
      *size = c.server;
      return c.err;
    };
    CallerBuf buf(300000, 100000);
    bool eof = false;
    EXPECT_EQ(Read(300000, 100000, &buf, &eof), c.want);
    EXPECT_EQ(eof, c.eof);
    EXPECT_EQ(asked, c.asked);
    if (c.want > 0) {
      EXPECT_EQ(buf.Bytes(static_cast<size_t>(c.want)), content.substr(300000, c.want));
    }
    EXPECT_TRUE(buf.GuardsIntact());
    env_.serverSize = nullptr;
  }
}

TEST_F(ReadPathTest, StaleFidAndChecksumRetries) {
  MakeFile(Random(200000, 5, false), 200000, 131072);
  bool eof = false;
  // A stale chunk fid once: dropped, fetched again, read again.
  {
    CallerBuf buf(70000, 1000);
    Read(70000, 1, &buf, &eof);  // fills the fid map
    const int before = fs_.fetches;
    const size_t pagesFree = PagePoolFreeCount();
    fs_.staleReads = 1;
    EXPECT_EQ(Read(70000, 1000, &buf, &eof), 1000);
    EXPECT_EQ(fs_.fetches, before + 1);
    EXPECT_EQ(buf.Bytes(1000), content_.substr(70000, 1000));
    EXPECT_EQ(PagePoolFreeCount(), pagesFree);  // every page went back
  }
  // Twice in one span: the error.
  {
    CallerBuf buf(70000, 1000);
    fs_.staleReads = 2;
    EXPECT_EQ(Read(70000, 1000, &buf, &eof), -ESTALE);
  }
  // A bad checksum once: asked again with the retry flag.
  {
    CallerBuf buf(1000, 30000);
    fs_.sent.clear();
    fs_.corruptReads = 1;
    EXPECT_EQ(Read(1000, 30000, &buf, &eof), 30000);
    ASSERT_EQ(fs_.sent.size(), 2u);
    EXPECT_FALSE(fs_.sent[0].req.retryingoncrcfailure());
    EXPECT_TRUE(fs_.sent[1].req.retryingoncrcfailure());
    EXPECT_EQ(buf.Bytes(30000), content_.substr(1000, 30000));
  }
  // Twice, also for an encrypted compressed reply: EIO.
  for (bool enc : {false, true}) {
    CallerBuf buf(65536, 65536);
    fs_.encrypt = enc;
    fs_.compress = enc ? 2 : 0;
    fs_.corruptReads = 2;
    EXPECT_EQ(Read(65536, 65536, &buf, &eof), -EIO);
    EXPECT_TRUE(buf.GuardsIntact());
  }
  fs_.encrypt = false;
  fs_.compress = 0;
  // A server without 122: 22, without the compressor field.
  {
    CallerBuf buf(0, 5000);
    fs_.sent.clear();
    fs_.enosys122 = true;
    cls_.ResetProcs();
    EXPECT_EQ(Read(0, 5000, &buf, &eof), 5000);
    ASSERT_EQ(fs_.sent.size(), 2u);
    EXPECT_EQ(fs_.sent[1].proc, FsProc::FileRead);
    EXPECT_FALSE(fs_.sent[1].req.has_maxcompressortype());
    fs_.enosys122 = false;
    cls_.ResetProcs();
  }
}

// A span that fails while the spans after it are out: the read gives that
// span's error after the retries it is owed, an end of file before it wins,
// and every span out is waited for and its pages go back.
TEST_F(ReadPathTest, FailureOfASpanInFlight) {
  constexpr uint64_t kS = 131072;
  struct Case {
    const char* name;
    int status;       // answered for span 2 (> 0), or a bad checksum (< 0)
    int times;        // how many times (0: always)
    uint64_t stored;  // bytes of the file on the server
    int result;       // bytes or -error
    int requests;
  } cases[] = {
      {"final status", EACCES, 0, 700000, -EACCES, 5},
      {"retried status", 19, 1, 700000, 5 * kS, 6},
      {"stale fid once", ESTALE, 1, 700000, 5 * kS, 6},
      {"stale fid twice", ESTALE, 0, 700000, -ESTALE, 6},
      {"bad checksum once", -1, 1, 700000, 5 * kS, 6},
      {"bad checksum twice", -1, 0, 700000, -EIO, 6},
      {"short span 1 before a failing span 2", EACCES, 0, 200000, 200000, 5},
  };
  env_.spansInFlight = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Random(700000, 11, false);
    MakeFile(content.substr(0, c.stored), 700000, 0);
    int left = c.times;
    fs_.answer = [&](const ReadFileRequest& q) {
      if (q.offset() != 2 * kS || (c.times != 0 && left == 0)) return 0;
      left--;
      return c.status;
    };
    fs_.sent.clear();
    const size_t pagesFree = PagePoolFreeCount();
    CallerBuf buf(0, 5 * kS);
    bool eof = false;
    const int rc = Read(0, 5 * kS, &buf, &eof);
    EXPECT_EQ(rc, c.result);
    if (rc > 0) {
      EXPECT_EQ(buf.Bytes(static_cast<size_t>(rc)), content.substr(0, static_cast<size_t>(rc)));
    }
    EXPECT_EQ(eof, rc >= 0 && rc < static_cast<int>(5 * kS));
    EXPECT_EQ(static_cast<int>(fs_.sent.size()), c.requests);
    EXPECT_TRUE(fs_.out.empty());
    EXPECT_EQ(PagePoolFreeCount(), pagesFree);
    EXPECT_TRUE(buf.GuardsIntact());
    if (c.status < 0 && c.requests > 5) {
      // The retry of span 2 went out after the spans started behind it.
      EXPECT_TRUE(fs_.sent.back().req.retryingoncrcfailure());
      EXPECT_EQ(fs_.sent.back().req.offset(), 2 * kS);
    }
  }
  fs_.answer = nullptr;
  env_.spansInFlight = 0;
}

// Replies whose sizes do not fit the request are refused with EIO, and no
// byte outside the caller's buffers changes.
TEST_F(ReadPathTest, RepliesThatDoNotFitAreRefused) {
  using Mut = std::function<void(ReadFileResponse*, std::string*)>;
  struct Case {
    const char* name;
    bool compress, encrypt;
    Mut mutate;
  } cases[] = {
      {"count above the request", false, false,
       [](ReadFileResponse* r, std::string*) { r->set_count(r->count() + 1); }},
      {"one block more than asked", false, false,
       [](ReadFileResponse* r, std::string* w) {
         auto* bi = r->add_blockinfo();
         bi->set_length(8192);
         bi->set_crc(XorChecksum(std::string(8192, 'a'), 0));
         *w += std::string(8192, 'a');
         r->set_count(r->count() + 8192);
       }},
      {"first block longer than its buffer", false, false,
       [](ReadFileResponse* r, std::string* w) {
         r->mutable_blockinfo(0)->set_length(r->blockinfo(0).length() + 100);
         *w += std::string(100, 'b');
       }},
      {"short block in the middle", false, false,
       [](ReadFileResponse* r, std::string* w) {
         r->mutable_blockinfo(1)->set_length(100);
         w->erase(r->blockinfo(0).length() + 100, 8092);
         r->set_count(r->count() - 8092);
       }},
      {"data beyond the block entries", false, false,
       [](ReadFileResponse*, std::string* w) { *w += "xyz"; }},
      {"compressed block of length 0", true, false,
       [](ReadFileResponse* r, std::string*) {
         for (auto& bi : *r->mutable_blockinfo()) {
           if (bi.iscompressed()) {
             bi.set_length(0);
             break;
           }
         }
       }},
      {"compressed block that does not expand", true, false,
       [](ReadFileResponse* r, std::string* w) {
         size_t at = 0;
         for (auto& bi : *r->mutable_blockinfo()) {
           if (bi.iscompressed()) {
             std::string junk(bi.length(), '\x01');
             w->replace(at, junk.size(), junk);
             bi.set_crc(XorChecksum(junk, 0));
             break;
           }
           at += bi.length();
         }
       }},
      {"envelope longer than the pages", false, true,
       [](ReadFileResponse* r, std::string* w) {
         r->set_encryptedlength(r->encryptedlength() + 9000);
         *w += std::string(9000, 'c');
       }},
      {"envelope that does not open", false, true,
       [](ReadFileResponse*, std::string* w) { (*w)[40] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(Random(100000, 6, c.compress), 100000, 64 * kMiB);
    fs_.compress = c.compress ? 2 : 0;
    fs_.encrypt = c.encrypt;
    fs_.mutate = c.mutate;
    CallerBuf buf(100, 30000);
    bool eof = false;
    EXPECT_EQ(Read(100, 30000, &buf, &eof), -EIO);
    EXPECT_TRUE(buf.GuardsIntact());
  }
  fs_.mutate = nullptr;
}

// A hostile file server: a fixed list of mutations of real replies (built
// with the cluster's coders) for every coding and for sealed spans. Each read
// ends in an error or in the file's own bytes, never writes outside the
// caller's buffer, and never hangs (the retries are bounded by the soft mount).
TEST_F(ReadPathTest, MutatedRepliesEndInAnErrorOrTheRightBytes) {
  using Mut = std::function<void(ReadFileResponse*, std::string*)>;
  std::vector<std::pair<std::string, Mut>> muts;
  // Byte flips of the message (those that no longer parse fail the call in
  // the RPC layer and are left out) and of the data, and cut data.
  for (int at : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55}) {
    muts.push_back({"message byte " + std::to_string(at), [at](ReadFileResponse* r, std::string*) {
                      std::string m = r->SerializeAsString();
                      if (static_cast<size_t>(at) >= m.size()) return;
                      m[at] = static_cast<char>(m[at] ^ 0x5a);
                      ReadFileResponse t;
                      if (t.ParseFromString(m)) *r = t;
                    }});
  }
  for (size_t at : {0u, 100u, 8191u, 8192u, 20000u}) {
    muts.push_back({"data byte " + std::to_string(at), [at](ReadFileResponse*, std::string* w) {
                      if (at < w->size()) (*w)[at] ^= 0x20;
                    }});
  }
  for (size_t keep : {0u, 1u, 8191u, 15000u}) {
    muts.push_back(
        {"data cut to " + std::to_string(keep), [keep](ReadFileResponse*, std::string* w) {
           if (keep < w->size()) w->resize(keep);
         }});
  }
  // Numbers set huge, zero or inconsistent.
  muts.push_back({"count huge", [](ReadFileResponse* r, std::string*) { r->set_count(~0u); }});
  muts.push_back({"count zero", [](ReadFileResponse* r, std::string*) { r->set_count(0); }});
  muts.push_back({"lengths huge", [](ReadFileResponse* r, std::string*) {
                    for (auto& bi : *r->mutable_blockinfo()) bi.set_length(~0u);
                  }});
  muts.push_back({"last block dropped", [](ReadFileResponse* r, std::string*) {
                    if (r->blockinfo_size() > 0) r->mutable_blockinfo()->RemoveLast();
                  }});
  muts.push_back({"first block twice", [](ReadFileResponse* r, std::string*) {
                    if (r->blockinfo_size() > 0) *r->add_blockinfo() = r->blockinfo(0);
                  }});
  muts.push_back({"compressed flags flipped", [](ReadFileResponse* r, std::string*) {
                    for (auto& bi : *r->mutable_blockinfo())
                      bi.set_iscompressed(!bi.iscompressed());
                  }});
  muts.push_back({"coder unknown", [](ReadFileResponse* r, std::string*) {
                    for (auto& bi : *r->mutable_blockinfo()) bi.set_compressortype(77);
                  }});
  muts.push_back({"envelope length huge", [](ReadFileResponse* r, std::string*) {
                    if (r->has_datakey()) r->set_encryptedlength(~0u);
                  }});
  muts.push_back({"envelope length short", [](ReadFileResponse* r, std::string* w) {
                    if (r->has_datakey() && w->size() > 16) {
                      r->set_encryptedlength(r->encryptedlength() - 16);
                      w->resize(w->size() - 16);
                    }
                  }});
  muts.push_back({"key of another span", [](ReadFileResponse* r, std::string*) {
                    if (r->has_datakey()) r->mutable_datakey()->set_key(RandomKey());
                  }});
  muts.push_back({"key dropped", [](ReadFileResponse* r, std::string*) { r->clear_datakey(); }});
  muts.push_back({"status INT_MIN", [](ReadFileResponse* r, std::string*) {
                    r->set_status(std::numeric_limits<int32_t>::min());
                  }});

  struct Coding {
    const char* name;
    uint32_t compress;
    bool encrypt;
  } codings[] = {{"plain", 0, false}, {"lzf", 1, false},   {"lz4", 2, false},
                 {"zlib", 3, false},  {"sealed", 0, true}, {"sealed lz4", 2, true}};
  for (const Coding& c : codings) {
    const std::string content = Random(100000, 9, c.compress != 0);
    MakeFile(content, 100000, 64 * kMiB);
    fs_.compress = c.compress;
    fs_.encrypt = c.encrypt;
    for (const auto& [name, m] : muts) {
      SCOPED_TRACE(std::string(c.name) + ": " + name);
      fs_.mutate = m;
      CallerBuf buf(100, 30000);
      bool eof = false;
      const int rc = Read(100, 30000, &buf, &eof);
      EXPECT_TRUE(buf.GuardsIntact());
      if (rc >= 0) {
        EXPECT_EQ(buf.Bytes(static_cast<size_t>(rc)), content.substr(100, static_cast<size_t>(rc)));
      } else {
        EXPECT_GT(rc, -4096);  // a negated errno, never a status no errno takes
      }
    }
  }
  fs_.mutate = nullptr;
}

TEST(ReadReply, ChecksumLanesAndCipherPages) {
  // 01 02 03 04 starting at block offset 2.
  ReadFileRequest q;
  ReadFileResponse r;
  std::string bytes("\x01\x02\x03\x04", 4);
  std::vector<char> page(3 * kB);
  iovec caller{bytes.data(), 4};
  iovec pages[2] = {{page.data(), kB}, {page.data() + kB, kB}};
  iovec cipher[2];
  SetupReadIovArg a;
  a.readReq = &q;
  a.readResp = &r;
  a.numIov = 1;
  a.numCiov = 2;
  a.iov = &caller;
  a.cIov = pages;
  a.cipherIov = cipher;
  a.boff = 2;
  a.dataIsDirect = true;
  auto* bi = r.add_blockinfo();
  bi->set_length(4);
  bi->set_crc(0x02010403);
  r.set_count(4);
  EXPECT_EQ(FirstBadBlock(a, false, nullptr), -1);
  bi->set_crc(0x04030201);
  EXPECT_EQ(FirstBadBlock(a, false, nullptr), 0);

  // An envelope of 20,000 bytes goes into three pages: 8192, 8192, 3616.
  std::vector<char> big(4 * kB);
  std::vector<iovec> callerIov(3), p(4), ci(4);
  for (int i = 0; i < 4; i++) p[i] = {big.data() + i * kB, kB};
  for (int i = 0; i < 3; i++) callerIov[i] = {nullptr, kB};
  callerIov[2].iov_len = 19968 - 2 * kB;
  ReadFileResponse er;
  for (uint32_t len : {8192u, 8192u, 19968u - 16384u}) er.add_blockinfo()->set_length(len);
  er.set_count(19968);
  er.mutable_datakey()->set_key(std::string(32, 'k'));
  er.set_encryptedlength(20000);
  q.set_count(19968);
  SetupReadIovArg e;
  e.readReq = &q;
  e.readResp = &er;
  e.numIov = 3;
  e.numCiov = 4;
  e.iov = callerIov.data();
  e.cIov = p.data();
  e.cipherIov = ci.data();
  int n = 0;
  iovec* v = nullptr;
  SetupReadIovCB(&e, 20000, &n, &v);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(v[0].iov_len, 8192u);
  EXPECT_EQ(v[1].iov_len, 8192u);
  EXPECT_EQ(v[2].iov_len, 3616u);
  EXPECT_EQ(v[0].iov_base, p[0].iov_base);
  EXPECT_FALSE(e.dataIsDirect);
}

TEST_F(ReadPathTest, ReadByNameReturnsTheInode) {
  MakeFile(Random(5000, 7, false), 5000, 0);
  // The server finds the file by directory and name: model it as the file's
  // own fid reached through the directory fid.
  FidMsg dir = F(2049, 16, 2);
  fs_.data[K(dir)] = content_;
  fs_.mutate = [&](ReadFileResponse* r, std::string*) {
    r->mutable_attr()->set_type(FTRegular);
    r->mutable_attr()->set_size(5000);
    *r->mutable_child() = fs_.primary;
  };
  CallerBuf buf(0, 5000);
  bool eof = false;
  uint64_t local = 0;
  Inode* got = nullptr;
  // The fake answers by `fid`; the name-less form puts the directory fid there.
  EXPECT_EQ(ReadFileRange(env_, nullptr, 0, 5000, 5000, static_cast<int>(buf.iov.size()),
                          buf.iov.data(), &eof, nullptr, &local, &dir, nullptr, 0, &got),
            5000);
  EXPECT_TRUE(fs_.sent.back().req.needrespattrs());
  EXPECT_EQ(K(fs_.sent.back().req.fid()), K(dir));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(K(got->primaryFid()), K(dir));
  EXPECT_EQ(got->FileSize(), 5000u);
  itab_.Release(got);
  fs_.mutate = nullptr;
}

// A read by name at any offset: the part of the range below 64 KiB by name,
// the rest through the file that the reply named, chunk by chunk; a range
// above 64 KiB opens the file with a request by name for no bytes.
TEST_F(ReadPathTest, ReadByNameAtAnyOffset) {
  const uint64_t size = 700000, chunk = 262144;
  MakeFile(Random(size, 11, false), size, chunk);
  itab_.Release(inode_);  // no handle of the file is open
  inode_ = nullptr;
  const FidMsg dir = F(2049, 16, 2);
  fs_.names[{K(dir), "f"}] = fs_.primary;
  fs_.nameAttr.set_type(FTRegular);
  fs_.nameAttr.set_size(size);
  fs_.nameAttr.set_chunksize(chunk);
  struct Case {
    uint64_t off;
    uint32_t len;
    int requests;  // reads, the one by name first
  } cases[] = {
      {0, 20000, 1},      {60000, 20000, 2},  {65536, 16384, 2}, {250000, 30000, 3},
      {300000, 10000, 2}, {690000, 20000, 2}, {0, 700000, 7},    {800000, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + " + " + std::to_string(c.len));
    fs_.sent.clear();
    const uint64_t n = c.off >= size ? 0 : std::min<uint64_t>(c.len, size - c.off);
    CallerBuf buf(c.off, c.len);
    bool eof = false;
    uint64_t local = 0;
    Inode* got = nullptr;
    ASSERT_EQ(
        ReadFileRange(env_, nullptr, c.off, c.len, c.off + c.len, static_cast<int>(buf.iov.size()),
                      buf.iov.data(), &eof, nullptr, &local, &dir, "f", 0, &got),
        static_cast<int>(n));
    EXPECT_EQ(eof, n < c.len);
    EXPECT_EQ(buf.Bytes(n), content_.substr(std::min(c.off, size), n));
    EXPECT_TRUE(buf.GuardsIntact());
    ASSERT_EQ(static_cast<int>(fs_.sent.size()), c.requests);
    const ReadFileRequest& first = fs_.sent[0].req;
    EXPECT_EQ(K(first.dirfid()), K(dir));
    EXPECT_EQ(first.filepath(), "f");
    EXPECT_FALSE(first.has_fid());
    EXPECT_TRUE(first.needrespattrs());
    EXPECT_EQ(first.offset(), c.off < 65536 ? c.off : 0);
    EXPECT_EQ(first.count(), c.off < 65536 ? std::min<uint64_t>(c.off + c.len, 65536) - c.off : 0);
    uint64_t at = c.off + first.count();
    for (size_t i = 1; i < fs_.sent.size(); i++) {
      const ReadFileRequest& q = fs_.sent[i].req;
      EXPECT_FALSE(q.has_dirfid());
      EXPECT_EQ(K(q.fid()), K(fs_.chunks.at(at / chunk))) << at;
      EXPECT_EQ(q.offset(), at % chunk);
      at += q.count();
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(K(got->primaryFid()), K(fs_.primary));
    EXPECT_EQ(got->FileSize(), size);
    EXPECT_EQ(got->ChunkSize(), chunk);
    itab_.Release(got);
  }
  // A name the directory does not hold: the servers' error, no file.
  CallerBuf buf(70000, 100);
  bool eof = false;
  uint64_t local = 0;
  Inode* got = nullptr;
  EXPECT_EQ(ReadFileRange(env_, nullptr, 70000, 100, 70100, 1, buf.iov.data(), &eof, nullptr,
                          &local, &dir, "g", 0, &got),
            -ENOENT);
  EXPECT_EQ(got, nullptr);
}

// A file this process writes may hold buffered bytes the servers lack: a read
// by name of it reads its range again through the inode, after the bytes
// by name.
TEST_F(ReadPathTest, ReadByNameOfAFileWrittenHere) {
  MakeFile(Random(100000, 12, false), 100000, 262144);
  itab_.RaiseFileSize(inode_, 100000);  // the handle's writes
  const FidMsg dir = F(2049, 16, 2);
  fs_.names[{K(dir), "f"}] = fs_.primary;
  fs_.nameAttr.set_type(FTRegular);
  fs_.nameAttr.set_size(100000);
  fs_.nameAttr.set_chunksize(262144);
  fs_.sent.clear();
  CallerBuf buf(1000, 20000);
  bool eof = false;
  uint64_t local = 0;
  Inode* got = nullptr;
  ASSERT_EQ(ReadFileRange(env_, nullptr, 1000, 20000, 21000, static_cast<int>(buf.iov.size()),
                          buf.iov.data(), &eof, nullptr, &local, &dir, "f", 0, &got),
            20000);
  EXPECT_EQ(buf.Bytes(20000), content_.substr(1000, 20000));
  ASSERT_EQ(fs_.sent.size(), 2u);
  EXPECT_TRUE(fs_.sent[0].req.has_dirfid());
  EXPECT_EQ(K(fs_.sent[1].req.fid()), K(fs_.primary));
  EXPECT_EQ(fs_.sent[1].req.offset(), 1000u);
  EXPECT_EQ(fs_.sent[1].req.count(), 20000u);
  EXPECT_EQ(got, inode_);
  itab_.Release(got);
}

}  // namespace
}  // namespace velk::fs
