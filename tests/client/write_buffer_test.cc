// File write buffers against a fake write RPC that decodes each request from its
// wire bytes, rebuilds the file from the blocks (decompressing with the
// reference liblzf, liblz4 and zlib, recomputing every checksum itself) and
// checks the layout rules: packing, flush rules, page bounds, shared-memory
// pieces, ordering of overlapping buffers under many flushers, throttling,
// error propagation and the stale-fid refetch.
#include "client/write_buffer.h"

#include <gtest/gtest.h>
#include <liblzf/lzf.h>
#include <lz4.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/fid_map.h"
#include "client/inode.h"
#include "client/shmem.h"
#include "testutil/write_model.h"

namespace velk::fs {
namespace {

constexpr int kBlk = 8192;
constexpr uint32_t kChunkCid = 500;

// The block checksum, written here from its definition: byte k of a stretch
// starting in lane s goes to bits 8 * ((s + k) % 4) of a 32-bit XOR.
uint32_t RefXor(const uint8_t* p, size_t n, unsigned lane) {
  uint32_t x = 0;
  for (size_t k = 0; k < n; k++) x ^= static_cast<uint32_t>(p[k]) << (8 * ((lane + k) % 4));
  return x;
}

bool RefDecompress(uint32_t type, const uint8_t* in, size_t n, uint8_t* out) {
  switch (type) {
    case 0:
    case 1:
      return lzf_decompress(in, static_cast<unsigned>(n), out, kBlk) == kBlk;
    case 2:
      return LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                 static_cast<int>(n), kBlk) == kBlk;
    case 3: {
      uLongf outLen = kBlk;
      return uncompress(out, &outLen, in, n) == Z_OK && outLen == kBlk;
    }
  }
  return false;
}

struct SeenBlock {
  uint64_t fileOff;
  uint32_t len;  // file bytes
  bool compressed, compressFailed;
};

struct SeenRequest {
  FidMsg fid;
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t uid = 0;
  uint32_t compressorType = 0;
  bool shm = false;
  std::vector<SeenBlock> blocks;
  uint32_t firstWord = 0;  // the first 4 file bytes (versions in the ordering test)
};

thread_local uint32_t t_uid = 100;
// Set on a writer thread: its next cluster that ends a write stops while it is
// being packed, until ResumePacking.
thread_local bool t_stopInPacking = false;

class FakeFileServer final : public WriteBufferClient, public FidmapSource {
 public:
  explicit FakeFileServer(Shmem* pool, WriteQueue* queue) : pool_(pool), queue_(queue) {}
  ~FakeFileServer() { EXPECT_EQ(heapPages_.load(), 0) << "heap pages not returned"; }

  // --- WriteBufferClient ---
  int DoWriteRPC(Inode* inode, WriteFileRequest* wreq, bool allPagesFromShm, int niov,
                 iovec* iov) override {
    int call = calls_.fetch_add(1) + 1;
    if (maxDelayUs > 0) {
      thread_local std::mt19937 rng(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % maxDelayUs));
    }
    Gate(*wreq);
    if (inject) {
      int rc = inject(*wreq, call);
      if (rc != 0) return rc;
    }
    // The request as the server would see it: its wire bytes, parsed again.
    std::string wire;
    EXPECT_TRUE(wreq->SerializeToString(&wire));
    WriteFileRequest req;
    EXPECT_TRUE(req.ParseFromString(wire));
    std::string data;
    for (int i = 0; i < niov; i++)
      data.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    if (allPagesFromShm) {
      // A local server reads the blocks from the segment instead.
      std::string fromShm;
      for (const auto& b : req.blockinfo()) {
        uint32_t inBlock = 0;
        for (const auto& s : b.shmiov()) {
          EXPECT_LE(uint64_t{s.base()} + s.len(), uint64_t(pool_->numPages()) * kBlk);
          fromShm.append(reinterpret_cast<const char*>(pool_->base()) + s.base(), s.len());
          inBlock += s.len();
        }
        EXPECT_EQ(inBlock, b.length());
      }
      EXPECT_EQ(fromShm, data);
    }
    SeenRequest seen;
    seen.fid = req.fid();
    seen.offset = req.offset();
    seen.count = req.count();
    seen.uid = req.creds().uid();
    seen.compressorType = req.compressortype();
    seen.shm = allPagesFromShm;
    EXPECT_TRUE(req.needrespattrs());
    size_t pos = 0;
    uint64_t fidOff = req.offset();
    std::string file;
    for (const auto& b : req.blockinfo()) {
      EXPECT_LE(pos + b.length(), data.size());
      if (pos + b.length() > data.size()) return 22;
      const auto* bytes = reinterpret_cast<const uint8_t*>(data.data()) + pos;
      EXPECT_EQ(!allPagesFromShm, b.shmiov_size() == 0);
      uint8_t out[kBlk];
      uint32_t fileLen = b.length();
      if (b.iscompressed()) {
        EXPECT_EQ(RefXor(bytes, b.length(), 0), b.crc());
        EXPECT_TRUE(RefDecompress(req.compressortype(), bytes, b.length(), out));
        EXPECT_EQ(fidOff % kBlk, 0u);
        if (!allowCompressedBelow64K) {
          EXPECT_GE(fidOff, 65536u) << "compressed below 64 KiB";
        }
        fileLen = kBlk;
        file.append(reinterpret_cast<char*>(out), kBlk);
      } else {
        EXPECT_EQ(RefXor(bytes, b.length(), fidOff % 4), b.crc());
        EXPECT_LE(b.length(), static_cast<uint32_t>(kBlk));
        file.append(reinterpret_cast<const char*>(bytes), b.length());
      }
      seen.blocks.push_back({FileOffset(inode, req.fid(), fidOff), fileLen, b.iscompressed(),
                             b.has_compressfailed() && b.compressfailed()});
      pos += b.length();
      fidOff += fileLen;
    }
    EXPECT_EQ(pos, data.size());
    EXPECT_EQ(file.size(), req.count());
    if (file.size() >= 4) std::memcpy(&seen.firstWord, file.data(), 4);
    std::lock_guard<std::mutex> lk(m_);
    std::string& img = images_[inode];
    uint64_t at = FileOffset(inode, req.fid(), req.offset());
    if (img.size() < at + file.size()) img.resize(at + file.size(), '\0');
    img.replace(at, file.size(), file);
    requests_.push_back(std::move(seen));
    return 0;
  }
  int AddCredentials(CredentialsMsg* creds) override {
    creds->set_uid(t_uid);
    creds->add_gids(t_uid + 1);
    return 0;
  }
  void AllocRegIov(iovec* iov, int n) override {
    for (int i = 0; i < n; i++) {
      iov[i].iov_base = std::aligned_alloc(kBlk, kBlk);
      iov[i].iov_len = kBlk;
    }
    heapPages_ += n;
  }
  void FreeRegIov(iovec* iov, int n) override {
    // Slow returns widen the window of a client that goes away too early.
    if (int ms = freeDelayMs.load(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    for (int i = 0; i < n; i++) {
      if (iov[i].iov_base == nullptr) continue;
      std::free(iov[i].iov_base);
      iov[i].iov_base = nullptr;
      heapPages_--;
    }
  }
  Fidmap* ChunkFidMap() override { return &fidmap_; }
  FidmapSource* ChunkFidSource() override { return this; }
  bool AggregateWrites() override {
    if (t_stopInPacking) {
      t_stopInPacking = false;
      std::unique_lock<std::mutex> lk(m_);
      stoppedInPacking_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return !stoppedInPacking_; });
    }
    return aggregate;
  }
  bool UseMCProc() override { return true; }
  Shmem* SharedPool() override { return pool_; }
  WriteQueue* Queue() override { return queue_; }

  // --- FidmapSource: chunk i lives in fid {500, i + 1, version} ---
  int FetchFidsForChunks(Inode*, uint64_t chunkIdx, int count, FidMsg* fids,
                         uint32_t* validBitmap) override {
    for (int i = 0; i < count; i++) fids[i] = ChunkFid(chunkIdx + i);
    *validBitmap = (1u << count) - 1;
    return 0;
  }
  int AllocateFid(Inode*, uint64_t chunkIdx, FidMsg* fid) override {
    allocs_++;
    *fid = ChunkFid(chunkIdx);
    return 0;
  }
  FidMsg ChunkFid(uint64_t chunk) {
    FidMsg f;
    f.set_cid(kChunkCid);
    f.set_cinum(static_cast<uint32_t>(chunk) + 1);
    f.set_uniq(chunkVersion.load());
    return f;
  }
  uint64_t FileOffset(Inode* inode, const FidMsg& fid, uint64_t off) {
    if (fid.cid() != kChunkCid) return off;
    return (fid.cinum() - 1) * inode->ChunkSize() + off;
  }

  // Held requests (all, or those holdOnly picks) wait here until Release.
  void Gate(const WriteFileRequest& req) {
    std::unique_lock<std::mutex> lk(m_);
    if (holdOnly && !holdOnly(req)) return;
    inRpc_++;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !hold_; });
  }
  void Hold(std::function<bool(const WriteFileRequest&)> only = nullptr) {
    std::lock_guard<std::mutex> lk(m_);
    holdOnly = std::move(only);
    hold_ = true;
  }
  void WaitStoppedInPacking() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return stoppedInPacking_; });
  }
  void ResumePacking() {
    std::lock_guard<std::mutex> lk(m_);
    stoppedInPacking_ = false;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitInRpc(int n) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return inRpc_ >= n; });
  }
  int HeapPages() const { return heapPages_.load(); }
  std::vector<SeenRequest> Requests() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }
  std::string Image(Inode* inode) {
    std::lock_guard<std::mutex> lk(m_);
    return images_[inode];
  }

  bool aggregate = true;
  bool allowCompressedBelow64K = false;
  int maxDelayUs = 0;
  std::atomic<int> freeDelayMs{0};
  std::atomic<uint32_t> chunkVersion{1};
  std::function<int(const WriteFileRequest&, int)> inject;
  std::atomic<int> allocs_{0};

 private:
  Shmem* pool_;
  WriteQueue* queue_;
  Fidmap fidmap_;
  std::atomic<int> calls_{0};
  std::atomic<int> heapPages_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::function<bool(const WriteFileRequest&)> holdOnly;
  bool stoppedInPacking_ = false;
  int inRpc_ = 0;
  std::map<Inode*, std::string> images_;
  std::vector<SeenRequest> requests_;
};

std::string Zeros(size_t n) { return std::string(n, '\0'); }
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
// Compressible but not trivial: text-like runs.
std::string Text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "velk ", "chunk ", "\n"};
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

struct Compression {
  bool canCompress;
  uint8_t type;
  bool useIn = false;
  bool inCan = false;
  bool inMark = false;
};

class WriteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.Init(512), 0);
    savedBehind_ = NumWBufToWaitBehind.load();
  }
  void TearDown() override {
    for (Inode* i : held_) itab_.Release(i);
    NumWBufToWaitBehind = savedBehind_;
  }
  void Start(int flushers, bool usePool = true) {
    queue_ = std::make_unique<WriteQueue>();
    ASSERT_EQ(queue_->Init(flushers), flushers);
    fs_ = std::make_unique<FakeFileServer>(usePool ? &pool_ : nullptr, queue_.get());
  }
  // Stops the flushers, then checks that every page came back.
  void Stop() {
    queue_.reset();
    EXPECT_EQ(pool_.NumFree(), pool_.numPages());
    fs_.reset();
  }
  Inode* File(uint32_t cinum, uint64_t chunkSize, Compression c) {
    FidMsg f;
    f.set_cid(2049);
    f.set_cinum(cinum);
    f.set_uniq(5);
    VelClntFileAttr a;
    a.chunkSize = chunkSize;
    a.canCompress = c.canCompress;
    a.compressorType = c.type;
    Inode* ino = itab_.CreateOrUpdate(&f, &a, nullptr, true, true, false);
    held_.push_back(ino);
    comp_[ino] = c;
    return ino;
  }
  // What the file client's buffered write does: pieces per fid, 64 KiB clusters
  // inside the fid, vectors cut at every 8 KiB offset boundary.
  int Write(Inode* ino, uint64_t off, const std::string& data) {
    Compression c = comp_[ino];
    uint64_t chunk = ino->ChunkSize();
    size_t done = 0;
    while (done < data.size()) {
      uint64_t cur = off + done;
      size_t rest = data.size() - done;
      uint64_t fidOff;
      size_t piece;
      if (chunk == 0) {
        fidOff = cur;
        piece = rest;
      } else if (cur < 65536) {
        fidOff = cur;
        piece = std::min<size_t>(rest, 65536 - cur);
      } else {
        fidOff = cur % chunk;
        piece = std::min<size_t>(rest, chunk - fidOff);
      }
      FidMsg fid;
      int err = fs_->ChunkFidMap()->GetFidForOffset(fs_.get(), ino, cur, true, &fid, nullptr);
      if (err != 0) return -err;
      std::vector<iovec> iov;
      for (size_t p = 0; p < piece;) {
        size_t n = std::min<size_t>(piece - p, kBlk - (fidOff + p) % kBlk);
        iov.push_back({const_cast<char*>(data.data()) + done + p, n});
        p += n;
      }
      size_t used = 0, vi = 0;
      while (used < piece) {
        uint64_t co = fidOff + used;
        size_t clen = std::min<size_t>(piece - used, 65536 - co % 65536);
        int rc = ino->AddClusterToBuffer(
            fs_.get(), cur + used, &fid, static_cast<int>(iov.size() - vi), &iov[vi], co,
            static_cast<int>(clen), static_cast<int>(piece - used - clen), c.useIn, c.inCan, c.type,
            c.inMark);
        if (rc != 0) return rc;
        for (size_t covered = 0; covered < clen; vi++) covered += iov[vi].iov_len;
        used += clen;
      }
      done += piece;
      itab_.RaiseFileSize(ino, off + done);
    }
    return 0;
  }
  static void Put(std::string* expect, uint64_t off, const std::string& data) {
    if (expect->size() < off + data.size()) expect->resize(off + data.size(), '\0');
    expect->replace(off, data.size(), data);
  }

  Shmem pool_;
  InodeTab itab_;
  std::unique_ptr<FakeFileServer> fs_;
  std::unique_ptr<WriteQueue> queue_;
  std::vector<Inode*> held_;
  std::map<Inode*, Compression> comp_;
  uint32_t savedBehind_ = 160;
};

TEST_F(WriteBufferTest, EveryByteArrivesForEachCoderAndWriteSize) {
  struct Case {
    const char* name;
    Compression c;
    uint64_t chunk;
  } cases[] = {
      {"off", {false, 0}, 0},
      {"lzf", {true, 1}, 0},
      {"lz4", {true, 2}, 0},
      {"zlib", {true, 3}, 0},
      {"lz4-chunked", {true, 2}, 256 * 1024},
      {"old-lzf", {true, 0}, 0},
  };
  uint32_t cinum = 10;
  for (const Case& k : cases) {
    for (size_t writeSize : {size_t{65536}, size_t{4096}, size_t{10000}}) {
      Start(4);
      Inode* ino = File(cinum++, k.chunk, k.c);
      std::string expect;
      uint64_t off = 0;
      for (int i = 0; i < 24; i++) {
        std::string d = i % 3 == 0   ? Random(writeSize, i)
                        : i % 3 == 1 ? Text(writeSize, i)
                                     : Zeros(writeSize);
        ASSERT_EQ(Write(ino, off, d), 0);
        Put(&expect, off, d);
        off += d.size();
      }
      ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
      EXPECT_EQ(fs_->Image(ino), expect) << k.name << " " << writeSize;
      bool anyCompressed = false;
      for (const auto& r : fs_->Requests()) {
        EXPECT_LE(r.count, VelClntWriteBuffer::kMaxWriteRequestLen);
        EXPECT_EQ(r.compressorType, k.c.type == 0 ? 1u : k.c.type);
        for (const auto& b : r.blocks) anyCompressed |= b.compressed;
      }
      // 4 KiB writes never hold a whole aligned block.
      EXPECT_EQ(anyCompressed, k.c.canCompress && writeSize != 4096) << k.name << " " << writeSize;
      Stop();
    }
  }
}

TEST_F(WriteBufferTest, AggregationPacksSmallAlignedWritesIntoOneRequest) {
  for (bool aggregate : {true, false}) {
    Start(2);
    fs_->aggregate = aggregate;
    Inode* ino = File(aggregate ? 1 : 2, 0, {true, 1});
    for (int i = 0; i < 8; i++) ASSERT_EQ(Write(ino, 65536 + i * kBlk, Text(kBlk, i)), 0);
    ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
    auto reqs = fs_->Requests();
    if (aggregate) {
      ASSERT_EQ(reqs.size(), 1u);
      ASSERT_EQ(reqs[0].blocks.size(), 8u);
      for (const auto& b : reqs[0].blocks) EXPECT_TRUE(b.compressed);
      EXPECT_TRUE(reqs[0].shm);
    } else {
      EXPECT_EQ(reqs.size(), 8u);
    }
    Stop();
  }
}

TEST_F(WriteBufferTest, AnUnalignedWriteSendsTheOpenBufferFirst) {
  Start(1);
  Inode* ino = File(1, 0, {false, 0});
  ASSERT_EQ(Write(ino, 0, Text(4096, 1)), 0);
  ASSERT_EQ(Write(ino, 4096, Text(100, 2)), 0);  // continues it, but not at a block boundary
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  auto reqs = fs_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  if (reqs[0].offset > reqs[1].offset) std::swap(reqs[0], reqs[1]);
  EXPECT_EQ(reqs[0].count, 4096u);
  EXPECT_EQ(reqs[1].offset, 4096u);
  Stop();
}

TEST_F(WriteBufferTest, CompressionGivenUpMidClusterStoresTheWholeClusterPlain) {
  Start(1);
  Inode* ino = File(1, 0, {true, 2});
  std::string cluster = Zeros(2 * kBlk) + Random(kBlk, 3) + Zeros(5 * kBlk);
  ASSERT_EQ(Write(ino, 65536, cluster), 0);
  std::string next = Zeros(65536);
  ASSERT_EQ(Write(ino, 2 * 65536, next), 0);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  auto reqs = fs_->Requests();
  ASSERT_GE(reqs.size(), 1u);
  std::vector<SeenBlock> blocks;
  for (const auto& r : reqs) blocks.insert(blocks.end(), r.blocks.begin(), r.blocks.end());
  ASSERT_EQ(blocks.size(), 16u);
  for (int i = 0; i < 8; i++) {
    EXPECT_FALSE(blocks[i].compressed) << i;
    EXPECT_TRUE(blocks[i].compressFailed) << i;
  }
  for (int i = 8; i < 16; i++) {
    EXPECT_TRUE(blocks[i].compressed) << i;
    EXPECT_FALSE(blocks[i].compressFailed) << i;
  }
  std::string expect = Zeros(65536) + cluster + next;
  EXPECT_EQ(fs_->Image(ino).substr(65536), expect.substr(65536));
  Stop();
}

TEST_F(WriteBufferTest, TheCallerMayImposeTheCompressionChoice) {
  Start(1);
  fs_->allowCompressedBelow64K = true;
  Inode* on = File(1, 0, {false, 3, true, true, false});
  Inode* marked = File(2, 0, {true, 2, true, false, true});
  ASSERT_EQ(Write(on, 0, Zeros(65536)), 0);
  ASSERT_EQ(Write(marked, 65536, Zeros(65536)), 0);
  ASSERT_EQ(on->FlushBuffers(fs_.get(), 0, true), 0);
  ASSERT_EQ(marked->FlushBuffers(fs_.get(), 0, true), 0);
  auto reqs = fs_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    ASSERT_EQ(r.blocks.size(), 8u);
    bool imposedOn = r.offset == 0;
    EXPECT_EQ(r.compressorType, imposedOn ? 3u : 2u);
    for (const auto& b : r.blocks) {
      EXPECT_EQ(b.compressed, imposedOn);
      EXPECT_EQ(b.compressFailed, !imposedOn);
    }
  }
  EXPECT_EQ(fs_->Image(on), Zeros(65536));
  Stop();
}

TEST_F(WriteBufferTest, UncompressedChecksumFollowsTheOffsetInTheFid) {
  Start(1);
  Inode* ino = File(1, 0, {false, 0});
  std::string d = Zeros(100);
  d[0] = '\xab';
  ASSERT_EQ(Write(ino, 3, d), 0);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  ASSERT_EQ(fs_->Requests().size(), 1u);  // the fake checked crc against lane 3
  Stop();
}

TEST_F(WriteBufferTest, FifteenFreeSharedPagesMeanHeapPagesAndNoShmPieces) {
  Start(1);
  std::vector<void*> taken;
  for (int i = 0; i < 512 - 15; i++) taken.push_back(pool_.AllocPage());
  Inode* ino = File(1, 0, {true, 1});
  ASSERT_EQ(Write(ino, 65536, Text(65536, 9)), 0);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  auto reqs = fs_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].shm);  // and the fake saw no shmiov entries
  EXPECT_EQ(pool_.NumFree(), 15);
  for (void* p : taken) pool_.FreePage(p);
  Stop();
}

TEST_F(WriteBufferTest, PageBoundsHoldForFullBuffersAndMixedClusters) {
  // Two aligned incompressible 64 KiB writes fill all sixteen pages.
  Start(2);
  Inode* a = File(1, 0, {false, 0});
  std::string d1 = Random(65536, 1), d2 = Random(65536, 2);
  ASSERT_EQ(Write(a, 65536, d1), 0);
  ASSERT_EQ(Write(a, 2 * 65536, d2), 0);
  ASSERT_EQ(a->FlushBuffers(fs_.get(), 0, true), 0);
  EXPECT_EQ(fs_->Image(a).substr(65536), d1 + d2);

  // Zeros and random blocks that leave fifteen pages used with little wire
  // data, then a random cluster that needs eight more pages.
  Inode* b = File(2, 0, {true, 1});
  std::string expect;
  uint64_t off = 65536;
  auto put = [&](const std::string& d) {
    ASSERT_EQ(Write(b, off, d), 0);
    Put(&expect, off, d);
    off += d.size();
  };
  put(Zeros(16 * 1024));
  for (int i = 0; i < 7; i++) {
    put(Random(8 * 1024, 10 + i));
    put(Zeros(8 * 1024));
  }
  put(Random(65536, 99));
  ASSERT_EQ(b->FlushBuffers(fs_.get(), 0, true), 0);
  std::string img = fs_->Image(b);
  EXPECT_EQ(img.substr(65536), expect.substr(65536));
  Stop();
}

TEST_F(WriteBufferTest, WritersWaitBehindTooManyBuffers) {
  NumWBufToWaitBehind = 2;
  Start(4);
  fs_->aggregate = false;
  Inode* ino = File(1, 0, {false, 0});
  fs_->Hold();
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(Write(ino, i * 65536, Text(65536, i)), 0);
      written++;
    }
  });
  fs_->WaitInRpc(2);
  // The third buffer exists but its writer waits for one of the first two.
  while (written < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(written.load(), 2);
  fs_->Release();
  writer.join();
  EXPECT_EQ(written.load(), 3);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  EXPECT_EQ(fs_->Requests().size(), 3u);
  Stop();
}

TEST_F(WriteBufferTest, TheFirstBackgroundErrorReachesLaterWritesAndFlushes) {
  Start(2);
  fs_->aggregate = false;
  fs_->inject = [](const WriteFileRequest&, int call) { return call == 3 ? 5 : 0; };
  Inode* ino = File(1, 0, {false, 0});
  fs_->Hold();
  for (int i = 0; i < 3; i++) ASSERT_EQ(Write(ino, i * 65536, Text(65536, i)), 0);
  fs_->Release();
  EXPECT_EQ(ino->FlushBuffers(fs_.get(), 0, true), -5);
  // No buffer is left: a waiting flush still reports the lost write.
  EXPECT_EQ(ino->FlushBuffers(fs_.get(), 0, true), -5);
  EXPECT_EQ(Write(ino, 3 * 65536, Text(65536, 3)), -5);
  EXPECT_EQ(ino->FlushBuffers(fs_.get(), 0, false), 0);
  EXPECT_EQ(ino->WriteError(), -5);
  Stop();
}

TEST_F(WriteBufferTest, AStaleFidThenSuccessCountsAsSuccess) {
  Start(1);
  constexpr uint64_t kChunk = 1 << 20;
  fs_->inject = [this](const WriteFileRequest& r, int) {
    // The chunk moved: the first fid it was given is stale.
    if (r.fid().cid() == kChunkCid && r.fid().uniq() == 1) {
      fs_->chunkVersion = 2;
      return 116;
    }
    return 0;
  };
  Inode* ino = File(1, kChunk, {false, 0});
  std::string d = Text(65536, 4);
  ASSERT_EQ(Write(ino, kChunk, d), 0);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  auto reqs = fs_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].fid.uniq(), 2u);
  EXPECT_EQ(fs_->allocs_.load(), 2);
  EXPECT_EQ(fs_->Image(ino).substr(kChunk), d);
  EXPECT_EQ(ino->WriteError(), 0);

  // Stale twice: final.
  fs_->inject = [](const WriteFileRequest&, int) { return 116; };
  ASSERT_EQ(Write(ino, 2 * kChunk, d), 0);
  EXPECT_EQ(ino->FlushBuffers(fs_.get(), 0, true), -116);
  Stop();
}

TEST_F(WriteBufferTest, AnotherIdentityStartsABufferOfItsOwn) {
  Start(1);
  Inode* ino = File(1, 0, {false, 0});
  ASSERT_EQ(Write(ino, 0, Text(8192, 1)), 0);
  std::thread other([&] {
    t_uid = 200;
    ASSERT_EQ(Write(ino, 8192, Text(8192, 2)), 0);
  });
  other.join();
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  auto reqs = fs_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.uid, r.offset == 0 ? 100u : 200u);
  Stop();
}

TEST_F(WriteBufferTest, WithoutFlushersBuffersAreSentInline) {
  Start(0);
  Inode* ino = File(1, 0, {true, 2});
  std::string expect;
  for (int i = 0; i < 40; i++) {
    std::string d = Text(65536, i);
    ASSERT_EQ(Write(ino, i * 65536, d), 0);
    Put(&expect, i * 65536, d);
  }
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, false), 0);
  EXPECT_EQ(fs_->Image(ino), expect);
  EXPECT_EQ(queue_->NumQueued(), 0);
  Stop();
}

TEST_F(WriteBufferTest, FlushToAPositionLeavesABufferThatReachesItOpen) {
  Start(1);
  Inode* ino = File(1, 0, {false, 0});
  ASSERT_EQ(Write(ino, 50, Text(151, 1)), 0);  // bytes 50 to 200
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 100, true), 0);
  EXPECT_EQ(fs_->Requests().size(), 0u);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 201, true), 0);
  EXPECT_EQ(fs_->Requests().size(), 1u);
  Stop();
}

// A flush that returns has nothing of its buffers left to give back: the
// client may go away at once (here while a flusher still runs), as when its
// owner's last flush was the close of its last file.
TEST_F(WriteBufferTest, AFlushReturnsOnlyOnceItsPagesAreBack) {
  Start(1, false);
  Inode* ino = File(1, 0, {false, 0});
  fs_->freeDelayMs = 50;
  // One full buffer of heap pages, sent off to the flusher.
  ASSERT_EQ(Write(ino, 0, Random(16 * kBlk, 3)), 0);
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  EXPECT_EQ(fs_->HeapPages(), 0);
  EXPECT_EQ(fs_->Requests().size(), 1u);
  fs_.reset();
  queue_.reset();
}

TEST_F(WriteBufferTest, RewritesOfOneRangeArriveInOrderUnderManyFlushers) {
  Start(8);
  fs_->maxDelayUs = 300;
  constexpr uint32_t kVersions = 300;
  Inode* ino = File(1, 0, {true, 2});
  for (uint32_t v = 1; v <= kVersions; v++) {
    std::string d(65536, '\0');
    for (size_t i = 0; i < d.size(); i += 4) std::memcpy(&d[i], &v, 4);
    if (v % 2 == 0) d.replace(8, 16000, Random(16000, v));  // some blocks incompressible
    ASSERT_EQ(Write(ino, 65536, d), 0);
  }
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  uint32_t last = 0;
  for (const auto& r : fs_->Requests()) {
    EXPECT_EQ(r.offset, 65536u);
    EXPECT_GT(r.firstWord, last);
    last = r.firstWord;
  }
  EXPECT_EQ(last, kVersions);
  std::string img = fs_->Image(ino);
  uint32_t finalWord;
  std::memcpy(&finalWord, img.data() + 65536 + 65532, 4);
  EXPECT_EQ(finalWord, kVersions);
  Stop();
}

TEST_F(WriteBufferTest, WritersOfManyFilesSharingLockRowsUnderStress) {
  Start(8);
  fs_->maxDelayUs = 100;
  // cinum + uniq step by 97: every file hashes to the same flush-wait row.
  std::vector<Inode*> files;
  for (uint32_t i = 0; i < 6; i++)
    files.push_back(File(1 + 97 * i, i % 2 ? 1 << 20 : 0, {true, uint8_t(1 + i % 3)}));
  std::vector<std::string> expect(files.size());
  std::vector<std::thread> ts;
  for (size_t f = 0; f < files.size(); f++) {
    ts.emplace_back([&, f] {
      std::mt19937 rng(static_cast<uint32_t>(f));
      for (int i = 0; i < 120; i++) {
        uint64_t off = (rng() % 40) * 8192;
        size_t len = 1 + rng() % 70000;
        std::string d = rng() % 2 ? Text(len, rng()) : Random(len, rng());
        ASSERT_EQ(Write(files[f], off, d), 0);
        Put(&expect[f], off, d);
        if (rng() % 10 == 0) {
          ASSERT_EQ(files[f]->FlushBuffers(fs_.get(), off + 1, true), 0);
        }
      }
      ASSERT_EQ(files[f]->FlushBuffers(fs_.get(), 0, true), 0);
    });
  }
  for (auto& t : ts) t.join();
  for (size_t f = 0; f < files.size(); f++) {
    std::string img = fs_->Image(files[f]);
    img.resize(expect[f].size(), '\0');
    EXPECT_EQ(img, expect[f]) << "file " << f;
  }
  Stop();
}

// n bytes whose every 4-byte word is the stamp v.
std::string Stamped(uint32_t v, size_t n) { return velk::testutil::WriteModel::Stamped(v, n / 4); }

// [off, off + n) of a stored image, holes and the part past its end as zeros.
std::string Span(std::string img, size_t off, size_t n) {
  img.resize(std::max(img.size(), off + n), '\0');
  return img.substr(off, n);
}

// Where two word-stamped spans first differ: "" when they are equal.
std::string StampDiff(const std::string& got, const std::string& want) {
  if (got == want) return "";
  for (size_t i = 0; i + 4 <= std::min(got.size(), want.size()); i += 4) {
    uint32_t g, w;
    std::memcpy(&g, got.data() + i, 4);
    std::memcpy(&w, want.data() + i, 4);
    if (g != w) {
      return "at byte " + std::to_string(i) + ": stamp " + std::to_string(g) + ", want " +
             std::to_string(w);
    }
  }
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

// A buffer that holds a returned write is out of the open slot: being packed
// by another writer, or sealed and waiting for an overlapping buffer in
// flight. A read's flush must still find it, and a newer write of the same
// bytes must not reach the server before it.
TEST_F(WriteBufferTest, ABufferOutOfTheOpenSlotIsFlushedForReadsAndKeepsItsTurn) {
  enum Window { kPacking, kWaitingForFlight };
  struct Case {
    const char* name;
    Window window;
    bool rewrite;  // else a read of block 0
  } cases[] = {
      {"read while another writer packs it", kPacking, false},
      {"rewrite while another writer packs it", kPacking, true},
      {"read while it waits for a buffer in flight", kWaitingForFlight, false},
      {"rewrite while it waits for a buffer in flight", kWaitingForFlight, true},
  };
  uint32_t cinum = 40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start(2);
    Inode* ino = File(cinum++, 0, {false, 0});
    std::string expect;  // every write that has returned, in the order they returned
    auto write = [&](uint64_t off, uint32_t v, size_t n) {
      std::string d = Stamped(v, n);
      ASSERT_EQ(Write(ino, off, d), 0);
      Put(&expect, off, d);
    };
    // Block 0 = 1 has returned; then the buffer that holds it leaves the open
    // slot on the holder thread, whose own write does not return yet.
    std::thread holder;
    uint64_t holderOff;
    uint32_t holderStamp;
    if (k.window == kPacking) {
      write(0, 1, kBlk);
      holderOff = kBlk, holderStamp = 9;
      holder = std::thread([&] {
        t_stopInPacking = true;  // it continues the open buffer
        EXPECT_EQ(Write(ino, holderOff, Stamped(holderStamp, kBlk)), 0);
      });
      fs_->WaitStoppedInPacking();
    } else {
      fs_->Hold([](const WriteFileRequest& r) { return r.offset() == kBlk; });
      write(kBlk, 7, kBlk);
      ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, false), 0);
      fs_->WaitInRpc(1);      // [8K, 16K) = 7 in flight, its reply held back
      write(0, 1, 2 * kBlk);  // the open buffer, over it
      holderOff = 5 * kBlk, holderStamp = 5;
      holder = std::thread([&] {
        // Does not continue the open buffer: sends it off, and it waits.
        EXPECT_EQ(Write(ino, holderOff, Stamped(holderStamp, kBlk)), 0);
      });
      // Time for it to take the buffer; the outcome must not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::atomic<bool> done{false};
    std::string seen;
    const std::string want = Span(expect, 0, kBlk);
    std::thread other;
    if (!k.rewrite) {
      other = std::thread([&] {
        EXPECT_EQ(ino->FlushBuffersForRead(fs_.get(), 0, kBlk), 0);
        seen = Span(fs_->Image(ino), 0, kBlk);
        done = true;
      });
    } else {
      write(0, 2, kBlk);  // returns
      other = std::thread([&] {
        EXPECT_EQ(ino->FlushBuffers(fs_.get(), 0, false), 0);
        done = true;
      });
    }
    // A flush that does not wait for the older buffer, or a newer buffer that
    // goes ahead of it, shows within this time; a right one waits for it.
    for (int i = 0; i < 50 && !done; i++) {
      if (k.rewrite && Span(fs_->Image(ino), 0, 4) == Stamped(2, 4)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (k.window == kPacking) {
      fs_->ResumePacking();
    } else {
      fs_->Release();
    }
    other.join();
    holder.join();
    Put(&expect, holderOff, Stamped(holderStamp, kBlk));
    if (!k.rewrite) {
      EXPECT_EQ(StampDiff(seen, want), "") << "the read's flush left out a returned write";
    }
    ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
    EXPECT_EQ(StampDiff(Span(fs_->Image(ino), 0, expect.size()), expect), "") << "at rest";
    Stop();
  }
}

// Writers on several threads rewrite overlapping word-stamped ranges of one
// file while readers flush their range and look at what the server holds:
// no word a read sees may be older than the last write of it that had
// returned before the read began, and at the end each word holds its last
// write.
TEST_F(WriteBufferTest, ConcurrentOverlappingWritesAgainstAModelOfReturnedWrites) {
  constexpr size_t kWords = 40 * kBlk / 4;  // 320 KiB: the primary fid and two chunks
  constexpr int kWriters = 4, kReaders = 3, kWritesEach = 250;
  Start(4);
  fs_->maxDelayUs = 200;
  Inode* ino = File(60, 128 * 1024, {true, 2});
  velk::testutil::WriteModel model(kWords);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stale{0}, reads{0};
  auto writer = [&](int t) {
    std::mt19937 rng(static_cast<uint32_t>(t) * 7919u);
    for (int i = 0; i < kWritesEach; i++) {
      // Word-aligned ranges of up to 160 KiB, a third of them block-aligned.
      size_t first = rng() % kWords;
      size_t n = 1 + rng() % (20 * kBlk / 4);
      if (rng() % 3 == 0) first -= first % (kBlk / 4), n += (kBlk / 4) - n % (kBlk / 4);
      n = std::min(n, kWords - first);
      uint32_t stamp = model.Begin();
      ASSERT_EQ(Write(ino, first * 4, Stamped(stamp, n * 4)), 0);
      model.Returned(stamp, first, n);
    }
  };
  auto reader = [&](int t) {
    std::mt19937 rng(static_cast<uint32_t>(t) + 1000u);
    while (!stop) {
      size_t first = rng() % kWords;
      size_t n = std::min<size_t>(1 + rng() % (12 * kBlk / 4), kWords - first);
      std::vector<uint64_t> before = model.Before(first, n);
      ASSERT_EQ(ino->FlushBuffersForRead(fs_.get(), first * 4, (first + n) * 4), 0);
      stale += model.Stale(Span(fs_->Image(ino), first * 4, n * 4), before);
      reads++;
    }
  };
  std::vector<std::thread> ws, rs;
  for (int t = 0; t < kReaders; t++) rs.emplace_back(reader, t);
  for (int t = 0; t < kWriters; t++) ws.emplace_back(writer, t);
  for (auto& t : ws) t.join();
  stop = true;
  for (auto& t : rs) t.join();
  ASSERT_EQ(ino->FlushBuffers(fs_.get(), 0, true), 0);
  EXPECT_EQ(stale.load(), 0u) << "stale words in " << reads.load() << " reads";
  EXPECT_EQ(model.StaleAtRest(Span(fs_->Image(ino), 0, kWords * 4)), 0u)
      << "words an older write overwrote";
  Stop();
}

}  // namespace
}  // namespace velk::fs
