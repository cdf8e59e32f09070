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
// read, so that a read sees every byte written before it. Per span: a chunk without storage
// (container id 0) reads as zeros, up to the cached end of the file; a stale chunk fid is dropped
// and fetched again once; a reply whose block checksums do not match is asked for once more; a
// reply whose sizes do not fit the span fails the read with EIO. End of file is a span that returns
// fewer bytes than it asked for.
//
// Results: the number of bytes read, or a negative error (-1 no server for a
// container, -EIO for a reply that cannot be used, minus the retry loop's
// error otherwise). Runs on the calling thread and blocks in the RPC layer;
// any number of threads may read at once.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>

#include "client/fid_map.h"
#include "client/inode.h"
#include "client/retry.h"
#include "proto/common.pb.h"

namespace velk::fs {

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
};

// The read of VelClient::ReadRPC (see vel_client.h for the arguments).
int ReadFileRange(const ReadPathEnv& env, Inode* inode, uint64_t startOff, uint32_t reqLength,
                  uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
                  SecondaryFid* sfid, uint64_t* localBytesReadp, const FidMsg* dirFid,
                  const char* file, uint64_t dirChunkSize, Inode** retInode);

}  // namespace velk::fs
