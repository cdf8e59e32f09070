// The read path of the file client: one byte range of a file into the
// caller's buffers, cut into spans that each lie in one fid (the first 64 KiB
// in the primary fid, beyond that one chunk fid per chunk), one read request
// per span. VelClient::ReadRPC runs it with the client's own caches and
// sender; tests run it over in-memory stand-ins.
//
// The caller's buffers are cut at 8 KiB file-offset boundaries (the first
// entry up to the next multiple of 8192, then whole blocks, the last the
// rest); the k-th entry of a span is the k-th block it touches.
//
// The file's own buffered writes in the range are written out before the
// read, so that a read sees every byte written before it. A read that reaches the cached
// end of a file asks the servers' end first when the attributes are older than their
// freshness (FreshFileSize). Per span: a chunk without storage (container id 0, by a
// chunk-map reply younger than the attributes' freshness, see hole_cache.h) reads as zeros
// up to an end that holds for the file as it is then: the cached end while the attributes
// are fresh, else (or after a stale chunk fid) the end its servers give at that moment; for
// a file this process writes, the end the read took, unless the file changed through this
// process during the read (the read then ends at the hole). A span beyond that end reads
// nothing, as at the end of the file; a stale chunk fid is dropped and fetched again once; a reply
// whose block checksums do not match is asked for once more; a reply whose sizes do not fit the
// span fails the read with EIO. End of file is a span that returns fewer bytes than it asked for.
//
// Spans are cut at kReadSpanBytes, and up to ReadSpansInFlight() of them are
// out at once (started with the RPC layer's StartCall, each reply landing in
// its own part of the caller's buffers); they are finished in file order on
// the calling thread, so the first span that fails or comes back short
// decides the result, the spans after it are waited for and their bytes not
// counted. Retries of a span run when its turn comes.
//
// Results: the number of bytes read, or a negative error (-1 no server for a
// container, -EIO for a reply that cannot be used, minus the retry loop's
// error otherwise). Runs on the calling thread and blocks in the RPC layer;
// any number of threads may read at once.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "client/fid_map.h"
#include "client/inode.h"
#include "client/retry.h"
#include "proto/common.pb.h"

namespace velk::fs {

// The longest span: larger ones are cut at block boundaries, so that a long
// read has several spans to keep in flight.
constexpr uint64_t kReadSpanBytes = 128 * 1024;
// The spans of one read out at once: 4 unless set (1 to kMaxReadSpansInFlight).
constexpr int kDefaultReadSpansInFlight = 4;
constexpr int kMaxReadSpansInFlight = 16;
void SetReadSpansInFlight(int n);
int ReadSpansInFlight();

// One span of a read: its offset in its fid and its length.
struct ReadSpan {
  uint64_t off = 0;
  uint32_t len = 0;
};
// The span that starts at file offset cur with `remaining` bytes left.
ReadSpan NextReadSpan(uint64_t cur, uint64_t remaining, uint64_t chunkSize);
// Blocks of 8 KiB that `len` bytes from offset `off` touch (0 for none).
int BlocksTouched(uint64_t off, uint64_t len);

// What the read path uses of its client.
struct ReadPathEnv {
  Fidmap* fidmap = nullptr;
  FidmapSource* fids = nullptr;
  ReplyClassifier* classifier = nullptr;
  FsSender* sender = nullptr;
  InodeTab* itab = nullptr;  // the forms without an inode create theirs here
  // The file's own buffered writes in the range are written out first (null:
  // no write buffers).
  WriteBufferClient* writes = nullptr;
  std::function<void(CredentialsMsg*)> addCreds;
  // The server behind a binding runs on this host (asked only for a span
  // whose pages are shared-memory pages).
  std::function<bool(RpcBinding*)> peerLocal;
  // Spans out at once (0: ReadSpansInFlight()).
  int spansInFlight = 0;
  // The file's size as its servers give it now (the file's cached attributes
  // are refreshed with it): asked when a span meets a chunk without storage
  // or a read reaches the cached end, and the attributes are stale.
  // 0 or an error number. Null: the cached size stands.
  std::function<int(Inode*, uint64_t*)> serverSize;
};

// The file's size for an answer that is to show other clients' changes: the
// cached size, asked of the servers first (a getattr, which refreshes the
// attributes) when the attributes are older than their freshness; a file
// this process writes keeps its own. A failed getattr leaves the cached size
// (its error at *err when err is not null, else 0 there).
uint64_t FreshFileSize(const ReadPathEnv& env, Inode* inode, int* err = nullptr);

// A read started and not yet finished: ReadFileRange in two halves, for a
// caller that keeps reads in flight ahead of its need. Start flushes the
// file's buffered writes in the range, finds the first spans' fids and puts
// them out; Finish waits for them (putting the later spans out as earlier ones
// finish), runs their retries and gives what ReadFileRange gives; Cancel
// waits for what is out and forgets it. From Start until Finish or Cancel
// returns, iov (and the buffers it names), sfid, dirFid and file belong to
// the read. One thread at a time; the destructor cancels.
class RangeRead {
 public:
  RangeRead();
  ~RangeRead();
  RangeRead(const RangeRead&) = delete;
  RangeRead& operator=(const RangeRead&) = delete;
  void Start(const ReadPathEnv& env, Inode* inode, uint64_t startOff, uint32_t reqLength,
             uint64_t intendReadTillOffset, int iovlen, iovec* iov, SecondaryFid* sfid,
             const FidMsg* dirFid, const char* file, uint64_t dirChunkSize);
  int Finish(bool* eofp, uint64_t* localBytesReadp, Inode** retInode);
  void Cancel();
  bool started() const { return st_ != nullptr; }

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The read of VelClient::ReadRPC (see vel_client.h for the arguments).
int ReadFileRange(const ReadPathEnv& env, Inode* inode, uint64_t startOff, uint32_t reqLength,
                  uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
                  SecondaryFid* sfid, uint64_t* localBytesReadp, const FidMsg* dirFid,
                  const char* file, uint64_t dirChunkSize, Inode** retInode);

}  // namespace velk::fs
