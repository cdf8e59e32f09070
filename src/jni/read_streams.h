// The read-ahead of the Java reads (readRPC of page runs). Java keeps no
// stream object the natives see, so the stream is the open file: one
// ReadAhead per inode read with an intent beyond the run (intendReadTillOffset),
// made on first use and dropped by closeFile. A reader that finds the
// stream's read-ahead taken by another thread reads past it, straight from
// the servers. No thread of its own (read_ahead.h).
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "client/fid_map.h"

namespace velk::fs {
class Inode;
class VelClient;
}  // namespace velk::fs

namespace velk::fs::jni {

// One run of a Java read of an open file, as VelClient::ReadRPC (its result,
// *eof, *local): the bytes the stream's read-ahead holds are served from it,
// the rest is read from the servers, and when the run continues the stream
// and intendTill lies beyond it, the window is filled past it. An error of a
// piece of the window is the run's error.
int ReadRun(VelClient* client, Inode* inode, uint64_t start, uint32_t len, uint64_t intendTill,
            int niov, iovec* iov, bool* eof, SecondaryFid* sfid, uint64_t* local);

// Drops the read-ahead of `inode` (before the file is closed).
void DropReadStream(Inode* inode);

}  // namespace velk::fs::jni
