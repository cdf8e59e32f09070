// The read-ahead of one sequential read stream of a file (the C API's hdfsRead
// on one handle): after a read that continued the stream, pieces of the file
// up to a window past its end are started into pages of the library (each a
// RangeRead, its spans out at once) and later reads of the stream are served
// from them. It has no thread of its own: the pieces are calls on the RPC
// thread, waited for by the reading thread when it needs their bytes, or
// waited out and forgotten when the window is dropped.
//
// What is served is what a read at that time would have given, within the bound
// the client keeps cached attributes to: a piece is used only for the inode it
// was started for, while that inode's data generation (Inode::DataGeneration)
// is the one it started under, and while it is younger than the attributes'
// freshness (InodeTab::kFreshSeconds, on the clock of common/clock.h); an older
// piece is read again from the servers, alone (what it has not served yet, into a
// piece in its place), while the pieces after it keep their own age. So a write to the file through
// this client, an attribute change or truncation of it, and a refresh of its attributes that finds
// another client changed its size or modification time drop the window (and the read goes to the
// servers, after the file's buffered writes); writes to other files do not. No byte is served at or
// past the end of the file as its cached attributes give it. A piece's error (after the retries the
// read path gives it) is the error of the read that needs its bytes, never of an earlier one; it
// stays at the front of the window until a read starting at its offset has taken it. A piece that
// comes back short (the end of the file) ends the window.
//
// One thread at a time (the stream's reader). Drop and the destructor wait
// for the pieces out; the inodes of the pieces must stay referenced until then.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "client/fid_map.h"
#include "client/read_path.h"

namespace velk::fs {

class Inode;
class VelClient;

// The window of new streams in bytes (0: no read-ahead); 1 MiB unless set. A
// caller whose intent (intendReadTillOffset) lies further reads ahead up to
// it, but never more than kMaxReadAheadBytes.
constexpr uint64_t kDefaultReadAheadBytes = 1 << 20;
constexpr uint64_t kMaxReadAheadBytes = 4 << 20;
void SetReadAheadBytes(uint64_t bytes);
uint64_t ReadAheadBytes();

class ReadAhead {
 public:
  // The pieces of the window: they end at multiples of this many bytes of the
  // file (or at its cached end).
  static constexpr uint64_t kPieceBytes = kReadSpanBytes;
  // What Serve gives when the window does not hold the offset.
  static constexpr int64_t kNotHeld = -(int64_t{1} << 40);

  ReadAhead();
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Bytes at file offset `off` of `inode` (len of them at most) into iov, cut
  // at 8 KiB file-offset boundaries: the count served (it may be less than
  // len: the rest is in the next piece, or beyond the end of the file), a
  // negative error of the piece that holds off (`first`: the read of the
  // caller starts at off, so the error is its result and leaves the window),
  // or kNotHeld (a window that does not begin at off is dropped). *eof: the
  // count ends at the end of the file; *local: the part that came through
  // shared memory.
  int64_t Serve(Inode* inode, uint64_t off, uint64_t len, int niov, const iovec* iov, bool first,
                bool* eof, uint64_t* local);
  // After a read of the stream that ended at `pos`: starts pieces up to the
  // window past it, or up to intendTill (the last offset the caller means to
  // read) when that lies further, never beyond the cached end of the file.
  void Fill(VelClient* client, Inode* inode, uint64_t pos, uint64_t intendTill);
  // Forgets the window: its pieces out are waited for, their pages go back.
  void Drop();

  // Where the last read of the stream ended (a read that starts there
  // continues it). Kept by the stream's reader.
  uint64_t streamPos = 0;

 private:
  struct Piece;
  void DropPieces();

  std::deque<std::unique_ptr<Piece>> window_;
  uint64_t windowEnd_ = 0;       // the end of the last piece started
  bool ended_ = false;           // a piece met the end of the file ...
  uint64_t endedGen_ = 0;        // ... at this data generation
  SecondaryFid sfid_;            // the chunk-fid hint of the pieces
  VelClient* client_ = nullptr;  // the client of the pieces
};

}  // namespace velk::fs
