#include "client/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "client/inode.h"
#include "client/page_pool.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "common/trace.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientReadPath;
constexpr uint64_t kBlk = kPageSize;
// Entries of one piece: one per 8 KiB block it touches.
constexpr int kPieceIov = static_cast<int>(ReadAhead::kPieceBytes / kBlk) + 1;
// A piece is served while it is younger than the cached attributes may be.
constexpr int64_t kPieceFreshMs = static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000;

std::atomic<uint64_t> g_readAheadBytes{kDefaultReadAheadBytes};

}  // namespace

void SetReadAheadBytes(uint64_t bytes) {
  g_readAheadBytes.store(std::min(bytes, kMaxReadAheadBytes), std::memory_order_relaxed);
}
uint64_t ReadAheadBytes() { return g_readAheadBytes.load(std::memory_order_relaxed); }

// One piece: file bytes [off, off + len) read into pages of the heap pool,
// entry k over page k (the first from off's place in its block).
struct ReadAhead::Piece {
  Inode* inode = nullptr;
  uint64_t gen = 0;
  int64_t bornMs = 0;  // when it was started
  uint64_t off = 0;
  uint32_t len = 0;
  iovec pages[kPieceIov] = {};
  iovec iov[kPieceIov] = {};
  int niov = 0;
  RangeRead read;
  bool finished = false;
  int rc = 0;  // bytes read or the error, once finished
  bool eof = false;
  uint64_t local = 0;     // bytes of it that came through shared memory
  uint64_t consumed = 0;  // bytes of it served

  Piece(Inode* in, uint64_t g, uint64_t o, uint32_t l)
      : inode(in), gen(g), bornMs(NowMs()), off(o), len(l) {
    niov = BlocksTouched(off, len);
    AllocRegIov(pages, niov);
    uint64_t at = off;
    for (int k = 0; k < niov; k++) {
      const uint64_t inBlock = at % kBlk;
      const uint64_t n = std::min<uint64_t>(kBlk - inBlock, off + len - at);
      iov[k] = {static_cast<char*>(pages[k].iov_base) + inBlock, n};
      at += n;
    }
  }
  ~Piece() {
    read.Cancel();  // waits for what is out: the pages are its buffers
    FreeRegIov(pages, niov);
  }
  void Finish() {
    if (finished) return;
    rc = read.Finish(&eof, &local, nullptr);
    finished = true;
  }
  // Copies n bytes of the piece from byte `from` into iov (cut as the pieces).
  void CopyOut(uint64_t from, uint64_t n, int dstN, const iovec* dst) const {
    uint64_t src = off + from;  // file offset
    for (int d = 0; d < dstN && n > 0; d++) {
      auto* out = static_cast<char*>(dst[d].iov_base);
      uint64_t room = std::min<uint64_t>(dst[d].iov_len, n);
      while (room > 0) {
        const int k = static_cast<int>((src / kBlk) - (off / kBlk));
        const uint64_t in = src % kBlk;
        const uint64_t take = std::min<uint64_t>(room, kBlk - in);
        std::memcpy(out, static_cast<const char*>(pages[k].iov_base) + in, take);
        out += take;
        src += take;
        room -= take;
        n -= take;
      }
    }
  }
};

ReadAhead::ReadAhead() = default;
ReadAhead::~ReadAhead() { DropPieces(); }

void ReadAhead::DropPieces() {
  window_.clear();
  windowEnd_ = 0;
}

void ReadAhead::Drop() {
  DropPieces();
  ended_ = false;
}

int64_t ReadAhead::Serve(Inode* inode, uint64_t off, uint64_t len, int niov, const iovec* iov,
                         bool first, bool* eof, uint64_t* local) {
  *local = 0;
  *eof = false;
  if (window_.empty()) return kNotHeld;
  Piece* p = window_.front().get();
  if (p->inode != inode || p->gen != inode->DataGeneration() || off != p->off + p->consumed) {
    VELK_GTRACE(Client, Debug, "ReadAhead: window at %llu dropped for a read at %llu",
                p->off + p->consumed, off);
    Drop();
    return kNotHeld;
  }
  // Bytes as old as the cached attributes may be are read again (another
  // client may have changed them since): the piece's bytes not yet served,
  // into a piece of their own in its place. The pieces after it keep theirs,
  // each aged by its own start.
  const int64_t age = NowMs() - p->bornMs;
  if (age >= kPieceFreshMs || age < 0) {
    VELK_GTRACE(Client, Debug, "ReadAhead: piece at %llu read again, read %lld ms ago", off,
                static_cast<int64_t>(age));
    const uint64_t from = p->off + p->consumed;
    const uint32_t left = static_cast<uint32_t>(p->len - p->consumed);
    auto again = std::make_unique<Piece>(inode, p->gen, from, left);
    const ReadPathEnv env = client_->ReadEnv();
    again->read.Start(env, inode, again->off, again->len, from + left - 1, again->niov, again->iov,
                      &sfid_, nullptr, nullptr, 0);
    window_.front() = std::move(again);
    p = window_.front().get();
  }
  p->Finish();
  // A change of the file while the piece was out: not served.
  if (p->gen != inode->DataGeneration()) {
    Drop();
    return kNotHeld;
  }
  if (p->rc < 0) {
    const int64_t err = p->rc;
    if (first) Drop();  // delivered: the next read goes to the servers
    return err;
  }
  const uint64_t got = static_cast<uint64_t>(p->rc);
  // Never past the end of the file as its freshest attributes give it.
  const uint64_t size = inode->FileSize();
  if (off >= size && got > p->consumed) {
    Drop();
    return kNotHeld;
  }
  const uint64_t held = std::min(got - p->consumed, size > off ? size - off : 0);
  const uint64_t n = std::min(len, held);
  p->CopyOut(p->consumed, n, niov, iov);
  if (p->local > 0) *local = std::min(n, p->local);
  p->local -= *local;
  p->consumed += n;
  if (p->consumed >= got) {
    const bool shortPiece = got < p->len;
    const uint64_t gen = p->gen;
    window_.pop_front();
    if (shortPiece) {
      // The end of the file: pieces after it hold nothing.
      DropPieces();
      ended_ = true;
      endedGen_ = gen;
      *eof = n < len;
    }
  }
  return static_cast<int64_t>(n);
}

void ReadAhead::Fill(VelClient* client, Inode* inode, uint64_t pos, uint64_t intendTill) {
  const uint64_t window = ReadAheadBytes();
  if (window == 0) return;
  client_ = client;
  const uint64_t gen = inode->DataGeneration();
  if (ended_ && endedGen_ == gen) return;
  ended_ = false;
  if (!window_.empty() && (window_.front()->inode != inode || window_.front()->gen != gen ||
                           window_.front()->off + window_.front()->consumed != pos)) {
    DropPieces();
  }
  if (window_.empty()) windowEnd_ = pos;
  uint64_t ahead = window;
  if (intendTill != UINT64_MAX && intendTill >= pos + ahead) {
    ahead = std::min(intendTill + 1 - pos, kMaxReadAheadBytes);
  }
  const uint64_t size = inode->FileSize();
  const uint64_t limit = std::min(pos + ahead, size);
  std::unique_ptr<ReadPathEnv> env;
  while (windowEnd_ < size) {
    // Whole pieces only, but for the last one of the file.
    uint64_t end = (windowEnd_ / kPieceBytes + 1) * kPieceBytes;
    if (end > size) end = size;
    if (end > limit && end != size) break;
    if (end > limit && windowEnd_ >= limit) break;
    if (!env) env = std::make_unique<ReadPathEnv>(client->ReadEnv());
    auto piece =
        std::make_unique<Piece>(inode, gen, windowEnd_, static_cast<uint32_t>(end - windowEnd_));
    Piece* p = piece.get();
    p->read.Start(*env, inode, p->off, p->len, end - 1, p->niov, p->iov, &sfid_, nullptr, nullptr,
                  0);
    window_.push_back(std::move(piece));
    windowEnd_ = end;
  }
}

}  // namespace velk::fs
