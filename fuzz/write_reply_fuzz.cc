// The write path of the file client fed with file-server replies from the
// input (fake_server.h): the buffered write and close of write_reply_script.h,
// through the client's chunk allocations (AllocateFid, with the container's
// servers) and write replies (FileWriteMC, FileWrite, their attributes); then
// the layout of the chunk group after the write (GetFidMap, with the chunk's
// servers) and an access advice over the file (AdviseFile).
//
// The caller's bytes sit in buffers of exactly their size and must come back
// unchanged; the write returns the length asked or an error, never more, and
// no error outside the server range. Every byte a write request carries (its
// blocks expanded where compressed) is the caller's byte for its file offset,
// found from the fid written (the file's own, or a chunk an allocation reply
// gave) and the offset in it; a write and close that succeed had every byte
// carried by a request the server accepted. The layout is the fid the
// GetFidMap reply gave for the chunk, or a hole where it gave none.
//
// Input: u8 flags (bits 0-1: offset in 64 KiB units, bits 2-4 as the script
// says), u16 offset, u16 length, then the replies in call order.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "client/fid_map.h"
#include "client/vel_client.h"
#include "common/compressor.h"
#include "fake_server.h"
#include "proto/fileserver.pb.h"
#include "write_reply_script.h"

using namespace velk::fs;
using fuzzserver::InServerRange;

namespace {

constexpr uint16_t kGetFidMapProc = 6;
constexpr uint16_t kAllocateFidProc = 19;
constexpr uint16_t kFileWriteProc = 23;
constexpr uint16_t kFileWriteMCProc = 123;
constexpr uint32_t kBlk = 8192;

using FidKey = std::tuple<uint32_t, uint32_t, uint32_t>;
FidKey KeyOf(const FidMsg& f) { return {f.cid(), f.cinum(), f.uniq()}; }

// What the client sent, checked as it goes.
struct Model {
  uint8_t flags = 0;
  uint64_t off = 0;
  int len = 0;
  uint64_t chunkSize = 0;
  FidKey primary;
  std::map<FidKey, std::vector<uint64_t>> chunks;  // fid -> chunk indexes allocation replies gave
  bool primaryReused = false;                      // an allocation reply named the file's own fid
  std::vector<bool> accepted;                      // per caller byte: carried by an accepted write
  // The GetFidMap replies: first chunk asked and the fids given.
  uint64_t mapFirst = 0;
  std::vector<FidMsg> mapFids;
  bool mapAnswered = false;

  int Expected(uint64_t fo) const {
    if (fo < off || fo - off >= static_cast<uint64_t>(len)) return -1;
    const size_t i = static_cast<size_t>(fo - off), first = static_cast<size_t>(len) / 3;
    if (i < first) return static_cast<uint8_t>(i * 7);
    return (flags & 16) ? 0 : static_cast<uint8_t>((i - first) * 13);
  }

  // The file offset of byte 0 of a write to fid at offset o, or false when
  // the fid does not tell it.
  bool FileOffset(const FidMsg& fid, uint64_t o, uint64_t* fo) const {
    if (KeyOf(fid) == primary) {
      if (primaryReused) return false;
      *fo = o;
      return true;
    }
    auto it = chunks.find(KeyOf(fid));
    if (it == chunks.end()) __builtin_trap();  // a fid no reply gave
    if (it->second.size() != 1) return false;
    *fo = it->second[0] * chunkSize + o;
    return true;
  }

  void Write(const WriteFileRequest& q, const WriteFileResponse& r, const rpc::CallArgs& args) {
    std::vector<uint8_t> data;
    for (int i = 0; i < args.reqDataLen; i++) {
      const auto* p = static_cast<const uint8_t*>(args.reqData[i].iov_base);
      data.insert(data.end(), p, p + args.reqData[i].iov_len);
    }
    if (q.has_datakey() || q.shmsegid() != 0) return;
    uint64_t fo = 0;
    if (!FileOffset(q.fid(), q.offset(), &fo)) return;
    std::vector<uint8_t> plain;
    size_t at = 0;
    for (const WriteRequestBlockInfo& bi : q.blockinfo()) {
      if (bi.length() > data.size() - at) __builtin_trap();  // blocks beyond the data
      if (bi.iscompressed()) {
        std::vector<uint8_t> blk(kBlk);
        iovec v{data.data() + at, bi.length()};
        const int n = Compressor::Decompress(q.compressortype(), &v, 1, blk.data(), kBlk, nullptr);
        if (n < 0) __builtin_trap();  // a block that does not expand
        plain.insert(plain.end(), blk.begin(), blk.begin() + n);
      } else {
        plain.insert(plain.end(), data.begin() + at, data.begin() + at + bi.length());
      }
      at += bi.length();
    }
    if (at != data.size() || plain.size() < q.count()) __builtin_trap();
    for (uint32_t i = 0; i < q.count(); i++) {
      if (Expected(fo + i) != plain[i]) __builtin_trap();  // not the caller's byte
    }
    if (r.status() == 0) {
      for (uint32_t i = 0; i < q.count(); i++) accepted[fo + i - off] = true;
    }
  }

  void Note(uint16_t proc, const google::protobuf::MessageLite& req,
            const google::protobuf::MessageLite& resp, const rpc::CallArgs& args) {
    if (proc == kAllocateFidProc) {
      const auto& q = static_cast<const AllocateFidRequest&>(req);
      const auto& r = static_cast<const AllocateFidResponse&>(resp);
      if (r.status() != 0 || !r.has_fid()) return;
      if (KeyOf(r.fid()) == primary) primaryReused = true;
      chunks[KeyOf(r.fid())].push_back(q.chunkindex());
    } else if (proc == kFileWriteProc || proc == kFileWriteMCProc) {
      Write(static_cast<const WriteFileRequest&>(req), static_cast<const WriteFileResponse&>(resp),
            args);
    } else if (proc == kGetFidMapProc) {
      const auto& q = static_cast<const GetFidMapRequest&>(req);
      const auto& r = static_cast<const GetFidMapResponse&>(resp);
      mapFirst = q.chunkindex();
      mapFids.assign(r.fid().begin(), r.fid().end());
      mapAnswered = true;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 5) return 0;
  Model m;
  m.flags = data[0];
  m.off = (data[1] | (data[2] << 8)) + (m.flags & 3) * uint64_t{65536};
  m.len = data[3] | (data[4] << 8);
  if (m.len == 0) m.len = 1;
  m.chunkSize = (m.flags & 4) ? 65536 : 262144;
  const FidMsg primary = fuzzserver::Fid(2049, 100, 1);
  m.primary = KeyOf(primary);
  m.accepted.assign(static_cast<size_t>(m.len), false);
  fuzzserver::Server fs(data + 5, size - 5,
                        [&m](uint16_t proc, const google::protobuf::MessageLite& req,
                             const google::protobuf::MessageLite& resp,
                             const rpc::CallArgs& args) { m.Note(proc, req, resp, args); });
  fuzzserver::Caches caches;
  VelClient client(nullptr);
  fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
  const fuzzwrite::Outcome o =
      fuzzwrite::WriteAndClose(&client, &caches.itab, primary, m.flags, m.off, m.len);
  if ((o.wrote >= 0 && o.wrote != m.len) || (o.wrote < 0 && !InServerRange(o.wrote))) {
    __builtin_trap();
  }
  if (o.closed > 0 || !InServerRange(o.closed)) __builtin_trap();
  if (!o.callerBytesKept) __builtin_trap();
  if (o.wrote == m.len && o.closed == 0) {
    for (bool b : m.accepted) {
      if (!b) __builtin_trap();  // reported written, never accepted
    }
  }

  // The chunk group after the one the write ended in: not cached, so asked for.
  VelClntFileAttr fa;
  fa.fileType = FTRegular;
  fa.fileSize = m.off + static_cast<uint64_t>(m.len);
  fa.chunkSize = m.chunkSize;
  fa.name = "/f";
  FidMsg fid = primary;
  Inode* inode = caches.itab.CreateOrUpdate(&fid, &fa, nullptr, true, false, false);
  {
    const uint64_t group = m.chunkSize * Fidmap::kMaxFids;
    const uint64_t at = ((m.off + static_cast<uint64_t>(m.len)) / group + 1) * group +
                        (m.flags >> 5) * m.chunkSize / 2;
    std::vector<char*> hosts;
    std::vector<uint16_t> ports;
    const char* master = nullptr;
    uint16_t masterPort = 0;
    FidMsg p;
    const int rc = client.GetFidMap(inode, at, &hosts, &ports, &master, &masterPort, &p);
    if (rc == 0) {
      if (!m.mapAnswered) __builtin_trap();
      const uint64_t idx = at / m.chunkSize - m.mapFirst;
      if (idx < m.mapFids.size()) {
        if (KeyOf(p) != KeyOf(m.mapFids[idx])) __builtin_trap();
      } else if (p.cid() != 0) {
        __builtin_trap();  // a chunk the reply did not give is a hole
      }
    }
    if (hosts.size() != ports.size()) __builtin_trap();
    for (char* h : hosts) std::free(h);
    std::free(const_cast<char*>(master));
    client.AdviseFile(inode, ADVISE_FILE_WILLNEED, 0, 0);
    caches.itab.Release(inode);
  }
  return 0;
}
