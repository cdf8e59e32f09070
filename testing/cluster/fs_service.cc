/*
 * Keeps a file system in memory and answers its RPC calls for a test cluster. Containers hold
 * inodes; a file's bytes sit as shared blocks in the block map of its first inode, and the inodes
 * of further chunks only translate fid offsets into file offsets. Arrived takes a call on the RPC
 * thread and serves it there or passes it on to RequestArrived, and both reach the handler table
 * through Handle. The lock mu_ guards the model, the byte count and the switches set by control
 * commands. Read and Write release it while they work on the bytes.
 */
#include "fs_service.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "fs_blocks.h"
#include "rpc/rpcthr.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// The file's own fid serves the file offsets below this, and chunk fids serve the rest. Chunk
// sizes must be multiples of it, which creation and setattr check.
constexpr uint64_t kPrimaryBytes = 65536;
constexpr uint64_t kDefaultChunkSize = 256ULL << 20;
constexpr int kBadChecksum = 52;  // EBADE
// GetFidMap cuts a longer request down to this and works out its end mark from the cut count: a
// client that asks for 40 chunks gets 32 and has to ask again for the rest.
constexpr uint32_t kMaxFidMapChunks = 32;

// On a secure connection whose ticket may not act for other users, the
// ticket's user (set for the call being served on this thread).
thread_local const CredentialsMsg* t_ticketCreds = nullptr;

// The caller's identity: the ticket's user where it governs, else the
// request's credentials; a request without credentials is nobody.
struct Who {
  uint32_t uid = 65534;
  std::vector<uint32_t> gids;
  explicit Who(const CredentialsMsg& request) {
    // The ticket replaces the request's credentials as a whole, uid and groups together; the two
    // are not mixed.
    const CredentialsMsg& c = t_ticketCreds != nullptr ? *t_ticketCreds : request;
    if (c.has_uid()) uid = c.uid();
    gids.assign(c.gids().begin(), c.gids().end());
  }
};

// want: 4 read, 2 write, 1 search.
bool Allowed(const Inode& n, const CredentialsMsg& c, uint32_t want) {
  Who w(c);
  if (w.uid == 0) return true;
  // Exactly one class of mode bits counts: an owner who lacks a right is not helped by the group
  // or other bits. With mode 0077 the owner gets 0 and is refused, while a stranger gets 7.
  uint32_t bits;
  if (w.uid == n.uid) {
    bits = (n.mode >> 6) & 7;
  } else if (std::find(w.gids.begin(), w.gids.end(), n.gid) != w.gids.end()) {
    bits = (n.mode >> 3) & 7;
  } else {
    bits = n.mode & 7;
  }
  return (bits & want) == want;
}

// Text such as "2049.16.2" gives cid 2049, cinum 16 and uniq 2. After a false answer some fields
// may already be written, so the fid must not be used.
bool ParseFid(const std::string& s, Fid* f) {
  return std::sscanf(s.c_str(), "%u.%u.%u", &f->cid, &f->cinum, &f->uniq) == 3;
}

std::string FidText(const Fid& f) {
  return std::to_string(f.cid) + "." + std::to_string(f.cinum) + "." + std::to_string(f.uniq);
}

bool ValidName(const std::string& n) {
  // Walk gives "." and ".." a meaning of its own, so neither may become an entry. The longest name
  // is 255 bytes.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.size() < 256;
}

// Keys encoded so that the byte order of the encodings is the key order.
bool EncodeKey(FSKeyType t, const KvStoreKey& k, std::string* out) {
  // Cleared first, so that a refused key leaves an empty encoding and not the one before.
  out->clear();
  if (k.type() != t) return false;
  if (t == UintKey || t == LongKey) {
    uint64_t v = t == UintKey ? k.intkey() : k.longkey();
    int n = t == UintKey ? 4 : 8;
    // The highest byte goes first: 255 becomes 00 00 00 FF and 256 becomes 00 00 01 00, and
    // std::string compares bytes as unsigned, so 255 sorts first. With the lowest byte first the
    // two would change places and scan ranges would break.
    for (int i = n - 1; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return true;
  }
  if (t == VarKey) {
    *out = k.varkey();
    return true;
  }
  return false;
}

void DecodeKey(FSKeyType t, const std::string& e, KvStoreKey* k) {
  k->set_type(t);
  if (t == VarKey) {
    k->set_varkey(e);
    return;
  }
  uint64_t v = 0;
  // The cast stops sign extension: where char is signed, a byte FF would widen to all ones and
  // overwrite the bytes already shifted in.
  for (char c : e) v = v << 8 | static_cast<uint8_t>(c);
  if (t == UintKey) {
    k->set_intkey(static_cast<uint32_t>(v));
  } else {
    k->set_longkey(v);
  }
}

// A client's shared-memory segment. Attachments are kept from call to call:
// attaching and detaching per call makes every call change the address space
// of a process whose threads serve calls at once. An attachment is made again
// when the segment's id names a new segment, and dropped when the client has
// let go of it.
class Segment {
 public:
  // After an early return base_ stays null and At answers null for every range, so a caller learns
  // of a bad id at its first access.
  explicit Segment(int id) {
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return;
    static std::mutex mu;
    // The map is allocated and not freed, so no destructor takes it away at exit while threads may
    // still be in here.
    static std::map<int, Attached>* attached = new std::map<int, Attached>;
    std::lock_guard<std::mutex> g(mu);
    Attached& a = (*attached)[id];
    // shm_nattch includes the attachment kept here, so a count of 1 means that nobody else holds
    // the segment. The test of base leaves out a segment not attached here yet.
    if (a.base != nullptr && ds.shm_nattch <= 1) {
      // Only this attachment is left: the client is gone, and so is its
      // segment once detached.
      shmdt(a.base);
      attached->erase(id);
      return;
    }
    // The system may give an old id to a new segment, so size and change time must match as well
    // before the kept pointer is used.
    if (a.base == nullptr || a.size != ds.shm_segsz || a.ctime != ds.shm_ctime) {
      if (a.base != nullptr) shmdt(a.base);
      // Reset before shmat, so that a failed attach leaves an empty entry, which the next call
      // tries afresh, and not a pointer already detached.
      a = Attached{};
      void* p = shmat(id, nullptr, 0);
      if (p == reinterpret_cast<void*>(-1)) return;
      a = {static_cast<char*>(p), ds.shm_segsz, ds.shm_ctime};
    }
    base_ = a.base;
    size_ = a.size;
  }
  // The bytes [off, off + len) of the segment, or null when outside it.
  char* At(uint64_t off, uint64_t len) const {
    // len is compared with what is left after off, since off + len could wrap. In a segment of
    // 65536 bytes, off 60000 leaves 5536, so len 8192 gives null.
    if (base_ == nullptr || off > size_ || len > size_ - off) return nullptr;
    return base_ + off;
  }

 private:
  struct Attached {
    char* base = nullptr;
    size_t size = 0;
    time_t ctime = 0;
  };
  char* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

Time Time::Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The second field counts units of 100 microseconds: 123456 microseconds become 1234.
  return {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec / 100)};
}

// Each server numbers its snapshots in a block of 256 ids of its own: index 0 starts at 1, index 1
// at 257. Snap stops at the end of the block, so two servers do not hand out the same id.
FsService::FsService(const Options& o, const Layout& l, Control* c, int index)
    : RpcProgram(kFsProgram),
      opt_(o),
      layout_(l),
      control_(c),
      index_(index),
      nextSnapId_(1 + 256 * index) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& v : layout_.volumes()) {
    if (v.fs == index_) MakeVolume(v);
  }
  AddCommands();
  AddNodeCommands();
  AddHandlers();
}

void FsService::MakeVolume(const Volume& v) {
  const Time now = Time::Now();
  for (uint32_t j = 0; j <= kDataContainers; j++) {
    Container& c = containers_[v.rootCid + j];
    c.cid = v.rootCid + j;
    // A greater life starts the uniqs further on, so a fid from an earlier life fails the uniq
    // check in Find and does not name a new inode that happens to have the same cinum.
    c.nextUniq += opt_.life * kUniqsPerLife;
  }
  Container& nc = containers_[v.rootCid];
  Inode& root = nc.inodes[kRootCinum];
  root.type = FTDirectory;
  root.fid = {v.rootCid, kRootCinum, kRootUniq};
  root.mode = 0755;
  root.uid = static_cast<uint32_t>(getuid());
  root.gid = static_cast<uint32_t>(getgid());
  root.atime = root.mtime = root.ctime = now;
  // A root is its own parent. PathOf and the climb in rename stop at that mark, and ".." at a root
  // stays there.
  root.parent = root.fid;
  root.chunkSize = kDefaultChunkSize;
  root.canCompress = true;
  root.compressorType = FCT_LZ4;
  // A volume holds the mount points of the volumes mounted in it: an entry
  // that leads to the volume's root, and an inode at which it is mounted.
  for (const auto& o : layout_.volumes()) {
    if (o.volId == v.volId || o.mountParent != layout_.VolumeIndex(v)) continue;
    Fid mp = Fid::From(layout_.MountFid(o));
    Inode& m = nc.inodes[mp.cinum];
    // The copy gives the mount point the root's type, owner, mode and times. The fid, parent, name
    // and entries that come along are wrong for it and are replaced below.
    m = root;
    m.fid = mp;
    m.parent = root.fid;
    // "/a/data" gives "data". Without a slash rfind returns npos, which plus 1 wraps to 0 and
    // keeps the whole path.
    m.name = o.mountPath.substr(o.mountPath.rfind('/') + 1);
    m.entries.clear();
    // The entry names the other volume's root, not the inode made above, so a lookup leads into
    // that volume's container, which another server may hold.
    root.entries[m.name] = {{o.rootCid, kRootCinum, kRootUniq}, root.nextCookie++};
  }
}

// ---- model helpers ----

Inode* FsService::Find(const Fid& f, int* err) {
  // The caller holds mu_, and the pointer is good until the inode is erased. On failure err is 19
  // for a container of a known volume that is not held here, and ESTALE for an unknown container,
  // a missing cinum or a uniq that has changed. On success err is left alone.
  Container* c = ContainerOf(f.cid);
  if (c == nullptr) {
    *err = layout_.VolumeOfCid(f.cid) != nullptr ? 19 : ESTALE;
    return nullptr;
  }
  auto it = c->inodes.find(f.cinum);
  if (it == c->inodes.end() || it->second.fid.uniq != f.uniq) {
    *err = ESTALE;
    return nullptr;
  }
  return &it->second;
}

Inode* FsService::FindDir(const FidMsg& f, int* err) {
  Inode* n = Find(Fid::From(f), err);
  if (n != nullptr && n->type != FTDirectory) {
    *err = ENOTDIR;
    return nullptr;
  }
  return n;
}

// The caller holds mu_. Nothing but the returned inode's fid leads to it until the caller enters
// it in a directory or records it as a chunk.
Inode* FsService::NewInode(Container* c, FileType t) {
  uint32_t cinum = c->nextCinum++;
  Inode& n = c->inodes[cinum];
  n.type = t;
  n.fid = {c->cid, cinum, c->nextUniq++};
  n.atime = n.mtime = n.ctime = Time::Now();
  return &n;
}

void FsService::FillAttr(const Inode& n, AttrMsg* a) {
  a->set_type(n.type);
  a->set_mode(n.mode & 07777);
  uint32_t nlink = 1;
  if (n.type == FTDirectory) nlink = 2;
  a->set_nlink(nlink);
  a->set_uid(n.uid);
  a->set_gid(n.gid);
  // What the size means depends on the type: stored length for a file, number of entries for a
  // directory, length of the target for a symlink, number of pairs for a key-value store.
  uint64_t size = n.size;
  if (n.type == FTDirectory) size = n.entries.size();
  if (n.type == FTSymlink) size = n.target.size();
  if (n.type == FTKvstore) size = n.kv.size();
  a->set_size(size);
  // Counted in units of 512 bytes, and only stored blocks count: three blocks of 8 KiB give 48,
  // however large the holes between them are.
  a->set_nblocks(n.blocks.size() * (kBlock / 512));
  a->set_cancompress(n.canCompress);
  a->set_chunksize(n.chunkSize);
  n.atime.To(a->mutable_atime());
  n.mtime.To(a->mutable_mtime());
  n.ctime.To(a->mutable_ctime());
  n.parent.To(a->mutable_parent());
  a->set_numreplicas(1);
  a->set_compressortype(n.compressorType);
  a->set_wiresecurityenabled(n.wireSecure);
  if (n.type == FTKvstore) a->set_keytype(n.keyType);
  if (n.subtype != FSTInval) a->set_subtype(n.subtype);
  if (n.type == FTVolLink) {
    a->set_volname(n.volname);
    a->mutable_vollinkattr()->set_type(n.linkType);
    a->mutable_vollinkattr()->set_hidden(n.hidden);
    a->mutable_vollinkattr()->set_writable(n.linkType == VolLinkAttrTypeWritable);
    a->mutable_vollinkattr()->set_mirror(n.linkType == VolLinkAttrTypeMirror);
  }
}

// Attributes of any fid: the inode's when held here, else those of a volume
// root that another server holds.
void FsService::FillAttr(const Fid& f, AttrMsg* a) {
  // A fid that is merely stale gets the made-up attributes as well, so this call does not tell
  // whether an object exists. Walk does a Find of its own for that.
  int err = 0;
  if (Inode* n = Find(f, &err)) {
    FillAttr(*n, a);
    return;
  }
  Inode d;
  d.type = FTDirectory;
  d.fid = d.parent = f;
  d.mode = 0755;
  d.uid = static_cast<uint32_t>(getuid());
  d.gid = static_cast<uint32_t>(getgid());
  d.atime = d.mtime = d.ctime = Time::Now();
  d.chunkSize = kDefaultChunkSize;
  FillAttr(d, a);
}

void FsService::ApplyCreateAttrs(const Inode& parent, const SetattrMsg& s, const CredentialsMsg& cr,
                                 Inode* n) {
  const Time now = Time::Now();
  n->uid = s.has_uid() ? s.uid() : Who(cr).uid;
  // The group comes from the request if it names one, else from the first group of the request's
  // credentials, else from the parent.
  n->gid = s.has_gid() ? s.gid() : (cr.gids_size() > 0 ? cr.gids(0) : parent.gid);
  // An absent mode leaves n->mode as it is, so a caller with a default of its own sets it before
  // this call, as MakeNamed does.
  if (s.has_mode()) n->mode = s.mode() & 07777;
  n->atime = s.has_atime() ? Time::From(s.atime()) : now;
  n->mtime = s.has_mtime() ? Time::From(s.mtime()) : now;
  n->ctime = now;
  // Settings that are not sent are copied from the parent as they stand now; a later change to the
  // parent does not reach objects already made.
  n->chunkSize = s.has_chunksize() ? s.chunksize() : parent.chunkSize;
  n->canCompress = s.has_cancompress() ? s.cancompress() : parent.canCompress;
  n->compressorType = s.has_compressortype() ? s.compressortype() : parent.compressorType;
  n->wireSecure = s.has_wiresecurityenabled() ? s.wiresecurityenabled() : parent.wireSecure;
}

// The order of the checks decides the answer: a name that exists gives EEXIST before permission is
// looked at, and MakeNamed uses that answer to hand back the existing object. The directory's
// container must be held here.
int FsService::CheckNewName(Inode* dir, const std::string& name, const CredentialsMsg& cr) {
  if (!ValidName(name)) return EINVAL;
  if (ContainerOf(dir->fid.cid)->readOnly) return EROFS;
  if (dir->entries.count(name) != 0) return EEXIST;
  if (!Allowed(*dir, cr, 2)) return EACCES;
  return 0;
}

int FsService::MakeTable(const FidMsg& parent, const std::string& name, const SetattrMsg& sattr,
                         const CredentialsMsg& creds, bool link, Fid* out) {
  // Takes mu_ itself, so code that already holds it, such as a model handler, must not call this.
  std::lock_guard<std::mutex> g(mu_);
  int err = 0;
  Inode* d = FindDir(parent, &err);
  if (d == nullptr) return err;
  // Without link the name is ignored, and the table can be reached by its fid alone.
  if (link) {
    err = CheckNewName(d, name, creds);
    if (err != 0) return err;
  } else if (!Allowed(*d, creds, 2)) {
    return EACCES;
  }
  Inode* n = NewInode(ContainerOf(d->fid.cid), FTKvstore);
  ApplyCreateAttrs(*d, sattr, creds, n);
  n->subtype = FSTKvTable;
  if (link) {
    Enter(d, name, n);
  } else {
    // GetPathForFid refuses a dangling inode until DirConnect gives it a name.
    n->dangling = true;
  }
  *out = n->fid;
  return 0;
}

int FsService::MakeTablet(uint32_t cid, Fid* out) {
  std::lock_guard<std::mutex> g(mu_);
  Container* c = ContainerOf(cid);
  if (c == nullptr) return ESTALE;
  Inode* n = NewInode(c, FTKvstore);
  n->subtype = FSTKvTablet;
  *out = n->fid;
  return 0;
}

bool FsService::WireSecure(const Fid& f) {
  std::lock_guard<std::mutex> g(mu_);
  int err = 0;
  Inode* n = Find(f, &err);
  return n != nullptr && n->wireSecure;
}

int FsService::FileBlocks(const Fid& f, std::vector<BlockRef>* blocks, uint64_t* size,
                          FileSubType* subtype) {
  std::lock_guard<std::mutex> g(mu_);
  int err = 0;
  Inode* n = Find(f, &err);
  if (n == nullptr) return err;
  if (n->type != FTRegular || !n->chunks.empty()) return EINVAL;
  // Rounds up: 20000 bytes need 3 blocks of 8192. Each slot starts as the block of zeros, so a
  // hole reads as zeros and no slot is null.
  const uint64_t count = (n->size + kBlock - 1) / kBlock;
  blocks->assign(count, Block::Zeros());
  for (const auto& [bk, blk] : n->blocks) {
    // The map is ordered by block number, so the first block past the size ends the copying.
    if (bk >= count) break;
    (*blocks)[bk] = blk;
  }
  *size = n->size;
  *subtype = n->subtype;
  return 0;
}

void FsService::Enter(Inode* dir, const std::string& name, Inode* n) {
  // An entry of that name is replaced. The new cookie puts the entry behind those made earlier, so
  // a listing in progress still comes to it.
  dir->entries[name] = {n->fid, dir->nextCookie++};
  dir->mtime = dir->ctime = Time::Now();
  n->parent = dir->fid;
  n->name = name;
}

void FsService::DropBlock(Inode* n, uint64_t block) {
  if (n->blocks.erase(block) != 0) bytes_ -= kBlock;
}

void FsService::RemoveInode(const Fid& f) {
  int err = 0;
  Inode* n = Find(f, &err);
  if (n == nullptr) return;
  // The chunk inodes go with the file and their fids turn stale at once. They hold no blocks, so
  // erasing them does not touch the byte count.
  for (const auto& [i, cf] : n->chunks) {
    if (Container* c = ContainerOf(cf.cid)) c->inodes.erase(cf.cinum);
  }
  // Must come before the erase, after which n points to nothing.
  bytes_ -= n->blocks.size() * kBlock;
  ContainerOf(f.cid)->inodes.erase(f.cinum);
}

void FsService::Truncate(Inode* n, uint64_t size) {
  if (size < n->size) {
    // The first block wholly past the new end. For size 10000 it is 2, so block 1 stays and its
    // bytes from 1808 on are cleared below.
    uint64_t first = (size + kBlock - 1) / kBlock;
    for (auto it = n->blocks.lower_bound(first); it != n->blocks.end();) {
      bytes_ -= kBlock;
      it = n->blocks.erase(it);
    }
    if (size % kBlock != 0) {
      auto it = n->blocks.find(size / kBlock);
      if (it != n->blocks.end()) {
        // The block is replaced by a changed copy, since a snapshot or a read in progress may hold
        // the same one. Without the clearing, old bytes would come back when the file grows again.
        std::string cut(it->second->bytes());
        std::fill(cut.begin() + static_cast<long>(size % kBlock), cut.end(), '\0');
        it->second = Block::Of(std::move(cut));
      }
    }
    // Chunks that start at or beyond the new end go; their fids turn stale.
    if (n->chunkSize > 0) {
      for (auto it = n->chunks.begin(); it != n->chunks.end();) {
        // Chunk 0 begins after the part that the file's own fid serves. With chunks of 256 MiB and
        // a new size of 256 MiB, chunk 1 starts at the end and goes, while chunk 0 stays.
        uint64_t start = it->first == 0 ? kPrimaryBytes : it->first * n->chunkSize;
        if (start >= size) {
          if (Container* c = ContainerOf(it->second.cid)) c->inodes.erase(it->second.cinum);
          it = n->chunks.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Growing only moves the size: the gap has no blocks and reads as zeros.
  n->size = size;
}

std::string FsService::PathOf(const Inode& n) {
  std::vector<std::string> names;
  const Inode* cur = &n;
  // The climb ends at a root, at an inode without a name or at a parent not found here. The limit
  // on steps ends it even if parent fids formed a ring. The path starts at the volume's root,
  // without the place where the volume is mounted.
  for (int guard = 0; guard < 4096 && !(cur->fid == cur->parent) && !cur->name.empty(); guard++) {
    names.push_back(cur->name);
    int err = 0;
    const Inode* p = Find(cur->parent, &err);
    if (p == nullptr) break;
    cur = p;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path.empty() ? "/" : path;
}

int32_t FsService::VolIdOf(uint32_t cid) {
  const Volume* v = layout_.VolumeOfCid(cid);
  return v != nullptr ? v->volId : 0;
}

uint32_t FsService::DataCid(const Inode& primary, uint64_t chunk) {
  const Volume* v = layout_.VolumeOfCid(primary.fid.cid);
  // The 1 skips the container that holds the names. Chunks go round the data containers, so chunk
  // number kDataContainers shares the container of chunk 0.
  uint32_t base = v->rootCid + 1 + static_cast<uint32_t>(chunk % kDataContainers);
  // The primary's snapshot id is carried over, so a chunk of a snapshot's file stays in the
  // snapshot.
  return base | Layout::SnapOf(primary.fid.cid) << kSnapShift;
}

// Turns an offset within a fid into the inode that stores the data and an offset in the file.
// fidEnd is a file offset too, the first one the fid does not serve. For chunk 2 with chunks of
// 256 MiB, fid offset 4096 becomes 536875008 and the fid ends at 805306368.
Inode* FsService::DataInode(Inode* n, uint64_t fidOff, uint64_t* fileOff, uint64_t* fidEnd,
                            int* err, bool wholeFile) {
  if (n->type != FTRegular) {
    *err = n->type == FTDirectory ? EISDIR : EINVAL;
    return nullptr;
  }
  Inode* p = n;
  if (n->isChunk) {
    p = Find(n->primary, err);
    if (p == nullptr) return nullptr;
    *fileOff = n->chunkIndex * p->chunkSize + fidOff;
    *fidEnd = n->chunkIndex * p->chunkSize + p->chunkSize;
  } else {
    *fileOff = fidOff;
    *fidEnd = p->chunkSize == 0 || wholeFile ? UINT64_MAX : kPrimaryBytes;
  }
  // Offset 65536 is already refused through the own fid of a chunked file, unless the whole file
  // is asked for. The exception lets offset 0 pass when the chunk size is 0, which leaves a range
  // without room.
  if (*fileOff >= *fidEnd && !(fidOff == 0 && *fileOff == *fidEnd)) {
    *err = EINVAL;
    return nullptr;
  }
  return p;
}

void FsService::ForgetRemovedSnapshots() {
  // The file lists snapshot ids separated by white space. If it is absent the set stays empty and
  // nothing is dropped.
  std::ifstream f(opt_.home + "/snapremoved");
  std::set<int32_t> gone;
  int32_t id;
  while (f >> id) gone.insert(id);
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    if (gone.count(it->second.id) == 0) {
      ++it;
      continue;
    }
    const Volume* v = layout_.VolumeById(it->first.first);
    for (uint32_t j = 0; v != nullptr && j <= kDataContainers; j++) {
      uint32_t cid = (v->rootCid + j) | static_cast<uint32_t>(it->second.id) << kSnapShift;
      if (Container* c = ContainerOf(cid)) {
        // Snap counted these blocks in full although the live files share them, so the same amount
        // comes off here.
        for (const auto& [i, n] : c->inodes) bytes_ -= n.blocks.size() * kBlock;
      }
      containers_.erase(cid);
    }
    it = snapshots_.erase(it);
  }
}

// ---- control ----

void FsService::AddCommands() {
  // The command keeps the two pointers, so name has to be a literal and flag a member that lives
  // as long as the command.
  auto onoff = [this](const char* name, bool* flag) {
    control_->AddCommand(name, [this, name, flag](const std::vector<std::string>& w) {
      if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
        return std::string("ERR ") + name + " on|off";
      }
      std::lock_guard<std::mutex> g(mu_);
      *flag = w[1] == "on";
      return std::string("OK");
    });
  };
  onoff("readcompress", &readCompress_);
  onoff("sealcompress", &sealCompress_);
  auto number = [this](const char* name, int* value) {
    control_->AddCommand(name, [this, name, value](const std::vector<std::string>& w) {
      if (w.size() != 2 || std::atoi(w[1].c_str()) < 0) return std::string("ERR ") + name + " N";
      std::lock_guard<std::mutex> g(mu_);
      *value = std::atoi(w[1].c_str());
      return std::string("OK");
    });
  };
  // 0 means no limit of the server's own; the client's dircount then stands alone.
  number("readdirmax", &readdirMax_);
  // With 0, a scan that finds pairs sends none of them and still reports that there are more.
  number("kvbatch", &kvBatch_);
  // Counts down: the next N reads that return data carry a wrong checksum for their first block.
  number("corruptread", &corruptReads_);
  control_->AddCommand("kvstatus", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR kvstatus N";
    std::lock_guard<std::mutex> g(mu_);
    kvStatus_ = std::atoi(w[1].c_str());
    return "OK";
  });
  // Each word selects one kind of false answer and replaces the one before. With "chunkfid"
  // AllocateFid returns another chunk's fid, "writemode" changes the mode in write replies, and
  // the two walk words put the starting directory in place of the last result.
  control_->AddCommand("lie", [this](const std::vector<std::string>& w) -> std::string {
    static const char* const kLies[] = {"off", "chunkfid", "writemode", "walkparent",
                                        "walkerrparent"};
    if (w.size() != 2 || std::find(std::begin(kLies), std::end(kLies), w[1]) == std::end(kLies)) {
      return "ERR lie off|chunkfid|writemode|walkparent|walkerrparent";
    }
    std::lock_guard<std::mutex> g(mu_);
    lie_ = w[1];
    return "OK";
  });
  // Applies to scans with more to come: "stuck" returns the start key as the cookie, so a client
  // that follows it gets no further, and "none" leaves the cookie out.
  control_->AddCommand("kvcookie", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2 || (w[1] != "normal" && w[1] != "stuck" && w[1] != "none")) {
      return "ERR kvcookie normal|stuck|none";
    }
    std::lock_guard<std::mutex> g(mu_);
    kvCookie_ = w[1];
    return "OK";
  });
  control_->AddCommand("kvput", [this](const std::vector<std::string>& w) -> std::string {
    Fid f;
    if (w.size() != 4 || !ParseFid(w[1], &f)) return "ERR kvput FID KEY VALUE";
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    Inode* n = Find(f, &err);
    if (n == nullptr || n->type != FTKvstore) return "ERR no key-value store " + w[1];
    KvStoreKey k;
    k.set_type(n->keyType);
    // The key is built in the store's own type: the word "258" becomes a number in a UintKey or
    // LongKey store and stays text in a VarKey store.
    if (n->keyType == UintKey) k.set_intkey(static_cast<uint32_t>(std::stoul(w[2])));
    if (n->keyType == LongKey) k.set_longkey(std::stoull(w[2]));
    if (n->keyType == VarKey) k.set_varkey(w[2]);
    std::string e;
    if (!EncodeKey(n->keyType, k, &e)) return "ERR bad key";
    n->kv[e] = w[3];
    return "OK";
  });
  control_->AddCommand("stale", [this](const std::vector<std::string>& w) -> std::string {
    Fid f;
    if (w.size() != 2 || !ParseFid(w[1], &f)) return "ERR stale FID";
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    Inode* n = Find(f, &err);
    if (n == nullptr) return "ERR no inode " + w[1];
    Container* c = ContainerOf(f.cid);
    // The inode stays in its place but answers only to the new uniq, so fids that clients hold get
    // ESTALE. The directory entry and the chunk map must follow, or lookups would fail as well.
    // Chunks of a file changed this way keep the old fid as their primary, so reads and writes
    // through them get ESTALE too.
    n->fid.uniq = c->nextUniq++;
    if (Inode* p = Find(n->parent, &err)) {
      if (p->entries.count(n->name) != 0) p->entries[n->name].fid = n->fid;
    }
    if (n->isChunk) {
      if (Inode* p = Find(n->primary, &err)) p->chunks[n->chunkIndex] = n->fid;
    }
    return "OK " + FidText(n->fid);
  });
  control_->AddCommand("snapinprogress", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 4 || (w[3] != "on" && w[3] != "off")) {
      return "ERR snapinprogress VOLID NAME on|off";
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = snapshots_.find({std::atoi(w[1].c_str()), w[2]});
    if (it == snapshots_.end()) return "ERR no snapshot " + w[2];
    it->second.inProgress = w[3] == "on";
    return "OK";
  });
  control_->AddCommand("stat", [this](const std::vector<std::string>& w) -> std::string {
    Fid f;
    if (w.size() != 2 || !ParseFid(w[1], &f)) return "ERR stat FID";
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    Inode* n = Find(f, &err);
    if (n == nullptr) return "ERR " + std::to_string(err);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", n->mode);
    return "OK type=" + std::to_string(n->type) + " size=" + std::to_string(n->size) +
           " mode=" + mode + " uid=" + std::to_string(n->uid) + " gid=" + std::to_string(n->gid) +
           " chunks=" + std::to_string(n->chunks.size()) +
           " entries=" + std::to_string(n->entries.size());
  });
  control_->AddCommand("writelog", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    // Reading empties the log, so each answer covers the writes since the last one, as
    // "fid:offset:count:compressed blocks".
    std::string log = "OK" + writeLog_;
    writeLog_.clear();
    return log;
  });
  control_->AddCommand("setattrmodes", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    std::string modes = "OK" + setattrModes_;
    setattrModes_.clear();
    return modes;
  });
  control_->AddCommand("content", [this](const std::vector<std::string>& w) -> std::string {
    Fid f;
    if (w.size() < 4 || w.size() > 5 || !ParseFid(w[1], &f) || (w.size() == 5 && w[4] != "crc")) {
      return "ERR content FID OFF LEN [crc]";
    }
    const uint64_t off = std::strtoull(w[2].c_str(), nullptr, 10);
    uint64_t len = std::strtoull(w[3].c_str(), nullptr, 10);
    if (len > (8u << 20)) return "ERR content: at most 8 MiB";
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    Inode* n = Find(f, &err);
    if (n == nullptr) return "ERR " + std::to_string(err);
    if (n->type != FTRegular || n->isChunk) return "ERR not a file";
    // The test for an offset past the end comes first, as n->size - off would wrap there.
    len = off >= n->size ? 0 : std::min(len, n->size - off);
    std::string bytes(len, '\0');
    for (uint64_t i = 0; i < len;) {
      const uint64_t at = off + i;
      // A piece ends at the block boundary: 1000 bytes from offset 8000 take 192 from block 0 and
      // 808 from block 1. A block that is not stored leaves the zeros already in place.
      const uint64_t piece = std::min<uint64_t>(kBlock - at % kBlock, len - i);
      auto it = n->blocks.find(at / kBlock);
      if (it != n->blocks.end()) bytes.replace(i, piece, it->second->bytes(), at % kBlock, piece);
      i += piece;
    }
    if (w.size() == 5) {
      const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                              static_cast<uInt>(bytes.size()));
      char text[32];
      std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
      return "OK " + std::to_string(bytes.size()) + " " + text;
    }
    return "OK " + Hex(bytes);
  });
  control_->AddCommand("size", [this](const std::vector<std::string>& w) -> std::string {
    Fid f;
    if (w.size() != 3 || !ParseFid(w[1], &f)) return "ERR size FID N";
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    Inode* n = Find(f, &err);
    if (n == nullptr) return "ERR " + std::to_string(err);
    if (n->type != FTRegular || n->isChunk) return "ERR not a file";
    // Cuts or grows the file as setattr does, but leaves its times alone.
    Truncate(n, std::strtoull(w[2].c_str(), nullptr, 10));
    return "OK";
  });
  control_->AddCommand("bytes", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    return "OK " + std::to_string(bytes_);
  });
}

// ---- serving ----

// Set while a handler runs on the RPC thread, where it must not block: it
// defers what needs a dispatch thread.
thread_local bool t_onRpcThread = false;

namespace {

// Sealing a read reply on the RPC thread saves its stream two thread
// hand-offs, but with many streams it would make that thread the limit. A
// reply is sealed there only when the thread has spent at least as long since
// its last seal as that seal took (so sealing takes at most half of it), else
// on a dispatch thread.
thread_local uint64_t t_sealEndNs = 0;
thread_local uint64_t t_sealNs = 0;

// A steady clock is not set back, so the subtraction in SealHere does not wrap.
uint64_t MonoNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// After a seal that took 40 microseconds, the thread seals nothing more for 40 microseconds. Both
// times start at 0, so a thread's first seal is allowed.
bool SealHere() { return MonoNs() - t_sealEndNs >= t_sealNs; }

}  // namespace

// The data of the call being served, when the receive step read them.
struct ReadAhead {
  // Tells data read by the receive step from none at all; the other two fields count only when it
  // is set.
  bool present = false;
  Bytes bytes;
  int err = 0;
};
// Points to a variable on the stack of RequestArrived, so it holds only while that call is served
// on this thread and is cleared afterwards.
thread_local ReadAhead* t_data = nullptr;

void FsService::Export() {
  RpcThr::ExportProgram(this);
  dispatchFunc_.store(Arrived);
}

void FsService::Arrived(RpcBinding* b, RpcCallContext* ctx) {
  auto* self = static_cast<FsService*>(ctx->program);
  if (ctx->dataLen > 0) {
    // Read the data now, so the dispatch thread finds them in memory.
    self->early_.Read(b, ctx, self->buffers_.Take(ctx->dataLen));
    return;
  }
  if (!self->opt_.secure || ctx->validCreds) {
    // Stays null for a ticket that may act for others, so that the request's own credentials
    // count. The pointer leads into the call's context and must not outlast the call.
    t_ticketCreds = ctx->validCreds && !ctx->allowImpersonation ? &ctx->creds : nullptr;
    t_onRpcThread = true;
    const bool served = self->control_->ServeInline(
        b, ctx, ctx->procedureId, ctx->decryptedMsgLen, ctx->decryptedMsg,
        [self](uint16_t p, const std::string& req, RpcBinding* bb, RpcCallContext* c) {
          return self->Handle(p, req, bb, c);
        });
    // Both marks belong to this call alone; the thread goes on to calls of other users.
    t_onRpcThread = false;
    t_ticketCreds = nullptr;
    // A call that was deferred runs again from the start on a dispatch thread, so a handler must
    // change nothing before it defers. Calls without valid credentials on a secure server also
    // take this way and are rejected in RequestArrived.
    if (served) return;
  }
  RpcThr::Dispatch(b, ctx);
}

void FsService::RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                               void* msg) {
  // Taken before anything answers the call: once answered, its context may
  // serve the next call.
  ReadAhead data;
  data.present = early_.Take(ctx, &data.bytes, &data.err);
  if (opt_.secure && !ctx->validCreds) {
    RpcThr::RejectCall(b, ctx);
    return;
  }
  t_ticketCreds = ctx->validCreds && !ctx->allowImpersonation ? &ctx->creds : nullptr;
  t_data = &data;
  control_->Serve(b, ctx, proc, len, msg,
                  [this](uint16_t p, const std::string& req, RpcBinding* bb, RpcCallContext* c) {
                    return Handle(p, req, bb, c);
                  });
  t_data = nullptr;
  t_ticketCreds = nullptr;
}

Reply FsService::Handle(uint16_t proc, const std::string& req, RpcBinding* b, RpcCallContext* ctx) {
  // Lists the calls that may run on the RPC thread. Reads are let through here and decide in Read,
  // once the file is known, whether to defer.
  if (t_onRpcThread && proc != FsNullProc && proc != GetattrProc && proc != FileReadProc &&
      proc != FileReadMCProc && proc != CreateDanglingWithTimeoutProc) {
    Reply r;
    r.defer = true;
    return r;
  }
  return handlers_(proc, req, b, ctx);
}

template <typename Req, typename Resp, typename F>
void FsService::OnModel(uint16_t proc, F fill) {
  handlers_.On<Req, Resp>(proc, [this, fill = std::move(fill)](const Req& q, Resp* m) {
    std::lock_guard<std::mutex> g(mu_);
    // Set before fill runs, so that fill can put another status and still return 0. Walk, Snap and
    // the scan do this to send an error together with results.
    m->set_status(0);
    const int status = fill(q, m);
    // A status returned by fill wipes what it had filled in, so such an answer carries the status
    // alone.
    if (status != 0) {
      m->Clear();
      m->set_status(status);
    }
  });
}

template <typename Req, typename Resp, typename FidOf, typename F>
void FsService::OnNode(uint16_t proc, FidOf fid, F fill) {
  OnModel<Req, Resp>(proc, [this, fid, fill = std::move(fill)](const Req& q, Resp* m) {
    int err = 0;
    // fid is a pointer to the request's getter. OnModel holds the lock around the lookup and fill,
    // so the inode cannot go away between them.
    Inode* n = Find(Fid::From(std::invoke(fid, q)), &err);
    return n == nullptr ? err : fill(q, n, m);
  });
}

template <typename Req, typename Resp, typename F>
void FsService::OnLocked(uint16_t proc, F fill) {
  // The message is kept as filled even on failure, which the creations need to answer EEXIST with
  // the object. In return fill has to set the status itself.
  handlers_.On<Req, Resp>(proc, [this, fill = std::move(fill)](const Req& q, Resp* m) {
    std::lock_guard<std::mutex> g(mu_);
    fill(q, m);
  });
}

template <typename Req>
int FsService::MakeNamed(const Req& q, FileType type, const std::string& symname,
                         const std::string& volname, Inode** out) {
  int err = 0;
  *out = nullptr;
  Inode* d = FindDir(q.parent(), &err);
  if (d == nullptr) return err;
  err = CheckNewName(d, q.name(), q.creds());
  // The caller gets the object already there, or null when the entry leads to a container not held
  // here, such as that of a mounted volume.
  if (err == EEXIST) {
    *out = Find(d->entries[q.name()].fid, &err);
    return EEXIST;
  }
  // 0 passes as well and makes a file without chunks, whose own fid serves all offsets.
  if (err == 0 && q.sattr().has_chunksize() && q.sattr().chunksize() % kPrimaryBytes != 0) {
    err = EINVAL;
  }
  if (err != 0) return err;
  Inode* n = NewInode(ContainerOf(d->fid.cid), type);
  n->mode = type == FTDirectory ? 0755 : (type == FTSymlink ? 0777 : 0644);
  ApplyCreateAttrs(*d, q.sattr(), q.creds(), n);
  n->target = symname;
  n->volname = volname;
  if (type == FTVolLink) {
    n->linkType = q.sattr().vollinkattr().type();
    n->hidden = q.sattr().vollinkattr().hidden();
  }
  if (type == FTKvstore && q.sattr().has_keytype() && q.sattr().keytype() != InvalidKey) {
    n->keyType = q.sattr().keytype();
  }
  Enter(d, q.name(), n);
  *out = n;
  return 0;
}

template <typename Resp>
void FsService::FillMade(int status, Inode* n, Resp* m) {
  m->set_status(status);
  // n is also set after EEXIST, so the reply then describes the object that was there before.
  if (n != nullptr) {
    n->fid.To(m->mutable_child());
    FillAttr(*n, m->mutable_postchildattr());
  }
}

uint64_t FsService::ContainerBlocks(uint32_t cid) {
  uint64_t blocks = 0;
  if (Container* c = ContainerOf(cid)) {
    // Each inode counts for one block besides its data: a file with 3 stored blocks and an empty
    // directory make 5. A file's blocks count where its first inode lives, not in the containers
    // of its chunks.
    for (const auto& [i, x] : c->inodes) blocks += x.blocks.size() + 1;
  }
  return blocks;
}

template <typename Req>
int FsService::RemoveNamed(uint16_t proc, const Req& q) {
  int err = 0;
  Inode* d = FindDir(q.parent(), &err);
  if (d == nullptr) return err;
  auto it = d->entries.find(q.name());
  if (it == d->entries.end()) return ENOENT;
  if (ContainerOf(d->fid.cid)->readOnly) return EROFS;
  if (!Allowed(*d, q.creds(), 2)) return EACCES;
  const Fid target = it->second.fid;
  const bool volumeRoot = target.cinum == kRootCinum && target.uniq == kRootUniq;
  // May be null, when the entry leads to something not held here. Then, as for an object in
  // another container, only the entry goes.
  Inode* n = Find(target, &err);
  // An unmount applies to entries that lead to a volume's root, and takes away the entry alone:
  // the volume and its inodes stay.
  if (proc == VolUnmountProc) {
    if (!volumeRoot) return EINVAL;
  } else if (volumeRoot) {
    return EBUSY;  // a mount point goes with an unmount
  } else if (n != nullptr && target.cid == d->fid.cid) {
    if (proc == UnlinkProc && n->type == FTDirectory) return EISDIR;
    if (proc == RmdirProc && n->type != FTDirectory) return ENOTDIR;
    if (proc == RmdirProc && !n->entries.empty()) return ENOTEMPTY;
    if (proc == VolLinkRemoveProc && n->type != FTVolLink) return EINVAL;
    RemoveInode(target);
  }
  d->entries.erase(q.name());
  d->mtime = d->ctime = Time::Now();
  return 0;
}

template <typename Req, typename Resp>
void FsService::OnRemove(uint16_t proc) {
  OnLocked<Req, Resp>(proc,
                      [this, proc](const Req& q, Resp* m) { m->set_status(RemoveNamed(proc, q)); });
}

void FsService::AddHandlers() {
  // Reads and writes keep handlers of their own: they carry file data (read
  // ahead by the receive step, or answered as stored pieces) and take the
  // model lock only to map fids to blocks.
  handlers_.Add(FileReadProc, [this](const std::string& req, RpcBinding*, RpcCallContext* c) {
    return Read(FileReadProc, req, c);
  });
  handlers_.Add(FileReadMCProc, [this](const std::string& req, RpcBinding*, RpcCallContext* c) {
    return Read(FileReadMCProc, req, c);
  });
  for (uint16_t proc : {FileWriteProc, FileWriteMCProc}) {
    handlers_.Add(proc, [this](const std::string& req, RpcBinding* b, RpcCallContext* c) {
      return Write(req, b, c);
    });
  }
  handlers_.On<FsNullProcRequest, FsNullProcResponse>(FsNullProc, [](const auto& q, auto* m) {
    m->set_status(0);
    m->set_number(q.number());
    timeval tv{};
    gettimeofday(&tv, nullptr);
    m->set_tvsec(static_cast<uint32_t>(tv.tv_sec));
    m->set_tvusec(static_cast<uint32_t>(tv.tv_usec));
  });
  OnModel<PathWalkPlusRequest, PathWalkPlusResponse>(
      PathWalkPlusProc, [this](const auto& q, auto* m) { return Walk(q, m); });
  // A snapshot that exists already answers EEXIST with its record.
  OnModel<SnapVolumeV2Request, SnapVolumeResponse>(
      SnapVolumeV2Proc, [this](const auto& q, auto* m) { return Snap(q, m); });
  AddNodeHandlers();
  AddNameHandlers();
  AddStoreHandlers();
}

void FsService::AddNodeHandlers() {
  OnNode<GetattrRequest, GetattrResponse>(GetattrProc, &GetattrRequest::node,
                                          [this](const auto&, Inode* n, auto* m) {
                                            FillAttr(*n, m->mutable_attr());
                                            return 0;
                                          });
  for (uint16_t proc : {SetattrProc, SetattrSUProc}) {
    OnNode<SetattrRequest, SetattrResponse>(
        proc, &SetattrRequest::node, [this](const auto& q, Inode* n, auto* m) {
          // All the checks come before the first change, so a refused call leaves the inode as it
          // was.
          if (ContainerOf(n->fid.cid)->readOnly) return EROFS;
          const SetattrMsg& s = q.sattr();
          const Who w(q.creds());
          const bool owner = w.uid == 0 || w.uid == n->uid;
          if ((s.has_mode() || s.has_uid() || s.has_gid()) && !owner) return EPERM;
          // An owner may send the uid the file already has, but only uid 0 may give the file to
          // someone else.
          if (s.has_uid() && s.uid() != n->uid && w.uid != 0) return EPERM;
          if ((s.has_size64() || s.has_atime() || s.has_mtime() || s.has_chunksize() ||
               s.has_cancompress() || s.has_compressortype() || s.has_wiresecurityenabled()) &&
              !owner && !Allowed(*n, q.creds(), 2)) {
            return EACCES;
          }
          if (s.has_size64() && n->type != FTRegular) return EINVAL;
          if (s.has_chunksize() && s.chunksize() % kPrimaryBytes != 0) return EINVAL;
          const Time now = Time::Now();
          if (s.has_mode()) {
            char m[16];
            std::snprintf(m, sizeof(m), " %o", s.mode());
            // Logged as sent, before the mask, so bits beyond 07777 show up in the log though the
            // inode does not keep them.
            setattrModes_ += m;
            n->mode = s.mode() & 07777;
          }
          if (s.has_uid()) n->uid = s.uid();
          if (s.has_gid()) n->gid = s.gid();
          if (s.has_atime()) n->atime = Time::From(s.atime());
          // Applied after the time that was sent, so the server's time wins when a call asks for
          // both.
          if (s.setserveratime()) n->atime = now;
          if (s.has_mtime()) n->mtime = Time::From(s.mtime());
          if (s.setservermtime()) n->mtime = now;
          if (s.has_chunksize()) n->chunkSize = s.chunksize();
          if (s.has_cancompress()) n->canCompress = s.cancompress();
          if (s.has_compressortype()) n->compressorType = s.compressortype();
          if (s.has_wiresecurityenabled()) n->wireSecure = s.wiresecurityenabled();
          if (s.has_size64()) {
            // By now a chunk size sent in the same call is in force, and it decides which chunks
            // go. The modification time then becomes the current one, even if the call carried
            // another.
            Truncate(n, s.size64());
            n->mtime = now;
          }
          n->ctime = now;
          FillAttr(*n, m->mutable_attr());
          return 0;
        });
  }
  OnNode<GetFidMapRequest, GetFidMapResponse>(
      GetFidMapProc, &GetFidMapRequest::primaryfid, [](const auto& q, Inode* n, auto* m) {
        if (n->type != FTRegular || n->isChunk) return EINVAL;
        uint32_t count = std::min(q.nchunks(), kMaxFidMapChunks);
        for (uint32_t i = 0; i < count; i++) {
          auto it = n->chunks.find(q.chunkindex() + i);
          // A chunk without a fid is answered with a default Fid, to keep the positions: answer i
          // belongs to chunk chunkindex + i.
          Fid f = it == n->chunks.end() ? Fid{} : it->second;
          f.To(m->add_fid());
        }
        // For a file of 600 MiB in chunks of 256 MiB, chunks 0 and 1 reach 512 MiB and are not the
        // end, while chunks 0 to 2 reach 768 MiB and are. The 1 keeps a request for no chunks at
        // the start of an empty file from counting as the end.
        m->set_eof(n->chunkSize == 0 ||
                   (q.chunkindex() + count) * n->chunkSize >= std::max<uint64_t>(n->size, 1));
        return 0;
      });
  OnNode<AllocateFidRequest, AllocateFidResponse>(
      AllocateFidProc, &AllocateFidRequest::primaryfid, [this](const auto& q, Inode* n, auto* m) {
        if (n->type != FTRegular || n->isChunk || n->chunkSize == 0) return EINVAL;
        if (ContainerOf(n->fid.cid)->readOnly) return EROFS;
        if (!Allowed(*n, q.creds(), 2)) return EACCES;
        Fid cf;
        // Asking again for the same chunk returns the fid it already has, so a repeated call makes
        // nothing new.
        auto it = n->chunks.find(q.chunkindex());
        if (it != n->chunks.end()) {
          cf = it->second;
        } else if (lie_ == "chunkfid" && !n->chunks.empty()) {
          cf = n->chunks.begin()->second;  // another chunk's fid; none is made
        } else {
          // The new inode gives the chunk a fid and no storage. Its owner, group and mode are
          // copies; Read and Write check permission on the primary.
          Inode* c = NewInode(ContainerOf(DataCid(*n, q.chunkindex())), FTRegular);
          c->isChunk = true;
          c->primary = n->fid;
          c->chunkIndex = q.chunkindex();
          c->uid = n->uid;
          c->gid = n->gid;
          c->mode = n->mode;
          c->parent = n->fid;
          cf = c->fid;
          n->chunks[q.chunkindex()] = cf;
        }
        cf.To(m->mutable_fid());
        auto* ci = m->mutable_cinfo();
        ci->set_containerid(static_cast<int32_t>(cf.cid));
        ci->set_volumeid(VolIdOf(cf.cid));
        // This server is named both as the master and as the one replica, in line with the single
        // replica that FillAttr reports.
        layout_.FillServer(index_, ci->mutable_mserver());
        layout_.FillServer(index_, ci->add_aservers());
        return 0;
      });
  OnNode<ReadlinkRequest, ReadlinkResponse>(ReadlinkProc, &ReadlinkRequest::node,
                                            [this](const auto& q, Inode* n, auto* m) {
                                              if (n->type != FTSymlink) return EINVAL;
                                              m->set_symname(n->target);
                                              if (q.needrespattrs())
                                                FillAttr(*n, m->mutable_attr());
                                              return 0;
                                            });
  OnNode<GetPathForFidRequest, GetPathForFidResponse>(
      GetPathForFidProc, &GetPathForFidRequest::node, [this](const auto&, Inode* n, auto* m) {
        // Neither kind has a directory entry that could name it.
        if (n->isChunk || n->dangling) return EINVAL;
        m->set_pathname(PathOf(*n));
        m->set_volid(static_cast<uint32_t>(VolIdOf(n->fid.cid)));
        if (Layout::SnapOf(n->fid.cid) != 0) {
          m->set_issnap(true);
          m->set_snapid(Layout::SnapOf(n->fid.cid));
        }
        return 0;
      });
  OnModel<CreateDanglingWithTimeoutRequest, CreateDanglingWithTimeoutResponse>(
      CreateDanglingWithTimeoutProc, [this](const auto& q, auto* m) {
        Container* c = ContainerOf(q.cid());
        if (c == nullptr) return layout_.VolumeOfCid(q.cid()) != nullptr ? 19 : ENOENT;
        if (c->readOnly) return EROFS;
        if (q.ftype() != FTRegular) return EINVAL;
        // Stands in for the parent when none is sent or the one sent is not found here, so that
        // ApplyCreateAttrs has something to inherit from.
        Inode base;
        base.chunkSize = kDefaultChunkSize;
        if (q.has_parent()) {
          int err = 0;
          Inode* p = Find(Fid::From(q.parent()), &err);
          if (p != nullptr) base = *p;
        }
        Inode* n = NewInode(c, FTRegular);
        ApplyCreateAttrs(base, q.sattr(), q.creds(), n);
        n->dangling = true;
        n->subtype = q.fsubtype();
        n->deleteAfterSecs = q.deleteaftersecs();
        // Without a parent the file becomes its own, which is the mark that ends a climb.
        n->parent = q.has_parent() ? Fid::From(q.parent()) : n->fid;
        n->fid.To(m->mutable_child());
        if (q.needrespattrs()) FillAttr(*n, m->mutable_postchildattr());
        return 0;
      });
  OnModel<GetRootRequest, GetRootResponse>(GetRootProc, [this](const auto& q, auto* m) {
    if (ContainerOf(q.cid()) == nullptr) {
      return layout_.VolumeOfCid(q.cid()) != nullptr ? 19 : ENOENT;
    }
    if (!Layout::IsNameContainer(q.cid())) return EINVAL;
    Fid{q.cid(), kRootCinum, kRootUniq}.To(m->mutable_fid());
    return 0;
  });
  OnModel<ContainerStatRequest, ContainerStatResponse>(
      ContainerStatProc, [this](const auto& q, auto* m) {
        if (ContainerOf(q.cid()) == nullptr) {
          return layout_.VolumeOfCid(q.cid()) != nullptr ? 19 : ENOENT;
        }
        m->set_nblocks(ContainerBlocks(q.cid()));
        return 0;
      });
  // Advice has no effect here, but the fid is still looked up, so a stale one gets its error.
  OnNode<AdviseFileRequest, AdviseFileResponse>(AdviseFileProc, &AdviseFileRequest::fid,
                                                [](const auto&, Inode*, auto*) { return 0; });
}

void FsService::AddNameHandlers() {
  OnModel<ReaddirRequest, ReaddirResponse>(ReaddirProc, [this](const auto& q, auto* m) {
    int err = 0;
    Inode* d = FindDir(q.parent(), &err);
    if (d == nullptr) return err;
    if (!Allowed(*d, q.creds(), 4)) return EACCES;
    std::vector<std::pair<uint64_t, std::pair<std::string, Fid>>> all;
    all.push_back({1, {".", d->fid}});
    all.push_back({2, {"..", d->parent}});
    for (const auto& [name, e] : d->entries) all.push_back({e.cookie, {name, e.fid}});
    // Sorts by cookie, not by name. A client goes on after the last cookie it has, so names added
    // or removed between two calls do not shift the others.
    std::sort(all.begin(), all.end());
    uint32_t limit = q.dircount() > 0 ? q.dircount() : UINT32_MAX;
    if (readdirMax_ > 0) limit = std::min(limit, static_cast<uint32_t>(readdirMax_));
    size_t bytes = 0;
    bool eod = true;
    for (const auto& [cookie, ne] : all) {
      if (cookie <= q.cookie()) continue;
      Inode* child = Find(ne.second, &err);
      // Skipped before the limits are checked, so hidden entries at the end do not make a complete
      // listing look unfinished.
      if (child != nullptr && child->hidden && !q.showhidden()) continue;
      // An entry is reckoned as its name plus 64 bytes. With a bytecount of 200 and names of 10
      // bytes two fit, as a third would make 222. The first entry goes out whatever its size, so a
      // small bytecount still makes progress.
      if (static_cast<uint32_t>(m->ent_size()) >= limit ||
          (q.bytecount() > 0 && bytes + ne.first.size() + 64 > q.bytecount() &&
           m->ent_size() > 0)) {
        eod = false;
        break;
      }
      auto* e = m->add_ent();
      ne.second.To(e->mutable_node());
      e->set_name(ne.first);
      e->set_cookie(cookie);
      // Goes by the fid, as the child may be the root of a volume that another server holds.
      if (q.needrespattrschild()) FillAttr(ne.second, e->mutable_attr());
      bytes += ne.first.size() + 64;
    }
    m->set_eod(eod);
    if (q.needrespattrsparent()) FillAttr(*d, m->mutable_parentattr());
    return 0;
  });

  // The creations under a name answer the status and, where the message has
  // them, the object made (or the existing one) with its attributes and the
  // size of the parent's container; a failed one carries the size too.
  OnLocked<CreateRequest, CreateResponse>(CreateProc, [this](const auto& q, auto* m) {
    Inode* n = nullptr;
    const int status = MakeNamed(q, FTRegular, "", "", &n);
    FillMade(status, n, m);
    if (q.needcontainersize()) m->set_containernumblocks(ContainerBlocks(q.parent().cid()));
  });
  for (uint16_t proc : {MkdirProc, MkdirSUProc}) {
    OnLocked<MkdirRequest, MkdirResponse>(proc, [this](const auto& q, auto* m) {
      Inode* n = nullptr;
      const int status = MakeNamed(q, FTDirectory, "", "", &n);
      FillMade(status, n, m);
      if (q.needcontainersize()) m->set_containernumblocks(ContainerBlocks(q.parent().cid()));
    });
  }
  OnLocked<SymlinkRequest, SymlinkResponse>(SymlinkProc, [this](const auto& q, auto* m) {
    Inode* n = nullptr;
    const int status = MakeNamed(q, FTSymlink, q.symname(), "", &n);
    FillMade(status, n, m);
  });
  OnLocked<CreateKvstoreRequest, CreateKvstoreResponse>(
      CreateKvstoreProc, [this](const auto& q, auto* m) {
        Inode* n = nullptr;
        m->set_status(MakeNamed(q, FTKvstore, "", "", &n));
        if (n != nullptr) n->fid.To(m->mutable_child());
      });
  OnLocked<VolLinkAddRequest, VolLinkAddResponse>(VolLinkAddProc, [this](const auto& q, auto* m) {
    if (q.volname().empty()) {
      m->set_status(EINVAL);
      return;
    }
    Inode* n = nullptr;
    m->set_status(MakeNamed(q, FTVolLink, "", q.volname(), &n));
  });

  OnRemove<UnlinkRequest, UnlinkResponse>(UnlinkProc);
  OnRemove<RmdirRequest, RmdirResponse>(RmdirProc);
  OnRemove<VolUnmountRequest, VolUnmountResponse>(VolUnmountProc);
  OnRemove<VolLinkRemoveRequest, VolLinkRemoveResponse>(VolLinkRemoveProc);

  OnModel<RenameRequest, RenameResponse>(RenameProc, [this](const auto& q, auto* m) {
    int err = 0;
    Inode* sd = FindDir(q.srcparent(), &err);
    if (sd == nullptr) return err;
    Inode* dd = FindDir(q.dstparent(), &err);
    // The source directory is held here, so a destination held elsewhere means a move between
    // servers.
    if (dd == nullptr) return err == 19 ? EXDEV : err;
    auto it = sd->entries.find(q.srcname());
    if (it == sd->entries.end()) return ENOENT;
    if (!ValidName(q.dstname())) return EINVAL;
    if (ContainerOf(sd->fid.cid)->readOnly || ContainerOf(dd->fid.cid)->readOnly) return EROFS;
    if (!Allowed(*sd, q.creds(), 2) || !Allowed(*dd, q.creds(), 2)) return EACCES;
    const Fid moved = it->second.fid;
    Inode* n = Find(moved, &err);
    // The entry leads to something that is not found here, such as the root of a volume on another
    // server.
    if (n == nullptr) return EXDEV;
    // A directory cannot move below itself.
    for (Inode* a = dd; a != nullptr && n->type == FTDirectory;) {
      // Climbs from the destination towards the root. Moving /a into /a/b meets /a on the way and
      // is refused; otherwise the two would form a ring cut off from the root.
      if (a->fid == moved) return EINVAL;
      if (a->fid == a->parent) break;
      a = Find(a->parent, &err);
    }
    auto dt = dd->entries.find(q.dstname());
    // When the destination already leads to the object being moved, this block is skipped, as it
    // would delete that very object.
    if (dt != dd->entries.end() && !(dt->second.fid == moved)) {
      Inode* old = Find(dt->second.fid, &err);
      if (old == nullptr) return EBUSY;
      if (old->type == FTDirectory && n->type != FTDirectory) return EISDIR;
      if (old->type != FTDirectory && n->type == FTDirectory) return ENOTDIR;
      if (!old->entries.empty()) return ENOTEMPTY;
      // RemoveInode reads the fid out of this entry by reference, so the entry may only be erased
      // afterwards.
      RemoveInode(dt->second.fid);
      dd->entries.erase(dt);
    }
    // The old name goes first: when both names are the same in one directory, the opposite order
    // would erase the entry just made.
    sd->entries.erase(q.srcname());
    Enter(dd, q.dstname(), n);
    sd->mtime = sd->ctime = Time::Now();
    FillAttr(*sd, m->mutable_postsrcparentattr());
    FillAttr(*dd, m->mutable_postdstparentattr());
    return 0;
  });
  OnModel<VolMountRequest, VolMountResponse>(VolMountProc, [this](const auto& q, auto* m) {
    int err = 0;
    Inode* d = FindDir(q.parent(), &err);
    if (d == nullptr) return err;
    const Volume* v = layout_.VolumeByName(q.volname());
    if (v == nullptr) return ENOENT;
    err = CheckNewName(d, q.name(), q.creds());
    if (err != 0) return err;
    // Built from the layout, since another server may hold the volume. Nothing changes in the
    // volume itself; the directory gets an entry, and the attributes in the reply are made up if
    // the root is not here.
    const Fid root{v->rootCid, kRootCinum, kRootUniq};
    d->entries[q.name()] = {root, d->nextCookie++};
    d->mtime = d->ctime = Time::Now();
    root.To(m->mutable_child());
    FillAttr(root, m->mutable_postchildattr());
    return 0;
  });
  OnModel<DirConnectRequest, DirConnectResponse>(DirConnectProc, [this](const auto& q, auto*) {
    int err = 0;
    Inode* d = FindDir(q.parent(), &err);
    if (d == nullptr) return err;
    err = CheckNewName(d, q.name(), q.creds());
    if (err != 0) return err;
    Inode* n = Find(Fid::From(q.child()), &err);
    if (n == nullptr) return err;
    n->dangling = false;
    Enter(d, q.name(), n);
    return 0;
  });
}

void FsService::AddStoreHandlers() {
  OnNode<KvstoreLookupRequest, KvstoreLookupResponse>(
      KvstoreLookupProc, &KvstoreLookupRequest::fid, [this](const auto& q, Inode* n, auto* m) {
        std::string k;
        // A key of another type than the store's is refused, as its bytes would mean something
        // else in this store.
        if (n->type != FTKvstore || !EncodeKey(n->keyType, q.key(), &k)) return EINVAL;
        if (!Allowed(*n, q.creds(), 4)) return EACCES;
        auto it = n->kv.find(k);
        if (it == n->kv.end()) return ENOENT;
        m->set_value(it->second);
        if (q.needrespattrs()) FillAttr(*n, m->mutable_postattr());
        return 0;
      });
  // A scan that carries pairs answers the status the kvstatus command set,
  // with its pairs.
  OnNode<KvstoreScanRequest, KvstoreScanResponse>(
      KvstoreScanProc, &KvstoreScanRequest::fid, [this](const auto& q, Inode* n, auto* m) {
        if (n->type != FTKvstore) return EINVAL;
        std::string start, end;
        if ((q.has_startkey() && !EncodeKey(n->keyType, q.startkey(), &start)) ||
            (q.has_endkey() && !EncodeKey(n->keyType, q.endkey(), &end))) {
          return EINVAL;
        }
        if (!Allowed(*n, q.creds(), 4)) return EACCES;
        // The encodings sort like the keys, so a range is one run of the map. Without a start key
        // the run begins at the first pair. The end key itself is left out.
        auto it = n->kv.lower_bound(start);
        for (; it != n->kv.end() && (!q.has_endkey() || it->first < end); ++it) {
          if (m->kvmsg_size() >= kvBatch_) break;
          auto* kv = m->add_kvmsg();
          DecodeKey(n->keyType, it->first, kv->mutable_key());
          if (!q.keysonly()) kv->set_value(it->second);
        }
        const bool more = it != n->kv.end() && (!q.has_endkey() || it->first < end);
        m->set_hasmore(more);
        if (more && kvCookie_ == "stuck") {
          *m->mutable_cookie() = q.startkey();
        } else if (more && kvCookie_ != "none") {
          // The cookie is the first key not sent, and as a start key is included in a scan, the
          // next one can begin there. With kvbatch 2 and keys 1, 2 and 3, the first answer holds 1
          // and 2 and the cookie 3.
          DecodeKey(n->keyType, it->first, m->mutable_cookie());
        }
        if (m->kvmsg_size() > 0) m->set_status(kvStatus_);
        return 0;
      });
}

int FsService::Walk(const PathWalkPlusRequest& q, PathWalkPlusResponse* resp) {
  // Only a missing start is returned as an error. Later failures go into the message while the
  // method returns 0, or OnModel would clear the results gathered so far.
  int err = 0;
  Inode* cur = Find(Fid::From(q.parent()), &err);
  if (cur == nullptr) return err;
  std::vector<std::string> comps(q.pathcomponents().begin(), q.pathcomponents().end());
  if (comps.empty()) comps.push_back(".");
  resp->set_pstatus(WalkDone);
  for (const std::string& c : comps) {
    if (cur->type != FTDirectory) {
      resp->set_status(ENOTDIR);
      resp->set_pstatus(WalkAbortedOnError);
      break;
    }
    // Naming an entry of a directory (its parent too) takes search permission
    // on it; "." stands for the directory itself and takes none.
    if (c != "." && !Allowed(*cur, q.creds(), 1)) {
      resp->set_status(EACCES);
      resp->set_pstatus(WalkAbortedOnError);
      break;
    }
    Fid next;
    if (c == ".") {
      next = cur->fid;
    } else if (c == "..") {
      next = cur->parent;
    } else {
      auto it = cur->entries.find(c);
      if (it == cur->entries.end()) {
        resp->set_status(ENOENT);
        resp->set_pstatus(WalkAbortedOnError);
        break;
      }
      next = it->second.fid;
    }
    // The result is added before the object is looked up, because a component that leads into
    // another container is reported even if it is not held here.
    auto* pr = resp->add_presult();
    next.To(pr->mutable_node());
    FillAttr(next, pr->mutable_attr());
    // Stops wherever the container changes, also when this server holds the next one; the client
    // goes on from the last fid.
    if (Layout::BaseCid(next.cid) != Layout::BaseCid(cur->fid.cid) ||
        Layout::SnapOf(next.cid) != Layout::SnapOf(cur->fid.cid)) {
      resp->set_pstatus(WalkAbortedAtContainer);
      break;
    }
    Inode* n = Find(next, &err);
    if (n == nullptr) {
      // The object should be in this container but is not found, so the result just added is taken
      // back.
      resp->mutable_presult()->RemoveLast();
      resp->set_status(err);
      resp->set_pstatus(WalkAbortedOnError);
      break;
    }
    // The target is not followed here: the results end with the link itself, and the client
    // resolves it.
    if (n->type == FTSymlink) {
      resp->set_pstatus(WalkAbortedAtSymlink);
      break;
    }
    if (n->type == FTVolLink) {
      resp->set_pstatus(WalkAbortedAtVolLink);
      break;
    }
    cur = n;
  }
  if (lie_ == "walkerrparent" && resp->pstatus() == WalkAbortedOnError &&
      resp->presult_size() > 0) {
    auto* last = resp->mutable_presult(resp->presult_size() - 1);
    Fid::From(q.parent()).To(last->mutable_node());
    last->clear_attr();
    FillAttr(Fid::From(q.parent()), last->mutable_attr());
  }
  if (lie_ == "walkparent" && resp->pstatus() == WalkDone &&
      comps != std::vector<std::string>{"."}) {
    auto* last = resp->mutable_presult(resp->presult_size() - 1);
    Fid::From(q.parent()).To(last->mutable_node());
    last->clear_attr();
    FillAttr(Fid::From(q.parent()), last->mutable_attr());
  }
  return 0;
}

int FsService::Snap(const SnapVolumeV2Request& q, SnapVolumeResponse* resp) {
  // Done first, so the name of a removed snapshot can be used again by this very call.
  ForgetRemovedSnapshots();
  const Volume* v = layout_.VolumeOfCid(q.rwrootcid());
  if (v == nullptr || v->rootCid != q.rwrootcid() || static_cast<uint32_t>(v->volId) != q.volid() ||
      q.snapname().empty()) {
    return EINVAL;
  }
  if (ContainerOf(v->rootCid) == nullptr) return 19;
  int err = 0;
  Inode* root = Find({v->rootCid, kRootCinum, kRootUniq}, &err);
  if (root == nullptr || !Allowed(*root, q.creds(), 2)) {
    return EACCES;
  }
  auto info = [&](const Snapshot& s) {
    auto* si = resp->mutable_snapshotinfo();
    si->set_snapshotid(s.id);
    si->set_snapshotname(q.snapname());
    si->set_rwvolumeid(v->volId);
    si->set_rwvolumename(v->name);
    // A snapshot's containers have the cids of the volume's with the snapshot id in the bits from
    // kSnapShift up.
    si->set_rootcontainerid(static_cast<int32_t>(v->rootCid | s.id << kSnapShift));
    si->set_createtime(s.createTime);
    si->set_verifier(s.verifier);
    si->set_snapshotinprogress(s.inProgress);
    si->set_ismirrorsnapshot(q.ismirrorsnapshot());
  };
  auto key = std::make_pair(v->volId, q.snapname());
  auto it = snapshots_.find(key);
  if (it != snapshots_.end()) {
    // Set in the message while 0 is returned, so that OnModel keeps the record.
    resp->set_status(EEXIST);
    info(it->second);
    return 0;
  }
  // The first limit ends this server's block of ids: index 0 gives out 1 to 255. The second keeps
  // the shifted id below 2^31, as container ids are sent as int32_t.
  if (nextSnapId_ >= 256 * (index_ + 1) || nextSnapId_ >= (1 << (31 - kSnapShift))) {
    return ENOSPC;
  }
  Snapshot s;
  s.id = nextSnapId_++;
  s.verifier = q.verifier();
  s.createTime = static_cast<int64_t>(Time::Now().sec) * 1000;
  const uint32_t tag = static_cast<uint32_t>(s.id) << kSnapShift;
  auto remap = [&](Fid f) {
    // Only untagged fids of this volume get the tag. The entry of a volume mounted in it goes on
    // leading to the live volume.
    if (layout_.VolumeOfCid(f.cid) == v && Layout::SnapOf(f.cid) == 0) f.cid |= tag;
    return f;
  };
  for (uint32_t j = 0; j <= kDataContainers; j++) {
    // Copies the inodes but shares their blocks by reference. Later writes put other blocks into
    // the live map, so the copy keeps the old contents.
    Container copy = containers_[v->rootCid + j];
    copy.cid |= tag;
    copy.readOnly = true;
    for (auto& [cinum, n] : copy.inodes) {
      n.fid = remap(n.fid);
      n.parent = remap(n.parent);
      n.primary = remap(n.primary);
      for (auto& [name, e] : n.entries) e.fid = remap(e.fid);
      for (auto& [i, f] : n.chunks) f = remap(f);
      bytes_ += n.blocks.size() * kBlock;
    }
    containers_[copy.cid] = std::move(copy);
  }
  snapshots_[key] = s;
  info(s);
  return 0;
}

Reply FsService::Read(uint16_t proc, const std::string& req, RpcCallContext* ctx) {
  Reply r;
  auto q = Parse<ReadFileRequest>(req);
  if (!q) return r;
  // One piece per 8 KiB block of fid offsets that the range touches: the
  // stored block (or the block of zeros) and the part of it read.
  struct Piece {
    BlockRef blk;
    uint32_t at, len;
  };
  std::vector<Piece> pieces;
  auto resp = std::make_unique<ReadFileResponse>();
  bool local, seal, compress, corrupt = false;
  uint32_t compressorType = 0;
  uint64_t count = 0;
  Fid dataFid;
  {
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    Inode* n = nullptr;
    const bool byName = q->has_dirfid() && q->has_filepath();
    if (byName) {
      Inode* d = FindDir(q->dirfid(), &err);
      if (d != nullptr) {
        auto it = d->entries.find(q->filepath());
        if (it == d->entries.end()) {
          err = ENOENT;
        } else {
          n = Find(it->second.fid, &err);
        }
      }
    } else {
      n = Find(Fid::From(q->fid()), &err);
    }
    if (n == nullptr) return Status<ReadFileResponse>(err);
    uint64_t fileOff = 0, fidEnd = 0;
    // A client without the file open knows nothing of its chunks: it names
    // the file and reads at file offsets.
    const bool wholeFile = byName || (q->needrespattrs() && !n->isChunk);
    Inode* p = DataInode(n, q->offset(), &fileOff, &fidEnd, &err, wholeFile);
    if (p == nullptr) return Status<ReadFileResponse>(err);
    if (!Allowed(*p, q->creds(), 4)) return Status<ReadFileResponse>(EACCES);
    if (q->count() > (16u << 20)) return Status<ReadFileResponse>(EINVAL);
    // The range ends at the first of three limits. For a file of 100000 bytes read through its own
    // fid at 61440 for 8192 bytes, the fid's end at 65536 decides and 4096 bytes are left.
    uint64_t end = std::min({fileOff + q->count(), p->size, fidEnd});
    count = end > fileOff ? end - fileOff : 0;
    local = !q->isremote() && q->has_shmsegid();
    seal = !local && p->wireSecure && ctx->isSecure;
    uint32_t maxType = proc == FileReadMCProc ? q->maxcompressortype() : 1;
    // A sealed reply is compressed only if sealcompress allows it too. The plain read call has no
    // field for the client's limit, so type 1 is the highest it can get.
    compress = readCompress_ && (!seal || sealCompress_) && p->canCompress &&
               p->compressorType >= 1 && p->compressorType <= 3 && p->compressorType <= maxType;
    // On the RPC thread only what needs no segment and no coding of blocks
    // (sealing is one pass over the bytes and cannot block).
    if (t_onRpcThread && (local || (seal && count > 0 && !SealHere()))) {
      Reply d;
      d.defer = true;
      return d;
    }
    compressorType = p->compressorType;
    if (local) {
      // Counted by the blocks touched, not by length: 1000 bytes from offset 8000 touch 2 blocks
      // and need 2 indexes.
      uint64_t blocksNeeded =
          count == 0 ? 0 : (q->offset() + count - 1) / kBlock - q->offset() / kBlock + 1;
      if (static_cast<uint64_t>(q->shmindex_size()) < blocksNeeded) {
        return Status<ReadFileResponse>(EINVAL);
      }
    }
    // One walk of the block map from the first block the range touches.
    auto it = p->blocks.lower_bound(fileOff / kBlock);
    pieces.reserve(count / kBlock + 2);
    for (uint64_t pos = 0; pos < count;) {
      // Taken from the fid offset while the index below comes from the file offset. The two agree
      // within a block, because chunk sizes are multiples of 64 KiB and so of the block size.
      const uint64_t inBlock = (q->offset() + pos) % kBlock;
      const uint64_t len = std::min<uint64_t>(kBlock - inBlock, count - pos);
      const uint64_t index = (fileOff + pos) / kBlock;
      while (it != p->blocks.end() && it->first < index) ++it;
      const bool stored = it != p->blocks.end() && it->first == index;
      // The reference held here keeps the block alive once the lock is released, even if the file
      // is cut or rewritten meanwhile.
      pieces.push_back({stored ? it->second : Block::Zeros(), static_cast<uint32_t>(inBlock),
                        static_cast<uint32_t>(len)});
      pos += len;
    }
    if (t_onRpcThread && compress) {
      for (const Piece& pc : pieces) {
        // On the RPC thread only a compressed form that exists already will do; making one would
        // hold up the other calls.
        if (pc.len == kBlock && !pc.blk->HasCompressed(compressorType)) {
          Reply d;
          d.defer = true;
          return d;
        }
      }
    }
    if (count > 0 && corruptReads_ > 0) {
      // Counted after the last point that can defer, so a read that runs twice uses up one and not
      // two.
      corruptReads_--;
      corrupt = true;
    }
    resp->set_status(0);
    resp->set_count(static_cast<uint32_t>(count));
    resp->set_eof(fileOff + count >= p->size);
    resp->set_isremote(!local);
    if (q->needrespattrs()) {
      FillAttr(*p, resp->mutable_attr());
      p->fid.To(resp->mutable_child());
    }
    dataFid = p->fid;
    // A read that can fail below sets the access time once it has not.
    if (!local && !seal) p->atime = Time::Now();
  }
  // Checksums, coding and copies without the lock: stored blocks never change.
  std::unique_ptr<Segment> seg;
  if (local) seg = std::make_unique<Segment>(q->shmsegid());
  uint64_t sealPlain = 0;     // bytes to seal, in r.pieces
  uint64_t fo = q->offset();  // fid offset
  for (size_t i = 0; i < pieces.size(); i++) {
    const Piece& pc = pieces[i];
    auto* bi = resp->add_blockinfo();
    const char* out = pc.blk->bytes().data() + pc.at;
    size_t outLen = pc.len;
    const std::string* packed = nullptr;
    uint32_t packedCrc = 0;
    // Only whole blocks are sent compressed, and not into a segment. When Compressed gives null
    // the plain bytes go out instead.
    if (compress && !local && pc.len == kBlock &&
        (packed = pc.blk->Compressed(compressorType, &packedCrc)) != nullptr) {
      bi->set_iscompressed(true);
      bi->set_compressortype(compressorType);
      out = packed->data();
      outLen = packed->size();
      bi->set_crc(packedCrc);
    } else if (pc.len == kBlock) {
      bi->set_crc(pc.blk->crc());  // a whole block starts in lane 0
    } else {
      // The checksum depends on where the bytes lie within four lanes: a part that starts at fid
      // offset 8190 starts in lane 2.
      bi->set_crc(XorChecksum(out, outLen, static_cast<unsigned>(fo % 4)));
    }
    bi->set_length(static_cast<uint32_t>(outLen));
    // The XOR with a nonzero value makes the checksum differ, while the data go out unharmed.
    if (i == 0 && corrupt) bi->set_crc(bi->crc() ^ 0x5A5A5A5A);
    if (local) {
      uint64_t page = static_cast<uint32_t>(q->shmindex(static_cast<int>(i)));
      // An index names a page of kBlock bytes: page 3 with a start of 100 gives segment offset
      // 24676. Pieces after the first begin at the start of a block, so they need no addition.
      char* dst = seg->At(page * kBlock + (i == 0 ? pc.at : 0), pc.len);
      if (dst == nullptr) return Status<ReadFileResponse>(EINVAL);
      std::memcpy(dst, out, pc.len);
    } else {
      // Points straight into the stored block, so the block has to live until the reply is sent;
      // r.keep holds it.
      r.pieces.push_back({const_cast<char*>(out), outLen});
      if (seal) sealPlain += outLen;
    }
    fo += pc.len;
  }
  if (seal) {
    // The envelope of the stored bytes, made straight from them.
    std::vector<iovec> plain = std::move(r.pieces);
    // The contents of a vector that was moved from are not specified, so it is cleared before new
    // pieces go in.
    r.pieces.clear();
    if (sealPlain > 0) {
      const size_t n = sealPlain + kEnvelopeBytes;
      std::shared_ptr<char[]> sealed(new char[n]);
      // Each reply is sealed with a new key, which travels in the message beside the length of the
      // envelope.
      std::string key = RandomKey();
      const uint64_t t0 = t_onRpcThread ? MonoNs() : 0;
      const bool ok = SealEnvelope(key, plain.data(), static_cast<int>(plain.size()), sealed.get());
      if (t_onRpcThread) {
        t_sealEndNs = MonoNs();
        t_sealNs = t_sealEndNs - t0;
      }
      if (!ok) return Status<ReadFileResponse>(EIO);
      resp->mutable_datakey()->set_key(key);
      resp->set_encryptedlength(static_cast<uint32_t>(n));
      r.pieces.push_back({sealed.get(), n});
      // The reply now owns the buffer. The piece above took its plain pointer first, as sealed is
      // empty after the move.
      r.keep.push_back(std::move(sealed));
    }
  }
  if (local || seal) {
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    // Looked up again by fid, since the file may have been removed while the lock was free.
    if (Inode* p = Find(dataFid, &err)) p->atime = Time::Now();
  }
  // A sealed reply has its own copy of the bytes and needs no hold on the blocks.
  if (!r.pieces.empty() && !seal) {
    for (const Piece& pc : pieces) r.keep.push_back(pc.blk);
  }
  r.msg = std::move(resp);
  return r;
}

// Write calls this before and after its stretch without the lock. n receives the inode the request
// names, perhaps a chunk, and the result is the inode that stores the data.
Inode* FsService::WriteTarget(const WriteFileRequest& q, Inode** n, uint64_t* fileOff,
                              uint64_t* fidEnd, int* err) {
  *n = Find(Fid::From(q.fid()), err);
  if (*n == nullptr) return nullptr;
  if (ContainerOf((*n)->fid.cid)->readOnly) {
    *err = EROFS;
    return nullptr;
  }
  return DataInode(*n, q.offset(), fileOff, fidEnd, err);
}

Reply FsService::Write(const std::string& req, RpcBinding* b, RpcCallContext* ctx) {
  Reply r;
  auto q = Parse<WriteFileRequest>(req);
  if (!q) return r;
  buffers_.Fill();  // for the next writes' data, on this dispatch thread
  // The data that follow the request (all of them, also when refused): read
  // by the receive step, or here.
  Bytes data;
  if (t_data != nullptr && t_data->present) {
    if (t_data->err != 0) return Status<WriteFileResponse>(EIO);
    data = std::move(t_data->bytes);
  } else if (ctx->dataLen > 0) {
    data = Bytes(ctx->dataLen);
    iovec iov{data.data(), data.size()};
    if (RpcThr::GetData(b, ctx, 1, &iov) != 0) return Status<WriteFileResponse>(EIO);
  }
  const bool local = !q->isremote() && q->has_shmsegid();
  if (q->has_datakey()) {
    // The envelope has to be the whole of the data. The test for a minimum size guards the
    // subtraction below, which would wrap for shorter data.
    if (q->encryptedlength() != data.size() || data.size() < kEnvelopeBytes) {
      return Status<WriteFileResponse>(EINVAL);
    }
    Bytes plain = buffers_.Take(data.size() - kEnvelopeBytes);
    if (!OpenEnvelope(q->datakey().key(), data.data(), data.size(), plain.data())) {
      return Status<WriteFileResponse>(EINVAL);
    }
    data = std::move(plain);
  }
  // The checks of the target first, as their answers come before those of
  // the data.
  uint64_t fidEnd = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    int err = 0;
    uint64_t fileOff = 0;
    Inode* n = nullptr;
    Inode* p = WriteTarget(*q, &n, &fileOff, &fidEnd, &err);
    if (p == nullptr) return Status<WriteFileResponse>(err);
    if (!Allowed(*p, q->creds(), 2)) return Status<WriteFileResponse>(EACCES);
    // From here on fidEnd is a length and not an offset, for the comparison with total. The second
    // WriteTarget makes it an offset again.
    fidEnd -= fileOff;  // room from the write's start
  }
  // Checksums and expansion without the lock. A piece is a run of the write's
  // bytes: in the request's data, the client's segment or an expanded block.
  struct Run {
    const char* p;
    size_t len;
    uint32_t crc;  // checksum as sent, lane of its start
    std::string own;
    std::string packed;  // a compressed block as sent, kept with the stored block
  };
  std::vector<Run> runs;
  runs.reserve(static_cast<size_t>(q->blockinfo_size()));
  std::unique_ptr<Segment> seg;
  if (local) seg = std::make_unique<Segment>(q->shmsegid());
  size_t at = 0;
  uint64_t total = 0;
  int compressed = 0;
  for (const auto& bi : q->blockinfo()) {
    Run run{nullptr, 0, bi.crc(), {}, {}};
    if (local) {
      if (bi.shmiov_size() == 1) {
        // A single range is used where it lies in the segment; several are gathered into one
        // string.
        run.p = seg->At(bi.shmiov(0).base(), bi.shmiov(0).len());
        if (run.p == nullptr) return Status<WriteFileResponse>(EINVAL);
        run.len = bi.shmiov(0).len();
      } else {
        for (const auto& s : bi.shmiov()) {
          const char* src = seg->At(s.base(), s.len());
          if (src == nullptr) return Status<WriteFileResponse>(EINVAL);
          run.own.append(src, s.len());
        }
        run.p = run.own.data();
        run.len = run.own.size();
      }
      if (run.len != bi.length()) return Status<WriteFileResponse>(EINVAL);
    } else {
      // at does not pass data.size(), so the subtraction cannot wrap, while at plus a length sent
      // by the client might.
      if (bi.length() > data.size() - at) return Status<WriteFileResponse>(EINVAL);
      run.p = data.data() + at;
      run.len = bi.length();
      at += bi.length();
    }
    const uint64_t fo = q->offset() + total;
    if (bi.iscompressed()) {
      compressed++;
      if (fo % kBlock != 0) return Status<WriteFileResponse>(EINVAL);
      // The checksum that was sent covers the compressed bytes. After the expansion it is replaced
      // by one over the plain bytes, which is what the stored block needs.
      if (XorChecksum(run.p, run.len, 0) != bi.crc()) {
        return Status<WriteFileResponse>(kBadChecksum);
      }
      std::string plain;
      run.packed.assign(run.p, run.len);
      if (!ExpandBlock(q->compressortype(), run.packed, &plain)) {
        return Status<WriteFileResponse>(EINVAL);
      }
      run.own = std::move(plain);
      run.p = run.own.data();
      run.len = run.own.size();
      run.crc = XorChecksum(run.own, 0);
    } else {
      if (run.len > kBlock) return Status<WriteFileResponse>(EINVAL);
      if (XorChecksum(run.p, run.len, static_cast<unsigned>(fo % 4)) != bi.crc()) {
        return Status<WriteFileResponse>(kBadChecksum);
      }
    }
    // total counts plain bytes and at counts bytes as sent, so the two differ once a block is
    // compressed.
    total += run.len;
    runs.push_back(std::move(run));
  }
  // The plain length has to equal count, the data sent have to be used up exactly, and the write
  // has to end within its fid.
  if (total != q->count() || (!local && at != data.size()) || total > fidEnd) {
    return Status<WriteFileResponse>(EINVAL);
  }
  // The blocks the write covers whole, made without the lock; the partly
  // covered ones (at most the first and the last) are merged under it.
  struct Part {
    uint64_t rel;  // offset in the write of the block's first byte written
    BlockRef whole;
    std::string bytes;  // the bytes written when not whole
    uint32_t inBlock = 0;
  };
  std::vector<Part> parts;
  {
    size_t ri = 0, roff = 0;  // position in the runs
    // Appends the next len bytes and crosses from run to run as needed. len must not exceed what
    // is left; the loop below stays within total, the sum of the runs.
    auto take = [&](std::string* dst, size_t len) {
      while (len > 0) {
        const Run& run = runs[ri];
        const size_t k = std::min(len, run.len - roff);
        dst->append(run.p + roff, k);
        len -= k;
        roff += k;
        if (roff == run.len) {
          ri++;
          roff = 0;
        }
      }
    };
    for (uint64_t rel = 0; rel < total;) {
      // 12000 bytes at offset 6000 split into 2192 for the first block, a whole block of 8192 and
      // 1616 for the third.
      const uint32_t inBlock = static_cast<uint32_t>((q->offset() + rel) % kBlock);
      const uint64_t len = std::min<uint64_t>(kBlock - inBlock, total - rel);
      Part part{rel, nullptr, {}, inBlock};
      if (len == kBlock && roff == 0 && runs[ri].len == kBlock) {
        // One run that is the whole block: its checksum is the block's. A run
        // in the request's data is kept as a slice of them (they are not
        // written to again), the others are copied or moved.
        Run& run = runs[ri];
        if (run.own.size() != kBlock && !local) {
          part.whole = Block::Of(data.Slice(static_cast<size_t>(run.p - data.data())), run.crc);
        } else {
          std::string bytes =
              run.own.size() == kBlock ? std::move(run.own) : std::string(run.p, kBlock);
          part.whole = run.packed.empty() ? Block::Of(std::move(bytes), run.crc)
                                          : Block::Of(std::move(bytes), run.crc,
                                                      q->compressortype(), std::move(run.packed));
        }
        ri++;
      } else if (len == kBlock) {
        std::string bytes;
        bytes.reserve(kBlock);
        take(&bytes, kBlock);
        // Put together from several runs, so no checksum that was sent covers this block and none
        // is passed on.
        part.whole = Block::Of(std::move(bytes));
      } else {
        take(&part.bytes, len);
      }
      parts.push_back(std::move(part));
      rel += len;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  int err = 0;
  uint64_t fileOff = 0;
  Inode* n = nullptr;
  // While the lock was free the file may have gone or its chunk size changed, so the inode and the
  // offsets are worked out anew and the earlier pointer is not used.
  Inode* p = WriteTarget(*q, &n, &fileOff, &fidEnd, &err);
  if (p == nullptr) return Status<WriteFileResponse>(err);
  if (fileOff + total > fidEnd) return Status<WriteFileResponse>(EINVAL);
  // Room for the new blocks.
  uint64_t added = 0;
  // Only blocks not stored yet need room, so overwriting passes even at the limit. The test comes
  // before the first change, so a refused write leaves the file as it was.
  for (const Part& part : parts) {
    if (p->blocks.count((fileOff + part.rel) / kBlock) == 0) added += kBlock;
  }
  if (bytes_ + added > opt_.maxBytes) return Status<WriteFileResponse>(ENOSPC);
  for (Part& part : parts) {
    // For a new block the map makes an empty reference, which the next line takes as the sign to
    // count it.
    BlockRef& blk = p->blocks[(fileOff + part.rel) / kBlock];
    if (!blk) bytes_ += kBlock;
    if (part.whole) {
      blk = std::move(part.whole);
      continue;
    }
    // Starts from a copy of the old block, or from zeros for a new one. The old block itself is
    // left alone, as snapshots and reads may share it.
    std::string merged = blk ? std::string(blk->bytes()) : std::string(kBlock, '\0');
    merged.replace(part.inBlock, part.bytes.size(), part.bytes);
    blk = Block::Of(std::move(merged));
  }
  // A write of no bytes does not extend the file, even at an offset past its end.
  if (total > 0) p->size = std::max<uint64_t>(p->size, fileOff + total);
  p->mtime = p->ctime = Time::Now();
  // Logs the fid and offset as the client sent them, so a write through a chunk shows the chunk's
  // fid.
  writeLog_ += " " + FidText(n->fid) + ":" + std::to_string(q->offset()) + ":" +
               std::to_string(q->count()) + ":" + std::to_string(compressed);
  auto resp = std::make_unique<WriteFileResponse>();
  resp->set_status(0);
  resp->set_count(static_cast<uint32_t>(total));
  if (q->needrespattrs()) {
    FillAttr(*p, resp->mutable_postopattr());
    // Only the reply is changed; the inode keeps its real mode.
    if (lie_ == "writemode") resp->mutable_postopattr()->set_mode(014000);
  }
  r.msg = std::move(resp);
  return r;
}

}  // namespace velk::testcluster
