/*
 * Takes rows into per-slot sub-buffers, decides when they are full, sorts them for a flush and
 * holds the encoded bytes in pool pages. A row's room is first counted in the shared fill word by
 * Reserve, then AddReservedRow moves the row into its slot. Once the buffer is closed and queued,
 * GatherRows merges the slots into one sorted list, and AddBytes receives the encoder's output at
 * a write cursor that grows the page list on demand. Afterwards the pages and put objects are
 * released and the buffer returns to a shared free list, to be reset when it is next allocated.
 */
#include "table/put_buffer.h"

#include <algorithm>
#include <cstring>

#include "client/client_init.h"
#include "client/page_pool.h"
#include "client/vel_client.h"
#include "common/trace.h"
#include "runtime/assert.h"
#include "table/put_path.h"

namespace velk::fs {

DbClntPutBuffer* DbClntPutBuffer::avail_ = nullptr;
std::mutex DbClntPutBuffer::availMtx_;

namespace {

constexpr const char* kFile = "put_buffer.cc";

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only (checked at build)
}

// Moves each byte up by the given number of lanes, wrapping at four: 0x000000AB moved by 1 is
// 0x0000AB00. The zero case is separate because shifting a 32-bit value by 32 is undefined.
inline uint32_t Rotl(uint32_t v, int bytes) {
  const int s = 8 * (bytes & 3);
  return s == 0 ? v : (v << s) | (v >> (32 - s));
}

// The checksum of len bytes whose first byte takes lane 0.
uint32_t XorLane0(const uint8_t* b, size_t len) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    acc ^= w;
  }
  // Folding the two halves gives the same result as XORing 32-bit words one by one, since lanes 4
  // to 7 of a 64-bit word are lanes 0 to 3 of the next 32-bit word.
  uint32_t r = static_cast<uint32_t>(acc) ^ static_cast<uint32_t>(acc >> 32);
  for (; i + 4 <= len; i += 4) r ^= Load32(b + i);
  // At most three bytes are left, and each goes to its own lane. For the bytes 01 02 03 04 05 the
  // result is 0x04030201 ^ 0x00000005 = 0x04030204.
  uint32_t tail = 0;
  for (size_t k = 0; i + k < len; k++) tail |= static_cast<uint32_t>(b[i + k]) << (8 * k);
  return r ^ tail;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the row checksum reads LE words");

}  // namespace

uint32_t XorCrc32::ComputeUnalign(const uint8_t* b, int off, int len) {
  if (len <= 0) return 0;
  // off is both the index of the first byte in b and its lane: with off 5, reading starts at b + 5
  // and the sum is rotated by one byte.
  return Rotl(XorLane0(b + off, static_cast<size_t>(len)), off);
}

uint32_t ComputeCRC(int startIov, size_t startOff, int endIov, size_t endOff, const iovec* iovs,
                    int niov) {
  VELK_ASSERT(iovs != nullptr, kFile);
  VELK_ASSERT(startIov <= endIov && endIov < niov, kFile);
  VELK_ASSERT(startOff <= iovs[startIov].iov_len && endOff <= iovs[endIov].iov_len, kFile);
  VELK_ASSERT(startIov != endIov || startOff <= endOff, kFile);
  uint32_t crc = 0;
  size_t lane = 0;  // bytes summed so far
  for (int i = startIov; i <= endIov; i++) {
    const size_t from = i == startIov ? startOff : 0;
    const size_t to = i == endIov ? endOff : iovs[i].iov_len;
    // Skips empty pieces, such as a range starting at the very end of a page, and keeps the
    // unsigned to - from below from wrapping.
    if (to <= from) continue;
    const auto* p = static_cast<const uint8_t*>(iovs[i].iov_base) + from;
    // A piece is summed as if it began at lane 0 and then rotated to its true lane. After a first
    // piece of 6 bytes, the second starts at lane 2 and its sum turns by 16 bits, so the result
    // does not depend on where pages break.
    crc ^= Rotl(XorLane0(p, to - from), static_cast<int>(lane & 3));
    lane += to - from;
  }
  return crc;
}

// The callback has no way to return a failure, so AddBytes's result is dropped here; overflow_
// keeps it for the code that finishes the encoding.
void CopyFinalBytes(void* arg, const char* data, size_t len) {
  static_cast<DbClntPutBuffer*>(arg)->AddBytes(data, len);
}

DbClntPutBuffer::DbClntPutBuffer() = default;

DbClntPutBuffer* DbClntPutBuffer::AllocatePutBuffer() {
  DbClntPutBuffer* pb = nullptr;
  {
    std::lock_guard<std::mutex> g(availMtx_);
    if (avail_ != nullptr) {
      pb = avail_;
      VELK_ASSERT(pb->isFree_, kFile);
      avail_ = pb->next_;
      pb->next_ = nullptr;
    }
  }
  if (pb == nullptr) {
    pb = new DbClntPutBuffer();  // recycled through the free list, never freed
    pb->Init();
    return pb;
  }
  // Taken after availMtx_ is released, because Free holds lock_ while it takes availMtx_ and
  // nesting them the other way could deadlock. It also waits for a Free that has just listed this
  // buffer to let go of lock_.
  std::lock_guard<std::mutex> g(pb->lock_);
  pb->Reset();
  // Reset leaves flushError_ alone, so the last flush's error stays readable until the buffer is
  // allocated again.
  pb->flushError_ = 0;
  pb->isFree_ = 0;
  return pb;
}

void DbClntPutBuffer::Init() {
  // With no pages counted, the FreeIovs call inside Reset returns at once.
  nsiov_ = 0;
  Reset();
}

void DbClntPutBuffer::ReleaseRowsAndPages(JNIEnv* env) {
  FreeIovs(0);
  sendIov_.clear();
  for (auto& sub : subs_) {
    if (!sub) continue;
    for (size_t i = 0; i < sub->n; i++) {
      RowInfo& r = sub->rows[i];
      if (source_ != nullptr && r.putObj != nullptr) source_->ReleaseRow(env, &r);
      // Clearing the pointer makes a second call harmless: Reset runs this again after a flush has
      // already released its rows, and each object must be released once.
      r.putObj = nullptr;
    }
  }
}

void DbClntPutBuffer::Reset(JNIEnv* env) {
  valid_ = false;
  // Must come before the counts and source_ are cleared below: it walks rows [0, n) and needs the
  // source to release them.
  ReleaseRowsAndPages(env);
  // The keys stay until here: a younger buffer may compare them with its own
  // while this one's flush ends.
  for (auto& sub : subs_) {
    // Lowering n alone empties the slot; the records and their string storage stay for the next
    // rows.
    if (sub) sub->n = 0;
  }
  rowInfoVec_.clear();
  sortRows_.clear();
  flushed_ = false;
  hasAsyncRequest_ = false;
  overflow_ = false;
  for (auto& sub : subs_) {
    if (!sub) continue;
    // Slots that grew for oversized rows are not kept.
    if (sub->hasLarge) {
      sub->rows.clear();
      sub->sorts.clear();
    }
    sub->hasLarge = false;
    sub->hasAsync = false;
    sub->bytes.store(0, std::memory_order_relaxed);
    sub->left.store(0, std::memory_order_relaxed);
  }
  attached_ = 0;
  table_ = nullptr;
  source_ = nullptr;
  currentIov_ = 0;
  currentOffset_ = 0;
  // Zero also clears kClosed and kLarge, so this store is what opens a recycled buffer to
  // reservations again.
  fill_.store(0, std::memory_order_relaxed);
  bytesCopied_ = 0;
  bytesAlloced_ = 0;
  client_ = nullptr;
  ctime_ = 0;
  next_ = nullptr;
  prev_ = nullptr;
  waiters_ = nullptr;
  older_.clear();
  flight_.store(0, std::memory_order_relaxed);
  sorted_ = false;
  readers_ = 0;
  released_ = false;
  pbufPageSize_ = kDefaultPageSize;
  processIdentity_ = true;
  creds_.Clear();
  tablet_.Reset();
}

void DbClntPutBuffer::Free() {
  VELK_ASSERT(!isFree_, kFile);
  std::lock_guard<std::mutex> g(lock_);
  VELK_ASSERT(pbRef_ > 0, kFile);
  pbRef_--;
  InternalFree();
}

void DbClntPutBuffer::InternalFree() {
  if (pbRef_ > 0) {
    VELK_GTRACE_AT(FileId::TablePutBuffer, Client, Debug,
                   "InternalFree: putBuf %p refCount = %lld, returning without free",
                   static_cast<void*>(this), static_cast<long long>(pbRef_));
    return;
  }
  // The contents are not reset here; AllocatePutBuffer does that. The free list uses the same
  // next_ link as the client's open list, so the buffer must be off that list by now.
  pbRef_ = 0;
  std::lock_guard<std::mutex> g(availMtx_);
  isFree_ = 1;
  next_ = avail_;
  prev_ = nullptr;
  avail_ = this;
}

void DbClntPutBuffer::AddRow(RowInfo* row, size_t rowSize) {
  if (row == nullptr || rowSize == 0) return;
  const bool large = rowSize > static_cast<size_t>(TARGET_PUTBUFFER_SIZE);
  // Counts the bytes straight into the fill word instead of going through Reserve, so slot 0 gains
  // no unused room and the flush rule is not asked.
  fill_.fetch_add(rowSize, std::memory_order_relaxed);
  if (large) fill_.fetch_or(kLarge, std::memory_order_relaxed);
  AddReservedRow(0, row, rowSize, 0);
}

DbClntPutBuffer::SubBuffer* DbClntPutBuffer::Sub(int slot) {
  std::unique_ptr<SubBuffer>& sub = subs_[slot];
  if (!sub) sub = std::make_unique<SubBuffer>();
  return sub.get();
}

namespace {

// Bytes [at, at + 8) of a key as a big-endian number, zero-padded.
inline uint64_t KeyWord(const std::string& key, size_t at) {
  // Byte-swapping makes integer order equal byte order: "ab" at 0 gives 0x6162000000000000. A key
  // that ends at or before the offset gives 0.
  uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (key.size() > at) std::memcpy(b, key.data() + at, std::min<size_t>(key.size() - at, 8));
  uint64_t v;
  std::memcpy(&v, b, 8);
  return __builtin_bswap64(v);
}

}  // namespace

void DbClntPutBuffer::AddReservedRow(int slot, RowInfo* row, size_t rowSize, uint64_t stamp) {
  SubBuffer* sub = Sub(slot);
  // After a reset the deque can be longer than n, and then an old record is reused. Growing a
  // deque at its end does not move its elements, so the row pointers kept in sorts stay valid.
  if (sub->rows.size() <= sub->n) sub->rows.emplace_back();
  RowInfo* r = &sub->rows[sub->n++];
  // The strings change hands: the slot takes the row's bytes without a copy
  // and the caller's record gets the slot's storage to fill the next row into.
  r->key.swap(row->key);
  r->cells.swap(row->cells);
  r->putObj = row->putObj;
  r->type = row->type;
  r->stamp = stamp;
  // The slot owns the put object from here on; a pointer left in the caller's record could lead to
  // a second release.
  row->putObj = nullptr;
  if (sub->sorts.size() < sub->n) sub->sorts.emplace_back();
  // Must follow the key swap, as it reads the key from the slot.
  sub->sorts[sub->n - 1] = SortRow{KeyWord(r->key, 0), KeyWord(r->key, 8), r};
  // A plain load and store is enough because the slot's lock admits one writer; the atomic is
  // there for readers without that lock.
  sub->bytes.store(sub->bytes.load(std::memory_order_relaxed) + rowSize, std::memory_order_relaxed);
  if (row->type == kAsyncPutType) sub->hasAsync = true;
  // A slot that held an oversized row gives its storage back on reset.
  if (rowSize > static_cast<size_t>(TARGET_PUTBUFFER_SIZE)) sub->hasLarge = true;
}

size_t DbClntPutBuffer::bytesUsed() const {
  uint64_t n = 0;
  for (const auto& sub : subs_) {
    if (sub) n += sub->bytes.load(std::memory_order_relaxed);
  }
  return static_cast<size_t>(n);
}

bool DbClntPutBuffer::FlushRule(uint64_t word, size_t needed) const {
  if (nsiov_ > kMaxPages) return true;
  const uint64_t bytes = word & kBytes;
  const uint64_t total = bytes + needed;
  // Rounds up to whole pages: with 8192-byte pages, a total of 8193 counts as 2.
  const uint64_t pages =
      (total + static_cast<uint64_t>(pbufPageSize_) - 1) / static_cast<uint64_t>(pbufPageSize_);
  if (static_cast<int32_t>(pages) > kMaxPages) return true;
  const auto target = static_cast<uint64_t>(TARGET_PUTBUFFER_SIZE);
  // A row above the target can never fit under it, so it may join whatever the buffer holds,
  // unless a large row is already there. Once it has joined, the total exceeds the target and the
  // next small row asks for a flush.
  if (needed > target) return (word & kLarge) != 0;
  return total > target;
}

bool DbClntPutBuffer::shouldFlush(size_t needed) const {
  return FlushRule(fill_.load(std::memory_order_relaxed), needed);
}

bool DbClntPutBuffer::shouldFlushFor(int slot, size_t needed) const {
  const uint64_t w = fill_.load(std::memory_order_relaxed);
  const uint64_t mine = subs_[slot] ? subs_[slot]->left.load(std::memory_order_relaxed) : 0;
  // The slot's own unused room is not a reason to flush: with 10000 bytes counted, 3000 of them
  // unused by this slot, a 500-byte row is judged at 7500. The two loads are no single snapshot,
  // so the min keeps the subtraction from borrowing into the flag bits.
  return FlushRule(w - std::min(mine, w & kBytes), needed);
}

bool DbClntPutBuffer::Reserve(int slot, size_t needed, size_t add, bool large) {
  SubBuffer* sub = Sub(slot);
  // A closed word is read by any put that began after the close was seen:
  // the fill word's own order of changes follows every happens-before.
  uint64_t w = fill_.load(std::memory_order_relaxed);
  if ((w & kClosed) != 0) return false;
  const bool chunked = !large && add == needed;
  const uint64_t left = sub->left.load(std::memory_order_relaxed);
  // This room passed the flush rule when it was taken from the fill word, so the rule is not asked
  // again.
  if (chunked && left >= needed) {
    sub->left.store(left - needed, std::memory_order_relaxed);
    return true;
  }
  const auto target = static_cast<uint64_t>(TARGET_PUTBUFFER_SIZE);
  for (;;) {
    if ((w & kClosed) != 0) return false;
    // The slot's unused room goes back as it takes new room, so that the
    // rule sees the rows held and the other slots' room.
    const uint64_t base = (w & kBytes) - std::min(left, w & kBytes);
    // A refusal leaves both the fill word and the slot's unused room as they were.
    if (FlushRule((w & kLarge) | base, needed)) return false;
    uint64_t take = add;
    // Near the target a slot takes a share of the room left, not all of it,
    // so that little stays reserved and unused in slots that put no more.
    if (chunked) take = std::max<uint64_t>(needed, std::min(kChunk, (target - base) / kPutSlots));
    const uint64_t next = (w & ~kBytes) | (base + take) | (large ? kLarge : 0);
    // A failed exchange reloads w, so the next round checks the closed flag and the flush rule
    // against the new value. On success the flags in w are carried over.
    if (fill_.compare_exchange_weak(w, next, std::memory_order_relaxed)) {
      sub->left.store(take - add, std::memory_order_relaxed);
      return true;
    }
  }
}

uint64_t DbClntPutBuffer::GiveBackRoom(int slot) {
  SubBuffer* sub = subs_[slot].get();
  if (sub == nullptr) return 0;
  const uint64_t left = sub->left.exchange(0, std::memory_order_relaxed);
  if (left != 0) fill_.fetch_sub(left, std::memory_order_relaxed);
  return left;
}

bool DbClntPutBuffer::HoldsUnusedRoom() const {
  // Room reserved for a row that has not yet been added counts as unused too. With 4096 bytes
  // reserved and 1500 held, this is true.
  return (fill_.load(std::memory_order_relaxed) & kBytes) > bytesUsed();
}

int DbClntPutBuffer::totalRows() const {
  size_t n = 0;
  for (const auto& sub : subs_) {
    if (sub) n += sub->n;
  }
  return static_cast<int>(n);
}


// Keys order as their first 16 bytes do (zero-padded), and keys equal in them
// by the whole key.
int DbClntPutBuffer::SortRow::Cmp(const SortRow& a, const SortRow& b) {
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  if (a.next != b.next) return a.next < b.next ? -1 : 1;
  // Zero padding makes a short key and the same key followed by zero bytes look alike in both
  // words, so equal words do not prove equal keys.
  return StringRef(a.row->key).cmp(StringRef(b.row->key));
}

void DbClntPutBuffer::GatherRows() {
  sortRows_.clear();
  hasAsyncRequest_ = false;
  for (auto& sub : subs_) {
    if (!sub) continue;
    // Copies n entries, not the whole vector, because entries past n are left over from an earlier
    // use of the buffer.
    sortRows_.insert(sortRows_.end(), sub->sorts.begin(),
                     sub->sorts.begin() + static_cast<std::ptrdiff_t>(sub->n));
    hasAsyncRequest_ = hasAsyncRequest_ || sub->hasAsync;
  }
  // The sort compares the keys' first bytes kept beside the row pointers, and
  // whole keys only where those are equal; a key's rows by their stamps.
  std::sort(sortRows_.begin(), sortRows_.end(), [](const SortRow& a, const SortRow& b) {
    const int c = SortRow::Cmp(a, b);
    return c != 0 ? c < 0 : a.row->stamp < b.row->stamp;
  });
  rowInfoVec_.clear();
  rowInfoVec_.reserve(sortRows_.size());
  // These pointers lead into the sub-buffers' records and hold until the reset. Entry i here and
  // in sortRows_ is the same row.
  for (const SortRow& r : sortRows_) rowInfoVec_.push_back(r.row);
}

// True exactly when some key is in both buffers. Both lists must be sorted already, as the range
// test reads the ends and the walk advances past the smaller key: for {b, d} and {c, d} it drops
// b, then c, and meets at d.
bool DbClntPutBuffer::KeysMayMeet(const DbClntPutBuffer& a, const DbClntPutBuffer& b) {
  const std::vector<SortRow>& ra = a.sortRows_;
  const std::vector<SortRow>& rb = b.sortRows_;
  if (ra.empty() || rb.empty()) return false;
  // Key ranges apart: nothing shared.
  if (SortRow::Cmp(ra.back(), rb.front()) < 0 || SortRow::Cmp(rb.back(), ra.front()) < 0) {
    return false;
  }
  // Both are sorted: one walk over the two.
  size_t i = 0, j = 0;
  while (i < ra.size() && j < rb.size()) {
    const int c = SortRow::Cmp(ra[i], rb[j]);
    if (c == 0) return true;
    if (c < 0) {
      i++;
    } else {
      j++;
    }
  }
  return false;
}

void DbClntPutBuffer::AllocIovs() {
  // The caller sets nsiov_ first and has returned earlier pages, since their entries are
  // overwritten here.
  sendIov_.assign(static_cast<size_t>(nsiov_), iovec{nullptr, 0});
  if (nsiov_ > 0) AllocRegIov(sendIov_.data(), nsiov_, pbufPageSize_);
  bytesAlloced_ = static_cast<size_t>(nsiov_) * static_cast<size_t>(pbufPageSize_);
}

void DbClntPutBuffer::FreeIovs(int from) {
  // Nothing to return, which makes repeated calls harmless. With 5 pages and from 3, pages 3 and 4
  // go back.
  if (from >= nsiov_) return;
  FreeRegIov(sendIov_.data() + from, nsiov_ - from);
  nsiov_ = from;
  sendIov_.resize(static_cast<size_t>(from));
}

bool DbClntPutBuffer::GrowPages() {
  if (nsiov_ >= kMaxPages) return false;
  // The page goes into a local entry first, so a failed allocation leaves the list and its count
  // unchanged. The push_back may move the list, so pointers from pages() do not outlive this call.
  iovec v{nullptr, 0};
  AllocRegIov(&v, 1, pbufPageSize_);
  if (v.iov_base == nullptr) return false;
  sendIov_.push_back(v);
  nsiov_++;
  bytesAlloced_ += static_cast<size_t>(pbufPageSize_);
  return true;
}

bool DbClntPutBuffer::AddBytes(const char* input, size_t len) {
  // A failure is sticky: later bytes are refused even if they would fit, so the pages never hold
  // output with a gap in the middle.
  if (overflow_) return false;
  while (len > 0) {
    if (currentIov_ >= nsiov_ ||
        currentOffset_ >= static_cast<size_t>(pbufPageSize_)) {  // no room at the cursor
      // Steps off a full page. When the cursor is already past the last page, as in a buffer
      // without pages, it stays and the page added below lands under it.
      if (currentIov_ < nsiov_) {
        currentIov_++;
        currentOffset_ = 0;
      }
      if (currentIov_ >= nsiov_ && !GrowPages()) {
        overflow_ = true;
        return false;
      }
      continue;
    }
    const size_t room = static_cast<size_t>(pbufPageSize_) - currentOffset_;
    // Input may span pages: with the cursor at 8000 of 8192, 500 bytes split into 192 here and 308
    // on the next page.
    const size_t n = std::min(room, len);
    std::memcpy(
        static_cast<char*>(sendIov_[static_cast<size_t>(currentIov_)].iov_base) + currentOffset_,
        input, n);
    currentOffset_ += n;
    bytesCopied_ += n;
    input += n;
    len -= n;
  }
  return true;
}

// The links live in the buffer itself, so it can be on one such list at a time; the caller holds
// the lock that guards the list.
void DbClntPutBuffer::AppendToList(DbClntPutBuffer** head, DbClntPutBuffer** tail,
                                   DbClntPutBuffer* pb) {
  pb->next_ = nullptr;
  pb->prev_ = *tail;
  if (*tail != nullptr) {
    (*tail)->next_ = pb;
  } else {
    *head = pb;
  }
  *tail = pb;
}

void DbClntPutBuffer::RemoveFromList(DbClntPutBuffer** head, DbClntPutBuffer** tail,
                                     DbClntPutBuffer* pb) {
  // A missing neighbour means pb is at that end, which the head and tail tests confirm. An
  // unlinked buffer that is neither head nor tail changes nothing.
  if (pb->prev_ != nullptr) {
    pb->prev_->next_ = pb->next_;
  } else if (*head == pb) {
    *head = pb->next_;
  }
  if (pb->next_ != nullptr) {
    pb->next_->prev_ = pb->prev_;
  } else if (*tail == pb) {
    *tail = pb->prev_;
  }
  pb->next_ = nullptr;
  pb->prev_ = nullptr;
}

void DbClntPutBuffer::AddToGlobalList(VelClient* client, DbClntPutBuffer* pb) {
  std::lock_guard<std::mutex> g(availMtx_);
  // Adding at the tail keeps the earliest-added buffer at the head, where OldestOpen looks.
  AppendToList(&client->pbHead_, &client->pbTail_, pb);
}

void DbClntPutBuffer::RemoveFromGlobalList(VelClient* client, DbClntPutBuffer* pb) {
  std::lock_guard<std::mutex> g(availMtx_);
  RemoveFromList(&client->pbHead_, &client->pbTail_, pb);
}

bool DbClntPutBuffer::OldestOpen(VelClient* client, DbClntPutBuffer** pb, int64_t* ctime,
                                 TablePuts** table) {
  std::lock_guard<std::mutex> g(availMtx_);
  DbClntPutBuffer* h = client->pbHead_;
  if (h == nullptr) return false;
  *pb = h;
  *ctime = h->ctime_;
  *table = h->table_;
  // Counted before the mutex is released: after that the buffer may leave the list, and this count
  // is what marks the table as in use. A buffer therefore needs its table_ set before it joins the
  // list.
  h->table_->flusherRefs_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

int DbClntPutBuffer::EnqueueFlush(VelClient* client, bool* mustWait, bool periodicFlush) {
  // Set before Enq because a flusher may run FlushWrite, which reads client_, as soon as the
  // buffer is queued. For the same reason no member is touched after Enq.
  client_ = client;
  VELK_GTRACE_AT(FileId::TablePutBuffer, Client, Debug,
                 "EnqueueFlush: putBuf %p rows %lld periodic %lld", static_cast<void*>(this),
                 static_cast<long long>(totalRows()), static_cast<long long>(periodicFlush));
  // A put buffer cannot be sent inline (its senders hold the table's locks),
  // so a process started without flusher threads gets one now; without it the
  // buffer would wait in the queue for ever.
  if (!g_WriteQueue.EnsureFlusher()) {
    VELK_GTRACE_AT(FileId::TablePutBuffer, Client, Err,
                   "EnqueueFlush: no flusher thread could be started");
  }
  *mustWait = g_WriteQueue.Enq(this);
  return 0;
}

int DbClntPutBuffer::FlushWrite(JNIEnv** env) {
  // Lets the source fill in *env before FlushPut receives it.
  if (source_ != nullptr) source_->AttachThread(env);
  return FlushPut(client_, true, env == nullptr ? nullptr : *env);
}

}  // namespace velk::fs
