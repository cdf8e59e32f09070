// The read path of the file client fed with read replies from the input: the
// reply message and the data after it, placed the way the RPC layer places
// them (through the reply-data callback; data beyond the chosen buffers fail
// the call), for plain, compressed and sealed spans (seeds t*_sealed_*, see
// seeds/make_seeds.py). The caller's buffer is exactly the size asked for, so
// a write past it is a sanitizer report. The bytes it gets back must be those
// of the last reply for their place that opens here: each reply is opened in
// one piece (decrypted whole, its checksums checked, each compressed block
// expanded from one buffer) and what it holds noted at its file offset; every
// byte the read returns must be the noted one.
//
// With bit 7 the file is read by name, with no inode (directory 2049.50.1,
// name "f"): the file the read opens from a reply by name is that reply's
// child, with its chunk size. With bit 6 the file then changes and the same
// range is read again (see below): no byte of a hole or of a reply before
// the change may come back.
//
// Input: u8 flags (bits 0-1: offset in 64 KiB units, bit 2: the file ends
// where the read does, bit 3: no chunks, bit 4: each plain-data reply's block
// checksums are made over the bytes that came, after the fuzzer's changes,
// bit 5: every odd chunk is a hole, whose end the client asks with Getattr,
// bit 6: read again after a change, bit 7: read by name),
// u16 offset, u16 length, then replies, each u16 message
// length, message (ReadFileResponse), u16 data length, data. When the replies
// run out the server answers ENOENT.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "client/fid_map.h"
#include "client/inode.h"
#include "client/read_path.h"
#include "client/read_reply.h"
#include "common/block_checksum.h"
#include "common/clock.h"
#include "common/compressor.h"
#include "common/trace.h"
#include "fake_server.h"
#include "proto/fileserver.pb.h"
#include "security/security.h"

using namespace velk::fs;

namespace {

constexpr uint32_t kBlk = 8192;
constexpr uint16_t kGetattrProc = 1;

struct Input {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t k) {
    if (k > n) return false;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
  uint16_t U16() {
    uint8_t b[2] = {0, 0};
    Take(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  const uint8_t* Bytes(size_t k) {
    if (k > n) k = n;
    const uint8_t* r = p;
    p += k;
    n -= k;
    return r;
  }
};

using fuzzserver::Fid;

// What one reply holds: the plain bytes for the file offsets from `at`.
struct Opened {
  uint64_t at;
  std::vector<uint8_t> bytes;
};

// Opens a reply in one piece for the span `a` describes, whose first caller
// byte is file offset `at`: false when it does not open (a reply the client
// must refuse or retry).
bool OpenReply(const ReadFileResponse& r, const SetupReadIovArg& a, const uint8_t* d, size_t k,
               uint64_t at, Opened* out) {
  if (r.status() != 0) return false;
  std::vector<uint8_t> stream(d, d + k);
  if (r.has_datakey()) {
    std::vector<uint8_t> plain(k);
    int n = 0;
    if (k == 0 || Security::Decrypt(&r.datakey(), d, static_cast<int>(k), plain.data(),
                                    static_cast<int>(k), &n) != 0) {
      return false;
    }
    plain.resize(static_cast<size_t>(n));
    stream.swap(plain);
  }
  out->at = at;
  out->bytes.clear();
  size_t pos = 0;
  for (int i = 0; i < r.blockinfo_size(); i++) {
    const ReadResponseBlockInfo& bi = r.blockinfo(i);
    const size_t len = bi.length();
    if (i >= a.numIov || len > stream.size() - pos) return false;
    const uint8_t* b = stream.data() + pos;
    if (BlockChecksum(b, len, (i == 0 ? a.boff : 0) & 3) != bi.crc()) return false;
    const size_t entry = a.iov[i].iov_len;
    if (bi.iscompressed()) {
      const size_t from = i == 0 ? a.boff : 0;
      std::vector<uint8_t> blk(kBlk);
      iovec v{const_cast<uint8_t*>(b), len};
      const uint32_t type = bi.has_compressortype() ? bi.compressortype() : CompressionType::LZF;
      if (from + entry > kBlk ||
          Compressor::Decompress(type, &v, 1, blk.data(), kBlk, nullptr) != kBlk) {
        return false;
      }
      out->bytes.insert(out->bytes.end(), blk.begin() + from, blk.begin() + from + entry);
    } else {
      out->bytes.insert(out->bytes.end(), b, b + len);
    }
    pos += len;
  }
  return out->bytes.size() == r.count();
}

// Gives each block of a plain-data reply the checksum of the bytes that came
// for it, as a server that sends what it means would: a reply changed by the
// fuzzer then reaches what lies past the checksum test.
void SetChecksums(ReadFileResponse* r, const SetupReadIovArg& a, const uint8_t* d, size_t k) {
  size_t pos = 0;
  for (int i = 0; i < r->blockinfo_size() && i < a.numIov; i++) {
    ReadResponseBlockInfo* bi = r->mutable_blockinfo(i);
    const size_t len = bi->length();
    if (len > k - pos) break;
    bi->set_crc(BlockChecksum(d + pos, len, (i == 0 ? a.boff : 0) & 3));
    pos += len;
  }
}

struct FuzzServer final : FsSender, ContainerRoutes, FidmapSource {
  Input in{nullptr, 0};
  bool fixChecksums = false;
  int sends = 0;
  const uint8_t* buf = nullptr;  // the caller's buffer, file offset bufOff
  uint64_t bufOff = 0;
  std::vector<Opened> opened;  // in reply order

  RpcBinding* GetBinding(uint32_t, bool, int* serverId) override {
    *serverId = 0;
    return reinterpret_cast<RpcBinding*>(uintptr_t{0x1000});
  }
  void RemoveServer(uint32_t, RpcBinding*, bool, int) override {}
  void RemoveEntryForCid(uint32_t) override {}
  int ReportNodeFailure(uint32_t, RpcBinding*, int) override { return 0; }
  int NumFileServers(uint32_t) override { return 1; }
  bool IsHardMount() override { return false; }
  uint64_t PeerOf(RpcBinding*) override { return 0; }
  int FetchFidsForChunks(Inode*, uint64_t idx, int count, FidMsg* fids, uint32_t* bm) override {
    for (int i = 0; i < count; i++) {
      fids[i] = IsHole(idx + i) ? FidMsg() : Fid(3000 + static_cast<uint32_t>(idx + i), 200, 1);
      *bm |= 1u << i;
    }
    return 0;
  }
  // With holes, every odd chunk is one (no storage).
  bool holes = false;
  uint64_t chunkSize = 0;
  bool IsHole(uint64_t chunk) const { return holes && chunk % 2 == 1; }
  bool InHole(uint64_t q) const {
    return chunkSize != 0 && q >= Fidmap::kPrimarySize && IsHole(q / chunkSize);
  }
  // The largest size a Getattr reply gave (the hole's end as the servers know
  // it), or nothing.
  bool sized = false;
  uint64_t maxSize = 0;
  int AllocateFid(Inode*, uint64_t, FidMsg*) override { return ENOSYS; }

  int Send(RpcBinding*, uint16_t, uint16_t proc, const google::protobuf::MessageLite& req,
           google::protobuf::MessageLite* out, const rpc::CallArgs& args) override {
    if (++sends > 16 || in.n == 0) {
      static const uint8_t kEnoent[] = {0x08, ENOENT};
      return out->ParseFromArray(kEnoent, sizeof kEnoent) ? 0 : EPROTO;
    }
    if (args.setup == nullptr) {
      // The only call without data: the file's size as the servers know it
      // (Getattr), for a hole or for attributes past their freshness.
      if (!sizeAsked || proc != kGetattrProc) __builtin_trap();
      const uint16_t mlen = in.U16();
      const uint8_t* m = in.Bytes(mlen);
      if (!out->ParsePartialFromArray(m, static_cast<int>(in.p - m)) || !out->IsInitialized()) {
        return EPROTO;
      }
      in.Bytes(in.U16());
      const auto& g = static_cast<const GetattrResponse&>(*out);
      if (g.status() == 0 && g.has_attr() && g.attr().has_size()) {
        sized = true;
        maxSize = std::max<uint64_t>(maxSize, g.attr().size());
      }
      return 0;
    }
    auto* r = static_cast<ReadFileResponse*>(out);
    const uint16_t mlen = in.U16();
    const uint8_t* m = in.Bytes(mlen);
    const int got = static_cast<int>(in.p - m);
    if (!r->ParsePartialFromArray(m, got) || !r->IsInitialized()) return EPROTO;
    const uint16_t dlen = in.U16();
    const uint8_t* d = in.Bytes(dlen);
    const size_t have = static_cast<size_t>(in.p - d);
    const auto& a = *static_cast<const SetupReadIovArg*>(args.setupArg);
    if (fixChecksums && !r->has_datakey()) SetChecksums(r, a, d, have);
    Opened o;
    if (a.numIov > 0) {
      const auto* first = static_cast<const uint8_t*>(a.iov[0].iov_base);
      if (OpenReply(*r, a, d, have, bufOff + static_cast<uint64_t>(first - buf), &o)) {
        opened.push_back(std::move(o));
      }
    }
    const int placed = fuzzserver::PlaceReplyData(args, d, have);
    const auto& q = static_cast<const ReadFileRequest&>(req);
    if (placed == 0 && r->status() == 0 && q.has_filepath()) byName = *r;
    return placed;
  }
  bool sizeAsked = false;   // a Getattr may come
  ReadFileResponse byName;  // the last reply to a read by name the client took

  // Whether the bytes the read gave for file offsets [bufOff, bufOff + got)
  // are those the replies and holes hold for them (Expected, a range at a
  // time).
  bool Matches(const uint8_t* got, size_t n) const {
    std::vector<uint8_t> want(n), known(n, 0);
    for (const Opened& o : opened) {
      const uint64_t from = std::max(o.at, bufOff);
      const uint64_t to = std::min<uint64_t>(o.at + o.bytes.size(), bufOff + n);
      if (from >= to) continue;
      std::memcpy(want.data() + (from - bufOff), o.bytes.data() + (from - o.at), to - from);
      std::memset(known.data() + (from - bufOff), 1, to - from);
    }
    if (holes && chunkSize != 0) {
      for (uint64_t q = bufOff; q < bufOff + n;) {
        const uint64_t next = std::min<uint64_t>((q / chunkSize + 1) * chunkSize, bufOff + n);
        if (InHole(q)) {
          const uint64_t zeroTo = sized ? std::clamp<uint64_t>(maxSize, q, next) : q;
          std::memset(want.data() + (q - bufOff), 0, next - q);
          std::memset(known.data() + (q - bufOff), 1, zeroTo - q);
          std::memset(known.data() + (zeroTo - bufOff), 0, next - zeroTo);
        }
        q = next;
      }
    }
    return std::memchr(known.data(), 0, n) == nullptr && std::memcmp(got, want.data(), n) == 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ManualClock* clock = [] {
    auto* c = new ManualClock();
    SetClock(c);
    // Every refused reply traces; the traces would set the pace.
    ModuleInfo[Module::Client].level.store(TraceLevel::Fatal);
    return c;
  }();
  clock->ClearSleeps();
  if (size < 5) return 0;
  FuzzServer fs;
  fs.in = {data, size};
  uint8_t flags = 0;
  fs.in.Take(&flags, 1);
  fs.fixChecksums = (flags & 16) != 0;
  const uint64_t off = fs.in.U16() + ((flags & 3) * uint64_t{65536});
  uint32_t len = fs.in.U16();
  if (len == 0) len = 1;
  const bool byName = (flags & 128) != 0;
  ReplyClassifier cls(&fs);
  Fidmap fidmap;
  // With holes, the size of a hole is asked as the client asks it.
  fs.holes = (flags & 32) != 0 && !byName;
  fuzzserver::Caches caches;
  InodeTab& itab = caches.itab;
  // A client only for the servers' end of the file (its Getattr), which
  // only holes and a read after a change ask: most of an input's cost else.
  std::optional<VelClient> client;
  ReadPathEnv env;
  const bool again = (flags & 64) != 0;
  if (fs.holes || again) {
    client.emplace(nullptr);
    fuzzserver::AttachClient(&*client, &fs, &caches, &fs, 2049, false);
    env.serverSize = client->ReadEnv().serverSize;
    fs.sizeAsked = true;
  }
  env.fidmap = &fidmap;
  env.fids = &fs;
  env.classifier = &cls;
  env.sender = &fs;
  env.itab = &itab;
  FidMsg primary = Fid(2049, 100, 1);
  const FidMsg dir = Fid(2049, 50, 1);
  VelClntFileAttr fa;
  fa.fileSize = off + len + (flags & 4 ? 0 : 100000);
  fa.chunkSize = (flags & 8) ? 0 : 65536 * 2;
  fs.chunkSize = fa.chunkSize;
  fa.fileType = FTRegular;
  fa.name = "/f";
  Inode* inode = byName ? nullptr : itab.CreateOrUpdate(&primary, &fa, nullptr, true, false, false);
  // The caller's buffer, cut at 8 KiB file-offset boundaries as the C API cuts it.
  std::vector<uint8_t> buf(len);
  fs.buf = buf.data();
  fs.bufOff = off;
  std::vector<iovec> iov;
  for (uint64_t at = off; at < off + len;) {
    const uint64_t n = std::min<uint64_t>(kBlk - at % kBlk, off + len - at);
    iov.push_back({buf.data() + (at - off), n});
    at += n;
  }
  auto read = [&] {
    bool eof = false;
    uint64_t local = 0;
    Inode* opened = nullptr;
    const int got = ReadFileRange(env, inode, off, len, off + len, static_cast<int>(iov.size()),
                                  iov.data(), &eof, nullptr, &local, byName ? &dir : nullptr,
                                  byName ? "f" : nullptr, 0, byName ? &opened : nullptr);
    if (got > static_cast<int>(len)) __builtin_trap();
    // A reply by name whose child is no fid (container 0) leaves the client
    // reading the rest of the range as a hole of that fid: not checked here
    // (seeds/make_seeds.py writes it as pending).
    const bool noFile = byName && fs.byName.has_child() && fs.byName.child().cid() == 0;
    if (got > 0 && !noFile && !fs.Matches(buf.data(), static_cast<size_t>(got))) {
      __builtin_trap();
    }
    if (opened != nullptr) {
      // The file the read by name found, with the attributes its reply gave.
      const ReadFileResponse& r = fs.byName;
      if (!r.has_child() || !r.has_attr() ||
          !(opened->primaryFid().cid() == r.child().cid() &&
            opened->primaryFid().cinum() == r.child().cinum() &&
            opened->primaryFid().uniq() == r.child().uniq())) {
        __builtin_trap();
      }
      if (r.attr().has_chunksize() && opened->ChunkSize() != r.attr().chunksize()) {
        __builtin_trap();
      }
      itab.Release(opened);
    }
  };
  read();
  if (again && inode != nullptr) {
    // Then the file changes as a truncation or a write through this process
    // changes it: its chunk map is dropped and its data generation moves on;
    // the chunks that were holes now hold data. Input: u8 (bit 0: the
    // attributes then age past their freshness, bit 1: the change leaves the
    // file ending halfway into the range). The same range read again gives
    // the bytes of the replies to this read only.
    uint8_t how = 0;
    fs.in.Take(&how, 1);
    if (how & 2) {
      VelClntFileAttr cut = fa;
      cut.fileSize = off + len / 2;
      itab.CreateOrUpdate(&primary, &cut, nullptr, false, true, false);
    }
    fidmap.ClearAllEntriesForFid(&primary);
    itab.MarkDataChanged(primary);
    if (how & 1) clock->AdvanceSecs(InodeTab::kFreshSeconds + 1);
    fs.holes = false;
    fs.opened.clear();
    fs.sized = false;
    fs.maxSize = 0;
    fs.sends = 0;
    std::memset(buf.data(), 0xa5, buf.size());
    read();
  }
  if (inode != nullptr) itab.Release(inode);
  return 0;
}
