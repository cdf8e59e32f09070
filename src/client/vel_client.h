// VelClient: the client of one cluster. It holds the cluster's name and paths,
// its root volume, the caches every file operation consults, and the choice
// between older and newer file-server procedures. Every file operation is a
// member; all of them run on the calling application thread and block in the
// RPC layer while a request is out. Any number of threads may use one client.
//
// Implemented across several files: vel_client.cc (life cycle, credentials,
// the faces of the embedded caches), read_path.cc (ReadRPC),
// attr_ops.cc (GetAttr, SetAttr), path_resolve.cc (path walks, links, roots),
// open_close.cc (opens and close), namespace.cc (create, remove, rename, list),
// chunk_ops.cc (chunk fids, where an offset lives, container sizes, advice),
// write_ops.cc (the write RPC, buffered writes),
// volume_ops.cc (volume links, mounts, mount paths, snapshots) and kv_ops.cc
// (key-value stores, dangling files).
//
// Results: 0 or a positive errno value; kNoServer (-2) when no file server is
// known for a container; -1 when a named user is unknown to the user database;
// EACCES when the process may not act for a named user; 136 (kErrCrossCluster)
// with a trail path when a link leads into another cluster.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/attributes.h"
#include "client/cid_cache.h"
#include "client/client_caches.h"
#include "client/fid_map.h"
#include "client/identity.h"
#include "client/inode.h"
#include "client/path_cache.h"
#include "client/read_path.h"
#include "client/retry.h"
#include "client/write_buffer.h"
#include "common/errors.h"
#include "proto/fileserver.pb.h"

namespace velk::fs {

constexpr int kMaxPathLen = 4095;  // characters of a walked path
constexpr uint32_t kMaxLinksPerWalk = 31;

class DbClntPutBuffer;

class VelClient final : public CidCacheOwner, public FidmapSource {
 public:
  // A new initialised client, or null when initialisation failed. Cluster form
  // (rootCid and fsIpAddr 0): ips are the CLDB addresses (IPv4 << 32 | port).
  // Direct form: the file server fsIpAddr:fsPort (host order) serving rootCid.
  static VelClient* GetClient(const char* clusterName, const uint64_t* ips, int numIps,
                              uint32_t rootCid, uint32_t fsIpAddr, uint32_t fsPort,
                              const char* fsHostname, void* authority, bool dontCache);
  // Destroys a client no other thread uses any more.
  static void PutClient(VelClient* clnt);

  explicit VelClient(const char* clusterName);
  ~VelClient();
  VelClient(const VelClient&) = delete;
  VelClient& operator=(const VelClient&) = delete;

  int Init(const uint64_t* ips, int numIps, uint32_t rootCid, uint32_t fsIpAddr, uint32_t fsPort,
           const char* fsHostname, void* authority, bool dontCache);
  int PopulateServerTicketAndKey(const uint64_t* ips, int numIps);
  // Starts the table client's periodic put-buffer flusher (routine, run with
  // this client as argument) once per cluster-form client; nothing in direct
  // form. A failed start is traced and tried again by a later call. The
  // routine returns once closeInProgress() is true; the destructor sets it and
  // joins the thread.
  void StartPeriodicFlusher(void* (*routine)(void*));
  bool closeInProgress() const { return closeInProgress_.load(std::memory_order_acquire); }
  bool periodicFlusherStarted() const {
    return periodicFlusherStarted_.load(std::memory_order_acquire);
  }

  // Tells the container cache the servers (IPv4 << 32 | port) of a container.
  void AddIpsToCache(uint32_t cid, const uint64_t* ipPorts, int numIps);
  int getContainerInfo(const uint32_t* cidList, uint32_t cidLen,
                       cldb::ContainerLookupResponse* resp) {
    return cidCache_.getContainerInfo(cidList, cidLen, resp);
  }

  // CidCacheOwner
  void AddCredentials(CredentialsMsg* creds) override { AddCreds(creds, nullptr, nullptr); }
  void SetZkConnectString(const std::string& zk) override;
  // The ZooKeeper connect string last heard from the CLDB ("" when none yet).
  std::string ZkConnectString();

  // Wires the client to other container routes, caches and sender (tests: an
  // in-memory file server), with the cluster's root container (cluster form:
  // rootVolumeName set). The caller keeps the three objects alive.
  void Attach(ContainerRoutes* routes, ClientCaches* caches, FsSender* sender, uint32_t rootCid,
              const char* rootVolumeName, bool dontCache);

  // ---- credentials ----
  // AddCredentials with the impersonation gate for a named user.
  int AddCreds(CredentialsMsg* c, const char* username, SetattrMsg* sattr);
  bool UserValidForOperation(uint32_t userID, const char* userName) {
    return gate_.UserValidForOperation(userID, userName);
  }
  ImpersonationGate& gate() { return gate_; }

  // ---- attributes ----
  int GetAttr(const FidMsg& fid, VelClntFileAttr* fattr, const char* username);
  int SetAttr(const FidMsg& fid, const VelClntFileAttr& fattr);

  // ---- paths ----
  int LookupFid(const char* start, const char* end, std::string* trailpath, FidMsg* returnFid,
                bool resolve_last, const FidMsg* startFid, VelClntFileAttr* fattr,
                const char* username);
  int PathWalk(const char* start, const char* end, std::string* trailpath, FidMsg* returnFid,
               bool resolve_last, PathWalkPlusRequest* req, PathWalkPlusResponse* resp,
               const FidMsg* startFid, VelClntFileAttr* fattr, const char* username);
  void GetRootFid(FidMsg* fid);
  int GetVolumeRootFidAndAttr(const std::string& volName, int vtype, FidMsg* f,
                              VelClntFileAttr* fattr, const FidMsg* pfid);
  // The target of a symbolic link; ENAMETOOLONG when it has more than maxLen
  // characters.
  int Readlink(const FidMsg& fid, std::string* target, size_t maxLen = kMaxPathLen);
  void DeletePathFromCache(const std::string& path);
  // Drops only the path's fid-cache entry: the inode of its fid stays valid
  // for the other handles that hold it.
  void ForgetPathFid(const std::string& path);

  // ---- opening and closing (open_close.cc) ----
  Inode* Open(const char* file, int* ret, bool failIfNotRegular, std::string* trailpath,
              AccessCheckType accessCheckType);
  Inode* OpenFid(const FidMsg& pfid, const char* file, const uint64_t* ipPorts, int numIps,
                 int* ret);
  Inode* OpenFidWithParams(const FidMsg& fid, const uint64_t* ipPorts, int numIps,
                           uint64_t chunkSize, uint64_t fileSize, int* ret);
  // Writes the file's open write buffer and waits for all of its buffers,
  // then gives the opener's reference back; the file's first background write
  // error (negative) when there is one, else 0.
  int Close(Inode* inode);
  // Starts writing the file's open write buffer in the background; 0.
  int FlushBuffersNoWait(Inode* inode);

  // ---- writing (write_ops.cc) ----
  // Buffers `length` bytes, given in the numIov entries of iov, for file
  // offset startOff, along the file layout and in 64 KiB clusters of each
  // fid (entries may be cut anyhow); chunks are allocated as needed. The
  // last four arguments impose a compression choice (the C API passes false,
  // false, 0, false). Returns length, or a negative error after the file's
  // buffers were written: a failed chunk allocation, or the file's first
  // background write error.
  int WriteBuffered(Inode* inode, uint64_t startOff, int length, int numIov, iovec* iov,
                    bool useInCompressType, bool canCompress, uint8_t compressorType,
                    bool markCompressFailed);
  // Sends one write request built by the write buffers (their only caller),
  // with its data pages: through shared memory to a local master, else over
  // the wire, encrypted for a wire-secure file of a secure cluster. 0, -1 when
  // no server is known, or the positive error (13 and 52 are final; ENOSYS
  // for a request that only the new procedure carries).
  int DoWriteRPC(Inode* inode, WriteFileRequest* wreq, bool allpagesFromShm, int niov, iovec* iov);
  // True when every block's checksum matches the request's data.
  static bool VerifyCRCWriteReq(WriteFileRequest* wreq, int niov, iovec* iov);
  // What the write buffers call back into.
  WriteBufferClient* writeClient() { return &writeFace_; }

  // ---- chunk fids and file layout (chunk_ops.cc) ----
  // FidmapSource: the fids of nChunks (at most 32) chunks from chunkIndex on,
  // bit i of *bitmap set for each fid the reply gives (never more than asked);
  // and the allocation of one chunk, whose fid always has storage (EIO for a
  // reply without one).
  int FetchFidsForChunks(Inode* inode, uint64_t chunkIndex, int nChunks, FidMsg* fids,
                         uint32_t* bitmap) override;
  int FetchFidsToEnd(Inode* inode, uint64_t chunkIndex, int nChunks, FidMsg* fids, uint32_t* bitmap,
                     bool* mayReachEnd) override;
  int AllocateFid(Inode* inode, uint64_t chunkIndex, FidMsg* newFid) override;
  // The fid that holds file offset `start` into *p, with the hosts of its
  // container (malloc'd copies the caller frees; untouched for a hole).
  int GetFidMap(Inode* inode, uint64_t start, std::vector<char*>* hostnames,
                std::vector<uint16_t>* ports, const char** master, uint16_t* master_port,
                FidMsg* p);
  // Bytes held by the container of f (0 on any failure).
  int GetNameContainerSize(const FidMsg& f, uint64_t* size);
  // Best-effort read-ahead or drop advice for a byte range, chunk by chunk
  // (length 0: to the end of the file); always 0.
  int AdviseFile(Inode* inode, AdviseFileType type, uint64_t startOff, uint64_t length);
  // ---- reading (read_path.cc) ----
  // Reads reqLength bytes of the file from startOff into iov, which is cut at
  // 8 KiB file-offset boundaries (iovlen entries; 0: not checked): the number
  // of bytes read, or a negative error. *eofp tells the end of the file was
  // reached, *localBytesReadp how many bytes came through shared memory; sfid
  // (may be null) is the caller's hint of its last chunk fid. Without an inode
  // the file is dirFid's entry `file` (dirFid itself when file is null), read
  // in one request at the file offset (dirChunkSize is not used: the server
  // finds the bytes); the inode made from the reply (a held one keeps its
  // attributes) goes to *retInode with a reference for the caller.
  // What the read path uses of this client (read_path.h).
  ReadPathEnv ReadEnv();
  int ReadRPC(Inode* inode, uint64_t startOff, uint32_t reqLength, uint64_t intendReadTillOffset,
              int iovlen, iovec* iov, bool* eofp, SecondaryFid* sfid, uint64_t* localBytesReadp,
              FidMsg* dirFid, const char* file, uint64_t dirChunkSize, Inode** retInode);

  // ---- creating (namespace.cc) ----
  // The new file's inode with a reference for the caller (also with
  // *perror 17: the object that already exists), or null.
  Inode* Create(const FidMsg& parent, const char* file, const VelClntFileAttr& fattr,
                const char* parent_path, int* perror, VelClntFileAttr* respFattr,
                uint64_t* nameSizeInBytes);
  // *notDir (may be null) tells a 17 for an entry that is not a directory.
  int Mkdir(const FidMsg& parentFid, const char* name, int32_t mask, int32_t mode, FidMsg* childFid,
            bool compress, uint64_t chunkSize, std::string* trailpath, uint64_t* nameSizeInBytes,
            bool* notDir = nullptr);
  int TraverseAndCreateDirs(const char* parentName, const char* childName, std::string* trailpath,
                            int32_t mask, int32_t mode, FidMsg* returnFid, bool compress,
                            uint64_t chunkSize, bool createIntermediate, uint64_t* nameSizeInBytes);
  int createSymlink(const FidMsg& ParentFid, const char* target, const char* fname);

  // ---- removing, renaming, listing (namespace.cc) ----
  int Unlink(const FidMsg& parentFid, const char* name);
  int Rmdir(const FidMsg& parent, const char* name);
  int Rmdirs(const FidMsg& parentFid, const char* name);
  int Rename(const FidMsg& srcParentFid, const FidMsg& dstParentFid, const char* src,
             const char* dst);
  int ReaddirPlus(const FidMsg& dirFid, const char* dirname, std::vector<VelClntFileAttr>* fattrs,
                  bool showVols, bool showHidden, bool dontCacheFids);

  // ---- volumes, snapshots, key-value stores, dangling files ----
  // (volume_ops.cc, kv_ops.cc). Results as above; GetMountPath gives a
  // malloc'd text the caller frees, or null on any failure.
  int createVolLink(const char* vName, const FidMsg& parentFid, const char* vLink, bool writeable,
                    bool hidden);
  int deleteVolLink(const FidMsg& parentFid, const char* vLink);
  int MountVolume(const FidMsg& parentFid, const char* dirEntryName, const char* mountPath,
                  const char* volName, const char* username, uint32_t mode);
  int UnmountVolume(const FidMsg& parentFid, const char* dirEntryName, const char* volName,
                    const char* username);
  char* GetMountPath(const FidMsg& parentFid, const char* username);
  int createSnapshot(const char* vName, uint32_t volId, uint32_t rootCid, const char* sName,
                     bool mirrorSnapshot, const CredentialsMsg* userCreds);
  int createSnapshot(const char* vName, uint32_t volId, uint32_t rootCid, const char* sName,
                     bool mirrorSnapshot, const char* username);
  int GetRootInfo(FidMsg* f);
  int CreateKvStore(FidMsg* parent, const char* file, const VelClntFileAttr* fattr);
  int LookupKV(const FidMsg* fid, KvStoreKey* key, KvstoreLookupResponse* lookupResp);
  int ScanKVBatch(const FidMsg* fid, const KvStoreKey* stKey, const KvStoreKey* enKey,
                  KvstoreScanResponse* scanResp);
  int ScanKV(const FidMsg* kvfid, const char* name, const KvStoreKey* startKey,
             const KvStoreKey* endKey, int maxKeys, KvList* kvlist);
  int CreateDanglingWithTimeout(uint32_t cid, const FidMsg* parent, FileType ft, FileSubType fst,
                                const CredentialsMsg* creds, FidMsg* retfid);

  ReplyClassifier& classifier() { return classifier_; }
  // How this client's requests leave: rpc::Call, or what Attach was given.
  FsSender* sender() const { return sender_; }
  CidCache& cidCache() { return cidCache_; }
  InodeTab& itab() { return itab_; }
  Fidmap& fidmap() { return fidmap_; }
  FidCache& fidCache() { return fidCache_; }
  const std::optional<std::string>& rootVolumeName() const { return rootVolumeName_; }
  bool securityEnabled() const { return securityEnabled_; }
  bool dataSecurityOn() const { return dataSecurityOn_; }
  void* authority() const { return authority_; }
  const std::vector<uint64_t>& cldbIps() const { return cldbIps_; }
  const std::string& clusterName() const { return clusterName_; }
  const std::string& clusterPath() const { return clusterPath_; }
  // "/velk/<cluster>/": the prefix of the cluster's paths in the global namespace.
  const std::string& clusterPathSlash() const { return clusterPathSlash_; }
  uint32_t rootCid() const { return rootCid_.load(std::memory_order_relaxed); }

  // The table client's open put buffers of this client, oldest first (guarded
  // by the put buffers' list mutex, table/put_buffer.h).
  DbClntPutBuffer* pbHead_ = nullptr;
  DbClntPutBuffer* pbTail_ = nullptr;

  // The retry loop of this client for one request.
  template <class Resp, class ProcFn>
  int Rpc(const FidMsg& fid, bool isUpdate, ProcFn proc, const google::protobuf::MessageLite& req,
          Resp* resp, const rpc::CallArgs& args = rpc::CallArgs()) {
    return FsRetryLoop(
        &classifier_, sender_, fid, isUpdate, proc, req, resp, [resp] { return resp->status(); },
        args);
  }

 private:
  int RemoveVolLink(const FidMsg& parent, const char* name);
  int RmdirsInner(const FidMsg& parentFid, const char* name, int depth);
  int ProcessSymLinkInResponse(PathWalkPlusRequest* req, const PathWalkComponentResult& pwResult,
                               std::string* path, std::string* trailpath, int numSentEntries,
                               int numRcvdEntries);

  class CacheRoutes;
  class CacheFace;
  // The write buffers' face of this client.
  class WriteFace final : public WriteBufferClient {
   public:
    explicit WriteFace(VelClient* v) : v_(v) {}
    int DoWriteRPC(Inode* inode, WriteFileRequest* wreq, bool allPagesFromShm, int niov,
                   iovec* iov) override;
    int AddCredentials(CredentialsMsg* creds) override;
    void AllocRegIov(iovec* iov, int numIov) override;
    void FreeRegIov(iovec* iov, int numIov) override;
    Fidmap* ChunkFidMap() override;
    FidmapSource* ChunkFidSource() override;
    bool UseMCProc() override;
    bool AggregateWrites() override;
    // While the process may act for other users, a buffer goes out as its
    // writer (the thread's previous user is kept per thread until restored).
    bool SwitchThreadUser(const CredentialsMsg& creds) override;
    void RestoreThreadUser() override;

   private:
    VelClient* v_;
  };

  // The inode table opens take their inodes from.
  InodeTab* Inodes();
  // Encrypts the data of a remote write into heap pages (*pages, which the
  // caller frees) and sets the request's key and cipher length; 0 or an error.
  int EncryptWrite(WriteFileRequest* wreq, int niov, const iovec* iov, std::vector<iovec>* pages);

  // The embedded caches, in construction order.
  CidCache cidCache_;
  InodeTab itab_;
  Fidmap fidmap_;
  FidCache fidCache_;
  std::unique_ptr<CacheRoutes> cacheRoutes_;
  std::unique_ptr<CacheFace> cacheFace_;
  ContainerRoutes* routes_;
  ClientCaches* caches_ = nullptr;
  FsSender* sender_ = nullptr;
  ReplyClassifier classifier_;
  ImpersonationGate gate_;
  WriteFace writeFace_{this};

  std::string clusterName_;
  std::string clusterPath_;
  std::string clusterPathSlash_;
  std::optional<std::string> rootVolumeName_;
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<uint32_t> rootCidLastRefreshed_{0};
  bool dontCache_ = false;
  bool securityEnabled_ = false;
  bool dataSecurityOn_ = false;
  void* authority_ = nullptr;  // the Java host's authority string, kept for it
  std::vector<uint64_t> cldbIps_;
  pthread_t periodicFlusher_{};
  std::atomic<bool> periodicFlusherStarted_{false};
  std::atomic<bool> closeInProgress_{false};
  std::mutex zkMu_;
  std::string zkConnectString_;  // guarded by zkMu_
};

// Writes src (without its terminating zero) to end just before dest and returns
// its first character; null, writing nothing, when it does not fit between
// sentinel and dest. An empty src gives dest.
char* prepend(char* dest, const char* src, const char* sentinel);

// The file layout: the piece of [start, end) that lies in one fid, starting at
// start (primary fid below 64 KiB or for chunk size 0, else start's chunk);
// its length, with its offset inside that fid in *offInFid.
uint64_t FileLayoutPiece(uint64_t chunkSize, uint64_t start, uint64_t end, uint64_t* offInFid);

// Path text helpers of the walk.
// Components of a path: runs of '/' separate them; "." when there are none.
void GetPathComponents(const std::string& path, PathWalkPlusRequest* req);
// The request's components from index rsize on ("." when none are left).
void InitWithUnresolvedPath(PathWalkPlusRequest* req, int rsize);

}  // namespace velk::fs
