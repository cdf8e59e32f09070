#include "client/inode.h"

#include "client/client_check.h"
#include "common/clock.h"
#include "common/common_records.h"

namespace velk::fs {

namespace {
constexpr uint64_t kPrimaryBytes = 65536;  // a file's bytes held in its primary fid

// Whether attributes changed in a way that changes what the file's data read
// as: what was read ahead under the old ones is not served.
bool DataAttrsDiffer(const VelClntFileAttr& a, const VelClntFileAttr& b) {
  return a.fileSize != b.fileSize || a.mtime != b.mtime || a.chunkSize != b.chunkSize ||
         a.mode != b.mode;
}
}  // namespace

// Restarts the freshness of the inode's attributes (the table's lock held).
void InodeTab::Touch(Inode* inode) {
  inode->touchedMs_ = NowMs();
  inode->lastTouched_ = static_cast<uint64_t>(NowSecs());
  inode->touches_++;
}

// --- Inode ---

VelClntFileAttr Inode::Attrs() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return fattr_;
}

bool Inode::IsValid() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return valid_;
}

bool Inode::WrittenHere() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return writtenHere_;
}

bool Inode::AttrsFresh() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  const int64_t age = NowMs() - touchedMs_;
  return age >= 0 && age < static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000;
}

uint64_t Inode::AttrsTaken() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return touches_;
}

uint64_t Inode::FileSize() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return fattr_.fileSize;
}

uint64_t Inode::ChunkSize() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return fattr_.chunkSize;
}

std::string Inode::Name() const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  return fattr_.name;
}

void Inode::CompressionInfo(bool* canCompress, uint8_t* compressorType) const {
  std::lock_guard<std::mutex> lk(itab_->itabMtx_);
  *canCompress = fattr_.canCompress;
  *compressorType = fattr_.compressorType;
}

bool Inode::IsTable() const {
  return fattr_.fileType == FTKvstore && fattr_.filesubType == FSTKvTable;
}

namespace {
std::atomic<TableCloseFlush> gTableCloseFlush{nullptr};
}  // namespace

void SetTableCloseFlush(TableCloseFlush fn) {
  gTableCloseFlush.store(fn, std::memory_order_release);
}
TableCloseFlush GetTableCloseFlush() { return gTableCloseFlush.load(std::memory_order_acquire); }

int Inode::FlushPutBuffers(VelClient* client) {
  TableCloseFlush flush = GetTableCloseFlush();
  return flush != nullptr ? flush(client, this) : 0;
}

void Inode::ResetTable() {
  if (tableState_) tableState_->Reset();
}

uint64_t Inode::NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const {
  uint64_t fileSize, chunkSize;
  {
    std::lock_guard<std::mutex> lk(itab_->itabMtx_);
    fileSize = fattr_.fileSize;
    chunkSize = fattr_.chunkSize;
  }
  constexpr uint64_t kPrimary = 65536;
  uint64_t end = len == 0 ? start : start + len - 1;
  if (end >= fileSize) end = fileSize == 0 ? 0 : fileSize - 1;
  if (start > end) return 0;
  // One piece for the whole range, as the block-location loop takes it.
  if (chunkSize == 0 || fileSize <= kPrimary) return 1;
  uint64_t count = 0;
  uint64_t cur = start;
  if (cur < kPrimary && usePrimaryFid) {
    count = 1;
    if (end < kPrimary) return count;
    cur = kPrimary;
  }
  // Pieces that end at chunk boundaries (the first 64 KiB without the primary
  // fid are part of the first chunk's piece).
  count += end / chunkSize - cur / chunkSize + 1;
  return count;
}

void Inode::ResetForFid(const FidMsg& fid, bool keepHoles) {
  primaryFid_ = fid;
  fattr_ = VelClntFileAttr();
  const uint64_t gen = DataGeneration();
  DataChanged();
  wbuf_ = wStagedOld_ = wStagedNew_ = wMin_ = wMax_ = nullptr;
  wbufTicket_ = 0;
  wbufErr_.store(0, std::memory_order_relaxed);
  wbufCount_ = wbufWaiters_ = 0;
  tableState_.reset();
  pbufCount_ = pbufWaiters_ = memFullWaiters_ = 0;
  ref_ = 0;
  valid_ = true;
  inlru_ = false;
  writtenHere_ = false;
  lastTouched_ = 0;
  touchedMs_ = 0;
  touches_ = 0;
  if (keepHoles) {
    holes.Rebase(gen, DataGeneration());
  } else {
    holes.Clear();
  }
}

// --- InodeTab ---

InodeTab::InodeTab() = default;

InodeTab::~InodeTab() {
  for (auto& ino : all_) {
    if (ino->inlru_) {
      VELK_CLIENT_CHECK(ino->ref_ == 0);
      VELK_CLIENT_CHECK(ino->wbuf_ == nullptr);
    } else if (ino->ref_ > 0) {
      (void)ino.release();  // still held by someone: left to its holders, never freed
    }
  }
}

uint32_t InodeTab::Bucket(const FidMsg& fid) {
  uint32_t sum = fid.cinum() + fid.uniq() + 2 * fid.cid();
  return sum % kITabSz;
}

int32_t InodeTab::numInodes() const {
  std::lock_guard<std::mutex> lk(itabMtx_);
  return numInodes_;
}

Inode* InodeTab::FindLocked(const FidMsg& fid) const {
  for (Inode* i = itab_[Bucket(fid)]; i != nullptr; i = i->hashNext_) {
    if (SameFid(i->primaryFid_, fid)) return i;
  }
  return nullptr;
}

void InodeTab::RemoveFromHashLocked(Inode* inode) {
  for (Inode** link = &itab_[Bucket(inode->primaryFid_)]; *link != nullptr;
       link = &(*link)->hashNext_) {
    if (*link == inode) {
      *link = inode->hashNext_;
      inode->hashNext_ = nullptr;
      return;
    }
  }
}

// Unlinks from its bucket, drops the table state, marks it invalid.
void InodeTab::DropFromHashLocked(Inode* inode) {
  RemoveFromHashLocked(inode);
  if (inode->IsTable()) inode->ResetTable();
  inode->valid_ = false;
  inode->droppedAt_ = loneChanges_;
}

void InodeTab::LruPop(Inode* inode) {
  if (!inode->inlru_) return;
  if (inode->lruPrev_ != nullptr) {
    inode->lruPrev_->lruNext_ = inode->lruNext_;
  } else {
    lruHead_ = inode->lruNext_;
  }
  if (inode->lruNext_ != nullptr) {
    inode->lruNext_->lruPrev_ = inode->lruPrev_;
  } else {
    lruTail_ = inode->lruPrev_;
  }
  inode->lruPrev_ = inode->lruNext_ = nullptr;
  inode->inlru_ = false;
}

void InodeTab::LruPushHead(Inode* inode) {
  if (inode->inlru_) return;
  inode->lruPrev_ = nullptr;
  inode->lruNext_ = lruHead_;
  if (lruHead_ != nullptr) {
    lruHead_->lruPrev_ = inode;
  } else {
    lruTail_ = inode;
  }
  lruHead_ = inode;
  inode->inlru_ = true;
}

void InodeTab::LruPushTail(Inode* inode) {
  if (inode->inlru_) return;
  inode->lruNext_ = nullptr;
  inode->lruPrev_ = lruTail_;
  if (lruTail_ != nullptr) {
    lruTail_->lruNext_ = inode;
  } else {
    lruHead_ = inode;
  }
  lruTail_ = inode;
  inode->inlru_ = true;
}

Inode* InodeTab::LruPopHead() {
  if (lruHead_ != nullptr && !lruHead_->valid_) {
    Inode* i = lruHead_;
    LruPop(i);
    return i;
  }
  if (numInodes_ < kLruSz || lruHead_ == nullptr) {
    all_.push_back(std::make_unique<Inode>());
    numInodes_++;
    Inode* i = all_.back().get();
    i->itab_ = this;
    return i;
  }
  Inode* i = lruHead_;  // a cached entry, evicted
  LruPop(i);
  return i;
}

Inode* InodeTab::CreateOrUpdate(const FidMsg* fid, const VelClntFileAttr* fattr,
                                const AttrMsg* attrMsg, bool getRef, bool touch,
                                bool updateIfCreated) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  Inode* inode = FindLocked(*fid);
  bool created = false;
  if (inode != nullptr) {
    LruPop(inode);
  } else {
    inode = LruPopHead();
    // The record this file had last, left with nothing changed since: the
    // holes its reads found stay (their freshness still bounds them).
    const bool keepHoles =
        !inode->valid_ && inode->droppedAt_ == loneChanges_ && SameFid(inode->primaryFid_, *fid);
    if (inode->valid_) {
      VELK_CLIENT_CHECK(inode->ref_ == 0);
      DropFromHashLocked(inode);
    }
    inode->ResetForFid(*fid, keepHoles);
    uint32_t b = Bucket(*fid);
    inode->hashNext_ = itab_[b];
    itab_[b] = inode;
    created = true;
  }
  if (created || !updateIfCreated) {
    const VelClntFileAttr before = created ? VelClntFileAttr() : inode->fattr_;
    if (attrMsg != nullptr) {
      GetAttrFromMsg(*attrMsg, &inode->fattr_);
      if (touch) Touch(inode);
    } else if (fattr != nullptr) {
      inode->fattr_ = *fattr;
      if (touch) Touch(inode);
    }
    if (!created && DataAttrsDiffer(inode->fattr_, before)) inode->DataChanged();
  }
  if (getRef) {
    inode->ref_++;
  } else if (inode->ref_ == 0) {
    LruPushTail(inode);
  }
  return inode;
}

bool InodeTab::FillFattrFromInodeCache(const FidMsg* fid, VelClntFileAttr* fattr) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  Inode* inode = FindLocked(*fid);
  if (inode == nullptr) return false;
  // A file this process writes keeps the attributes its writes gave it; any
  // other is asked of the servers once its attributes are older than
  // kFreshSeconds, open or not.
  const bool fresh = inode->lastTouched_ + kFreshSeconds >= static_cast<uint64_t>(NowSecs());
  if (fresh || (inode->ref_ > 0 && inode->writtenHere_)) {
    if (fattr != nullptr) *fattr = inode->fattr_;
    return true;
  }
  if (inode->ref_ > 0) return false;  // open: stays, to be refreshed by the caller
  // Stale: unreferenced, so it goes to the head of the LRU to be reused first.
  DropFromHashLocked(inode);
  LruPop(inode);
  LruPushHead(inode);
  return false;
}

void InodeTab::MarkDataChanged(const FidMsg& fid) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  if (Inode* inode = FindLocked(fid)) {
    inode->DataChanged();
  } else {
    loneChanges_++;
  }
}

Inode* InodeTab::MarkTruncationBegun(const FidMsg& fid) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  Inode* inode = FindLocked(fid);
  if (inode == nullptr) {
    loneChanges_++;
    return nullptr;
  }
  inode->BeginTruncation();
  inode->DataChanged();
  return inode;
}

void InodeTab::Invalidate(const FidMsg* fid, bool force) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  Inode* inode = FindLocked(*fid);
  if (inode != nullptr) {
    inode->DataChanged();
  } else {
    loneChanges_++;
  }
  if (inode == nullptr || (!force && inode->ref_ != 0)) return;
  DropFromHashLocked(inode);
  LruPop(inode);
  if (inode->ref_ == 0) LruPushHead(inode);
}

void InodeTab::Release(Inode* inode) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  VELK_CLIENT_CHECK(inode->ref_ > 0);
  VELK_CLIENT_CHECK(!inode->inlru_);
  if (--inode->ref_ > 0) return;
  if (inode->valid_) DropFromHashLocked(inode);
  LruPushHead(inode);
}

void InodeTab::RaiseFileSize(Inode* inode, uint64_t end) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  inode->writtenHere_ = true;
  if (end > inode->fattr_.fileSize) inode->fattr_.fileSize = end;
}

bool InodeTab::ChunkSizeFixedLocked(const Inode* inode, const AttrMsg& attr) const {
  const VelClntFileAttr& f = inode->fattr_;
  return inode->writtenHere_ && f.chunkSize != 0 && f.fileSize > kPrimaryBytes &&
         attr.has_chunksize() && attr.chunksize() != f.chunkSize;
}

bool InodeTab::RefusesChunkSize(const FidMsg& fid, const AttrMsg& attr) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  const Inode* inode = FindLocked(fid);
  return inode != nullptr && ChunkSizeFixedLocked(inode, attr);
}

bool InodeTab::TakeServerAttrs(const FidMsg& fid, const AttrMsg& attr, Inode* held) {
  std::lock_guard<std::mutex> lk(itabMtx_);
  Inode* inode = FindLocked(fid);
  // A handle's inode that left the table (the path was found to name another
  // file, or the file was opened anew) still reads by its own attributes.
  if (held != nullptr && (held == inode || !SameFid(held->primaryFid_, fid))) held = nullptr;
  // Attributes that give a file written here another chunk size are not the
  // file's: nothing of them is kept, in either record.
  if ((inode != nullptr && ChunkSizeFixedLocked(inode, attr)) ||
      (held != nullptr && ChunkSizeFixedLocked(held, attr))) {
    return inode != nullptr;
  }
  if (inode != nullptr) TakeServerAttrsLocked(inode, attr);
  if (held != nullptr) TakeServerAttrsLocked(held, attr);
  return inode != nullptr;
}

void InodeTab::TakeServerAttrsLocked(Inode* inode, const AttrMsg& attr) {
  const VelClntFileAttr before = inode->fattr_;
  if (inode->writtenHere_) {
    AttrMsg a = attr;
    a.clear_size();
    a.clear_nblocks();
    GetAttrFromMsg(a, &inode->fattr_);
  } else {
    GetAttrFromMsg(attr, &inode->fattr_);
  }
  Touch(inode);
  if (DataAttrsDiffer(inode->fattr_, before)) inode->DataChanged();
}

void InodeTab::TakeWriteReplyAttrs(Inode* inode, const AttrMsg& attr) {
  AttrMsg a = attr;
  a.clear_size();
  a.clear_nblocks();
  a.clear_type();
  std::lock_guard<std::mutex> lk(itabMtx_);
  if (a.has_mtime() && FileTimeToMs(a.mtime()) < inode->fattr_.mtime) a.clear_mtime();
  GetAttrFromMsg(a, &inode->fattr_);
  inode->writtenHere_ = true;
  Touch(inode);
}

}  // namespace velk::fs
