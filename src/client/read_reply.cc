/*
 * Turns the bytes of one read reply into file data in the caller's buffers, with SetupReadIovArg
 * carrying all state from step to step. A try needs ResetReadIovArg first; for a remote reply
 * SetupReadIovCB then runs CheckReadReplySizes and picks the landing buffers, and an encrypted one
 * must pass DecryptReadReply before its blocks mean anything. FirstBadBlock and MoveOutReadData
 * come last, in that order, and both find a block through Locate, so they agree on where it lies.
 * The later steps index and copy by the reply's own lengths and rely on the size check having
 * succeeded.
 */
#include "client/read_reply.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/page_pool.h"
#include "common/block_checksum.h"
#include "common/compressor.h"
#include "common/trace.h"
#include "security/security.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientReadReply;
constexpr uint32_t kBlk = kPageSize;

// A data key counts only for a remote reply; local pages are taken as plain blocks even if the
// reply carries one.
bool Encrypted(const SetupReadIovArg& a, bool local) { return !local && a.readResp->has_datakey(); }

// Where block i's bytes lie: one or two pieces (an encrypted reply's stream
// may run from one page into the next). streamOff is the sum of the lengths
// of the blocks before i.
int Locate(const SetupReadIovArg& a, bool local, int i, uint64_t streamOff, iovec out[2]) {
  const uint32_t len = a.readResp->blockinfo(i).length();
  if (!local && a.dataIsDirect) {
    out[0] = {a.iov[i].iov_base, len};
    return 1;
  }
  // Two pieces are enough because a block is at most 8192 bytes. With block lengths 3000 and 8192,
  // block 1 has streamOff 3000: 5192 bytes from offset 3000 of page 0, then 3000 bytes from the
  // start of page 1.
  if (Encrypted(a, local)) {
    const uint64_t page = streamOff / kBlk;
    const uint64_t at = streamOff % kBlk;
    auto* base = static_cast<uint8_t*>(a.cIov[page].iov_base);
    const uint64_t first = len < kBlk - at ? len : kBlk - at;
    out[0] = {base + at, first};
    if (first == len) return 1;
    out[1] = {a.cIov[page + 1].iov_base, len - first};
    return 2;
  }
  uint8_t* base;
  if (local) {
    base = static_cast<uint8_t*>(a.cIov[i].iov_base) + (i == 0 ? a.boff : 0);
  } else {
    base = static_cast<uint8_t*>(a.cIov[i].iov_base);
  }
  out[0] = {base, len};
  return 1;
}

// One per thread, so reads running at the same time do not overwrite each other's expanded block.
alignas(64) thread_local uint8_t tScratchBlock[kBlk];

}  // namespace

// A dataIsDirect left from an earlier try would make MoveOutReadData skip its copy, and page
// lengths cut down by SetupReadIovCB would stay short for the next try.
void ResetReadIovArg(SetupReadIovArg* a) {
  a->numCipherIovs = 0;
  a->dataIsDirect = false;
  a->isCompressed = false;
  a->refused = false;
  a->dataLen = 0;
  for (int j = 0; j < a->numCiov; j++) a->cIov[j].iov_len = kBlk;
}

bool CheckReadReplySizes(SetupReadIovArg* a, uint32_t lenToRead, bool local, int64_t dataLen) {
  const ReadFileResponse& r = *a->readResp;
  const int nb = r.blockinfo_size();
  bool ok = nb <= a->numIov && r.count() <= lenToRead;
  uint64_t wire = 0, plain = 0;
  // Testing ok in the loop condition stops iov[i] from being indexed when the reply lists more
  // blocks than the span has entries.
  for (int i = 0; ok && i < nb; i++) {
    const ReadResponseBlockInfo& bi = r.blockinfo(i);
    const uint64_t len = bi.length();
    const uint64_t entry = a->iov[i].iov_len;
    const uint64_t start = i == 0 ? a->boff : 0;  // where the entry begins in its block
    if (start + entry > kBlk) ok = false;
    // A compressed block's length says nothing about its file bytes, so it counts as its whole
    // entry; local data must also fit in the page behind boff.
    if (bi.iscompressed()) {
      if (len == 0 || len > kBlk || (local && start + len > kBlk)) ok = false;
      plain += entry;
    } else {
      // Only the last block may be short, since a short one earlier would leave a gap in the
      // caller's buffers. For entries of 7192 and 8192 bytes, plain lengths 7192 and 100 pass with
      // a count of 7292, while 100 and 8192 are refused.
      if (len > entry || (i + 1 < nb && len != entry)) ok = false;
      plain += len;
    }
    wire += len;
  }
  if (ok && plain != r.count()) ok = false;
  if (ok && Encrypted(*a, local)) {
    const uint64_t enc = r.encryptedlength();
    if (enc > static_cast<uint64_t>(a->numCiov) * kBlk ||
        enc != static_cast<uint64_t>(Security::GetEncryptedSize(static_cast<int>(wire))) ||
        (dataLen >= 0 && static_cast<uint64_t>(dataLen) != enc)) {
      ok = false;
    }
  } else if (ok && !local && dataLen >= 0 && static_cast<uint64_t>(dataLen) != wire) {
    ok = false;
  }
  if (!ok) {
    VELK_GTRACE(Client, Err,
                "Read: reply does not fit the request, off %llu len %llu: blocks %lld count "
                "%llu data %lld",
                static_cast<uint64_t>(a->readReq->offset()), static_cast<uint64_t>(lenToRead),
                static_cast<int64_t>(nb), static_cast<uint64_t>(r.count()),
                static_cast<int64_t>(dataLen));
    a->refused = true;
  }
  return ok;
}

void SetupReadIovCB(void* cbarg, int numBytesPendingOnWire, int* niovs, iovec** iovp) {
  auto* a = static_cast<SetupReadIovArg*>(cbarg);
  const ReadFileResponse& r = *a->readResp;
  const int nb = r.blockinfo_size();
  VELK_GTRACE(Client, Debug, "SetupRd(%llu, %llu) bInfo(%lld)",
              static_cast<uint64_t>(a->readReq->offset()),
              static_cast<uint64_t>(a->readReq->count()), static_cast<int64_t>(nb));
  *niovs = 0;
  *iovp = nullptr;
  a->dataLen = numBytesPendingOnWire;
  if (!CheckReadReplySizes(a, a->readReq->count(), false, numBytesPendingOnWire)) return;
  a->isCompressed = false;
  for (int j = 0; j < nb; j++) a->isCompressed |= r.blockinfo(j).iscompressed();
  if (r.has_datakey()) {
    // The envelope goes into the pages, 8 KiB each.
    a->dataIsDirect = false;
    // Takes full pages and then the rest: an envelope of 10000 bytes becomes pieces of 8192 and
    // 1808. The size check has ensured that the pages can hold it.
    uint64_t left = r.encryptedlength();
    int n = 0;
    for (; n < a->numCiov && left > 0; n++) {
      const uint64_t take = left < kBlk ? left : kBlk;
      a->cipherIov[n] = {a->cIov[n].iov_base, take};
      left -= take;
    }
    a->numCipherIovs = n;
    *niovs = n;
    *iovp = a->cipherIov;
    return;
  }
  if (a->isCompressed) {
    // Block j into page j.
    for (int j = 0; j < nb; j++) {
      // Cutting the page to the block's wire length makes the next block's bytes start in the next
      // page.
      a->cIov[j].iov_len = r.blockinfo(j).length();
      VELK_GTRACE(Client, Debug, "%lld: rbi->len=%llu comp(%lld)", static_cast<int64_t>(j),
                  static_cast<uint64_t>(r.blockinfo(j).length()),
                  static_cast<int64_t>(r.blockinfo(j).iscompressed()));
    }
    a->dataIsDirect = false;
    *niovs = nb;
    *iovp = a->cIov;
    return;
  }
  // Straight into the caller's buffers, through a copy of their descriptors
  // (the RPC layer may shorten the last one it fills).
  for (int j = 0; j < nb; j++) a->cipherIov[j] = {a->iov[j].iov_base, r.blockinfo(j).length()};
  // The bytes reach the caller's entries before their checksums are compared, so they count as
  // file data only once FirstBadBlock has returned -1.
  a->dataIsDirect = true;
  *niovs = nb;
  *iovp = a->cipherIov;
}

int DecryptReadReply(SetupReadIovArg* a) {
  const ReadFileResponse& r = *a->readResp;
  uint64_t wire = 0;
  for (const auto& bi : r.blockinfo()) wire += bi.length();
  if (r.encryptedlength() == 0 && wire == 0) return 0;
  // An envelope was announced but no page received any of it, so there is nothing to open.
  if (a->numCipherIovs == 0) return EIO;
  // Without compressed blocks the plain stream is the caller's entries back
  // to back (the sizes were checked): opened straight into them. Else in
  // place in the pages, to be expanded from there.
  const int nb = r.blockinfo_size();
  constexpr int kInline = 64;
  iovec inlineOut[kInline];
  std::vector<iovec> heapOut;
  iovec* out = a->cIov;
  int numOut = a->numCiov;
  if (!a->isCompressed) {
    if (nb > kInline) heapOut.resize(static_cast<size_t>(nb));
    out = nb > kInline ? heapOut.data() : inlineOut;
    for (int j = 0; j < nb; j++) out[j] = {a->iov[j].iov_base, r.blockinfo(j).length()};
    numOut = nb;
  } else {
    // The output is one continuous stream, so every page must offer its full 8192 bytes whatever
    // the block lengths are.
    for (int j = 0; j < a->numCiov; j++) a->cIov[j].iov_len = kBlk;
  }
  int decrypted = 0;
  int rc = Security::Decrypt(&r.datakey(), a->cipherIov, a->numCipherIovs, out, numOut, &decrypted);
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "Read: decryption of %llu bytes failed, error %lld",
                static_cast<uint64_t>(r.encryptedlength()), static_cast<int64_t>(rc));
    return rc;
  }
  // Locate adds up the block lengths to find each block, which works only if the plain stream has
  // exactly their sum.
  if (static_cast<uint64_t>(decrypted) != wire) return EIO;
  // From here on Locate and MoveOutReadData look in the caller's entries if the envelope was
  // opened there, otherwise in the pages.
  a->dataIsDirect = !a->isCompressed;
  return 0;
}

int FirstBadBlock(const SetupReadIovArg& a, bool local, uint32_t* badCrc) {
  const ReadFileResponse& r = *a.readResp;
  const int nb = r.blockinfo_size() < a.numIov ? r.blockinfo_size() : a.numIov;
  uint64_t streamOff = 0;
  for (int i = 0; i < nb; i++) {
    iovec p[2];
    const int n = Locate(a, local, i, streamOff, p);
    // The checksum depends on a byte's position modulo 4, so a block split over two pages is
    // summed in parts and joined by XOR, the second part starting at the lane where the first
    // ended. After a first piece of 5193 bytes from lane 0, the second starts at lane 1.
    const unsigned lane = (i == 0 ? a.boff : 0) & 3;
    uint32_t crc = BlockChecksum(p[0].iov_base, p[0].iov_len, lane);
    if (n == 2) crc ^= BlockChecksum(p[1].iov_base, p[1].iov_len, (lane + p[0].iov_len) & 3);
    if (crc != r.blockinfo(i).crc()) {
      if (badCrc != nullptr) *badCrc = crc;
      return i;
    }
    streamOff += r.blockinfo(i).length();
  }
  return -1;
}

int MoveOutReadData(const SetupReadIovArg& a, bool local) {
  if (a.dataIsDirect) return 0;
  const ReadFileResponse& r = *a.readResp;
  uint64_t streamOff = 0;
  for (int i = 0; i < r.blockinfo_size(); i++) {
    const ReadResponseBlockInfo& bi = r.blockinfo(i);
    iovec p[2];
    const int n = Locate(a, local, i, streamOff, p);
    auto* dst = static_cast<uint8_t*>(a.iov[i].iov_base);
    const size_t room = a.iov[i].iov_len;
    if (bi.iscompressed()) {
      // A compressed block that names no type is taken as LZF.
      const uint32_t type = bi.has_compressortype() ? bi.compressortype() : CompressionType::LZF;
      const uint32_t from = i == 0 ? a.boff : 0;
      // A block the entry covers whole expands in place; else through a
      // scratch block, of which only the covered part is copied.
      const bool whole = from == 0 && room == kBlk;
      uint8_t* out = whole ? dst : tScratchBlock;
      int rc = Compressor::Decompress(type, p, n, out, kBlk, nullptr);
      // Anything but a full 8192 bytes is an error, even if the entry needs only part of the
      // block.
      if (rc != static_cast<int>(kBlk)) {
        VELK_GTRACE(Client, Err, "Read: block %lld of type %lld did not expand: %lld",
                    static_cast<int64_t>(i), static_cast<int64_t>(type), static_cast<int64_t>(rc));
        return EIO;
      }
      // With boff 1000 and an entry of 7192 bytes, bytes 1000 to 8191 of the expanded block are
      // copied; expanding straight into the entry would write past its end.
      if (!whole) std::memcpy(dst, tScratchBlock + from, room);
    } else {
      std::memcpy(dst, p[0].iov_base, p[0].iov_len);
      if (n == 2) std::memcpy(dst + p[0].iov_len, p[1].iov_base, p[1].iov_len);
    }
    streamOff += bi.length();
  }
  return 0;
}

}  // namespace velk::fs
