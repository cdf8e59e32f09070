// The file server of the test cluster (program 28), over the model of
// fs_model.h: it holds the containers of the volumes the layout gives it.
//
// Served: 1 getattr, 2/125 setattr (mode, owner, times, chunk size,
// compression, wire security, truncate), 6 fid map, 9 readdir (pages by
// cookie), 11 create, 12/124 mkdir, 13 unlink, 14 rmdir, 15 rename, 16
// symlink, 17 readlink, 19 chunk fid allocation, 20 path of a fid, 21 path
// walk, 22/122 read, 23/123 write, 32 key-value store creation, 34 lookup, 35
// scan, 44 dangling file, 63 container root, 64 container size, 67 volume
// snapshot, 85/86 volume mount/unmount, 87/88 volume links, 104 directory
// connect, 126 advice, 9999 null. Others are rejected (ENOSYS).
//
// Statuses: 2 no such name, 13 no permission (owner/group/other bits of the
// request's credentials, or on a secure connection whose ticket may not act
// for others of the ticket's user; uid 0 passes), 17 exists (create and mkdir name the
// existing object; a snapshot names its record), 19 container not on this
// server, 20/21 not a directory / a directory, 22 bad request, 28 data limit
// reached, 30 read-only snapshot, 39 directory not empty, 52 block checksum
// mismatch, 116 stale fid.
//
// Reads answer whole 8 KiB blocks that the read covers compressed with the
// file's compressor type when the file may be compressed, the type is at most
// the request's maxCompressorType (lzf only for procedure 22) and the block
// shrinks by one eighth; a wire-secure file read over a secure connection is
// sealed with a fresh key and not compressed (unless sealcompress is on).
// Reads and writes with isremote false go through the client's System V
// segment.
//
// Serving: the data that follow a request are read on the RPC thread before
// the call goes to a dispatch thread; null calls, getattr, creates of files
// without a directory entry (a bulk load makes one per spill) and reads that
// need no coding nor segment are answered on the RPC thread itself (unless a
// fault rule names their procedure). The model lock guards only the mapping of fids
// to stored blocks: a stored block never changes (a write stores new ones)
// and carries its checksum and compressed forms, so checksums, coding and
// copies run outside the lock and replies send the stored bytes as they are.
//
// Control commands besides those of control.h:
//   readcompress on|off   compress read replies (default on)
//   sealcompress on|off   sealed read replies carry compressed blocks too
//                         (default off)
//   readdirmax N          at most N entries per readdir reply (0: no limit)
//   kvbatch N             at most N pairs per scan reply (default 100)
//   kvstatus N            scan replies that carry pairs have status N (default 0)
//   kvcookie normal|stuck|none   the cookie of a scan reply with more to come:
//                         the next key, the batch's own start key, or none
//   kvput FID KEY VALUE   FID as cid.cinum.uniq; KEY a number for number keys
//   stale FID             gives the inode a new uniq: "OK <new fid>"
//   corruptread N         the next N read replies carry a wrong checksum
//   lie off|chunkfid|writemode|walkparent|walkerrparent
//                         well-formed replies that lie, until "lie off": an
//                         allocation of a new chunk of a file that has chunks
//                         names one of them (and makes none); write replies'
//                         attributes carry mode 014000; a walk that is done
//                         names the request's parent as its last node (but for
//                         a walk of "."); a walk aborted on error after some
//                         results names the request's parent as its last node
//   snapinprogress VOLID NAME on|off   marks a snapshot as being made
//   mknode PATH TYPE SUBTYPE [SIZE CHUNKSIZE CHUNKS]   an object of any type
//                         at PATH in the root volume (directories on the way
//                         made), owned by the server's user; a regular file
//                         of SIZE bytes and chunk size CHUNKSIZE with chunks at
//                         the indexes CHUNKS ("-" or a comma list; the others
//                         are holes): "OK <fid>" (fs_nodes.cc)
//   stat FID              "OK type=<t> size=<n> mode=<octal> uid=<u> gid=<g>
//                          chunks=<n> entries=<n>"
//   bytes                 "OK <file bytes held>"
//   size FID N            sets a file's size (growing it adds a hole)
//   setattrmodes          "OK <octal> ...": the modes that set-attributes
//                         requests asked for since the last setattrmodes
//   writelog              "OK <fid>:<offset>:<count>:<compressed blocks> ...":
//                         the write requests served since the last writelog
//   content FID OFF LEN [crc]   "OK <hex>": the bytes of the file at
//                         [OFF, OFF + LEN) cut at its size (holes as zeros; LEN
//                         at most 8 MiB); with crc: "OK <bytes> <crc32 hex>"
// A snapshot removed through the CLDB (procedure 22) is dropped by the file
// server before its next snapshot request (the CLDB lists removed ids in
// <home>/snapremoved).
#ifndef VELK_TESTING_CLUSTER_FS_SERVICE_H_
#define VELK_TESTING_CLUSTER_FS_SERVICE_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control.h"
#include "early_data.h"
#include "fs_model.h"
#include "layout.h"
#include "proto/fileserver.pb.h"
#include "rpc/server.h"

namespace velk::testcluster {

class FsService : public velk::fs::RpcProgram {
 public:
  FsService(const Options& o, const Layout& l, Control* c, int index);
  // Exports the program with its own receive step: on the RPC thread, the
  // data that follow a request are read before the call goes to a dispatch
  // thread, and calls that cannot block are answered there and then.
  void Export();
  void RequestArrived(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc,
                      uint32_t len, void* msg) override;

  // For the table server of the same process. A table (FTKvstore, FSTKvTable)
  // made in directory parent, entered under name when link is set, else left
  // dangling for a later directory connect: 0 or a status. A tablet inode
  // (FSTKvTablet) in container cid. Whether a table's data are wire-secure.
  int MakeTable(const velk::fs::FidMsg& parent, const std::string& name,
                const velk::fs::SetattrMsg& sattr, const velk::fs::CredentialsMsg& creds, bool link,
                Fid* out);
  int MakeTablet(uint32_t cid, Fid* out);
  bool WireSecure(const Fid& f);
  // The stored blocks of a regular file whose data all lie in its primary
  // fid, one per kBlock of [0, size) (holes as the block of zeros), with its
  // size and subtype: 0 or a status. Stored blocks never change, so the
  // caller reads them after the model's lock is released.
  int FileBlocks(const Fid& f, std::vector<BlockRef>* blocks, uint64_t* size,
                 velk::fs::FileSubType* subtype);

 private:
  struct Snapshot {
    int32_t id = 0;
    uint64_t verifier = 0;
    bool inProgress = false;
    int64_t createTime = 0;
  };

  // The receive step (RPC thread).
  static void Arrived(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx);
  Reply Handle(uint16_t proc, const std::string& req, velk::fs::RpcBinding* b,
               velk::fs::RpcCallContext* ctx);
  void AddHandlers();
  void AddNodeHandlers();
  void AddNameHandlers();
  void AddStoreHandlers();
  // A typed handler run under the model lock.
  template <typename Req, typename Resp, typename F>
  void OnLocked(uint16_t proc, F fill);
  // The same for a fill that answers 0 with its reply filled in, or a status
  // that the reply then carries alone.
  template <typename Req, typename Resp, typename F>
  void OnModel(uint16_t proc, F fill);
  // A handler of a request naming an inode (the fid that fid(q) picks out),
  // run like OnModel as fill(q, inode, resp); a fid of no inode answers the
  // lookup's status.
  template <typename Req, typename Resp, typename FidOf, typename F>
  void OnNode(uint16_t proc, FidOf fid, F fill);
  // Removal of a name (unlink, rmdir, volume unmount, volume link removal).
  template <typename Req, typename Resp>
  void OnRemove(uint16_t proc);
  void AddCommands();
  void AddNodeCommands();
  void MakeVolume(const Volume& v);

  // Model access; every caller holds mu_.
  Inode* Find(const Fid& f, int* err);
  Inode* FindDir(const velk::fs::FidMsg& f, int* err);
  Container* ContainerOf(uint32_t cid) {
    auto it = containers_.find(cid);
    return it == containers_.end() ? nullptr : &it->second;
  }
  Inode* NewInode(Container* c, velk::fs::FileType t);
  void FillAttr(const Fid& f, velk::fs::AttrMsg* a);
  void FillAttr(const Inode& n, velk::fs::AttrMsg* a);
  void ApplyCreateAttrs(const Inode& parent, const velk::fs::SetattrMsg& s,
                        const velk::fs::CredentialsMsg& cr, Inode* n);
  int CheckNewName(Inode* dir, const std::string& name, const velk::fs::CredentialsMsg& cr);
  void Enter(Inode* dir, const std::string& name, Inode* n);
  void RemoveInode(const Fid& f);
  void DropBlock(Inode* n, uint64_t block);
  void Truncate(Inode* n, uint64_t size);
  std::string PathOf(const Inode& n);
  int32_t VolIdOf(uint32_t cid);
  void ForgetRemovedSnapshots();
  uint32_t DataCid(const Inode& primary, uint64_t chunk);
  // File offset of a fid offset, and the inode that holds the file's data.
  // A read that names the whole file (wholeFile: by name, or by its primary
  // fid from a client that knows none of its chunks) is at file offsets and
  // reaches every byte of the file.
  Inode* DataInode(Inode* n, uint64_t fidOff, uint64_t* fileOff, uint64_t* fidEnd, int* err,
                   bool wholeFile = false);
  // The data inode a write of q goes to (under mu_), or null with *err: the
  // fid's inode (*n), a writable container, the data inode of the offset.
  Inode* WriteTarget(const velk::fs::WriteFileRequest& q, Inode** n, uint64_t* fileOff,
                     uint64_t* fidEnd, int* err);

  // An object of type t made under q's name in q's parent: 0 or a status;
  // out is the object made, or with EEXIST the existing one (null if it is
  // not on this server).
  template <typename Req>
  int MakeNamed(const Req& q, velk::fs::FileType t, const std::string& symname,
                const std::string& volname, Inode** out);
  // Status, child and its attributes of a creation reply.
  template <typename Resp>
  void FillMade(int status, Inode* n, Resp* m);
  // The blocks of a container, one more for each inode.
  uint64_t ContainerBlocks(uint32_t cid);
  // Removes q's name from q's parent as procedure proc does: 0 or a status.
  template <typename Req>
  int RemoveNamed(uint16_t proc, const Req& q);

  Reply Read(uint16_t proc, const std::string& req, velk::fs::RpcCallContext* ctx);
  Reply Write(const std::string& req, velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx);
  // Fills of typed handlers under the model lock: 0 or a status.
  int Walk(const velk::fs::PathWalkPlusRequest& q, velk::fs::PathWalkPlusResponse* resp);
  int Snap(const velk::fs::SnapVolumeV2Request& q, velk::fs::SnapVolumeResponse* resp);

  BufferPool buffers_;  // for the data that follow requests
  EarlyData early_;     // request data read on the RPC thread
  const Options& opt_;
  const Layout& layout_;
  Control* control_;
  Handlers handlers_;
  int index_;
  std::mutex mu_;
  std::map<uint32_t, Container> containers_;
  std::map<std::pair<int32_t, std::string>, Snapshot> snapshots_;  // (volId, name)
  int32_t nextSnapId_;
  uint64_t bytes_ = 0;
  bool readCompress_ = true;
  bool sealCompress_ = false;
  int readdirMax_ = 0;
  int kvBatch_ = 100;
  int kvStatus_ = 0;                 // status of scan replies that carry pairs
  std::string kvCookie_ = "normal";  // normal, stuck (the batch's start) or none
  int corruptReads_ = 0;
  std::string lie_ = "off";  // the replies that lie (see the lie command)
  std::string writeLog_;     // one entry per write served, for writelog
  std::string setattrModes_;  // " <octal>" per mode a set-attributes request asked for
};

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_FS_SERVICE_H_
