// The data of one read reply: where the RPC layer puts them, how an encrypted
// payload is opened, how every block is checked against its checksum, and how
// blocks are copied or expanded into the caller's buffers.
//
// One span of a read (read_path.h) covers numIov 8 KiB blocks of one fid; the
// caller's entries for it are iov[0..numIov) (the first may start inside its
// block at boff, the last may end early) and the span owns numIov + 1 pages
// of 8 KiB (cIov). A reply lists one block entry per block it sends, back to
// back: a compressed block is one whole 8 KiB block coded, a plain one the
// file bytes of that block that the span covers.
//
//  - plain, not encrypted: the bytes are read straight into the caller's
//    entries (dataIsDirect);
//  - with compressed blocks: block i lands in page i, then is expanded (or
//    copied) into entry i;
//  - encrypted: the envelope lands in the pages. Without compressed blocks
//    it is opened straight into the caller's entries (the plain bytes are the
//    entries back to back; dataIsDirect). Else it is opened in place; the
//    plain bytes then form one stream in the pages, block i starting where
//    block i - 1 ends, and are checked and moved out like any other;
//  - local (shared memory): the file server wrote block i into page i, block
//    0 at byte boff.
//
// Every size the server supplies (block count, lengths, byte count, envelope
// length) is checked against the span before any byte is read or written, so
// a reply that does not fit is refused (EIO) without touching memory outside
// the span's buffers.
//
// Threads: SetupReadIovCB runs on the RPC thread while the reader waits; the
// rest runs on the reading thread. All state is the reader's SetupReadIovArg.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "proto/fileserver.pb.h"

namespace velk::fs {

struct SetupReadIovArg {
  const ReadFileRequest* readReq = nullptr;
  ReadFileResponse* readResp = nullptr;
  int numIov = 0;              // blocks of the span (caller entries)
  int numCiov = 0;             // pages of the span (numIov + 1)
  int numCipherIovs = 0;       // entries of cipherIov that received cipher text
  iovec* iov = nullptr;        // the caller's entries of this span
  iovec* cIov = nullptr;       // the span's pages, 8192 bytes each as taken
  iovec* cipherIov = nullptr;  // numCiov descriptors for cipher text
  uint32_t boff = 0;           // the span's offset inside its first block
  bool dataIsDirect = false;   // the data are in the caller's entries
  bool isCompressed = false;   // some block of the reply is compressed
  bool refused = false;        // the reply's sizes do not fit the span
  int64_t dataLen = 0;         // bytes that followed a remote reply (0: its callback never ran)
};

// Resets the per-try state of the argument and the pages' lengths.
void ResetReadIovArg(SetupReadIovArg* a);

// The reply-data callback of a remote read: chooses the buffers into which
// the RPC layer reads the reply's numBytesPendingOnWire bytes. A reply that
// does not fit is marked refused and given no buffers (the RPC layer then
// discards its data and fails the call).
void SetupReadIovCB(void* cbarg, int numBytesPendingOnWire, int* niovs, iovec** iovp);

// Checks the block entries and byte count of a successful reply against the
// span (lenToRead bytes; local: data in the pages by block). dataLen is the
// number of bytes that followed the message on the wire (-1: not known). True
// when they fit; false marks the argument refused.
bool CheckReadReplySizes(SetupReadIovArg* a, uint32_t lenToRead, bool local, int64_t dataLen);

// Opens an encrypted reply's envelope (into the caller's entries, or in place
// in the pages when some block is compressed). 0, EIO when its
// length does not fit the pages or the plain length disagrees with the block
// entries, or the envelope's error (a tag that does not verify).
int DecryptReadReply(SetupReadIovArg* a);

// Verifies every block's checksum on the bytes as received. The index of the
// first bad block, or -1 when all match.
int FirstBadBlock(const SetupReadIovArg& a, bool local, uint32_t* badCrc);

// Copies or expands the blocks into the caller's entries (nothing to do when
// dataIsDirect). 0, or EIO when a compressed block does not expand to a whole
// block.
int MoveOutReadData(const SetupReadIovArg& a, bool local);

}  // namespace velk::fs
