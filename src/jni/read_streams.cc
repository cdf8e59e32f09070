/*
 * Java reads of an inode pass through one shared read-ahead, found in a process-wide map under
 * g_streamsMu. ReadRun looks up the stream, takes its own lock without waiting, copies what the
 * window holds into the caller's buffers, asks the servers for the remainder, and may then fill
 * the window further. The map lock is released before a stream's lock is taken, so a slow read on
 * one file does not hold up lookups for others. Shared pointers keep a stream alive for a running
 * read after its map entry is gone.
 */
#include "jni/read_streams.h"

#include <memory>
#include <unordered_map>

#include "client/read_ahead.h"
#include "client/vel_client.h"
#include "runtime/mutex.h"

namespace velk::fs::jni {
namespace {

struct ReadStream {
  Mutex mu;
  ReadAhead ra GUARDED_BY(mu);
};

// Streams kept at most: beyond, idle ones are dropped.
constexpr size_t kMaxStreams = 256;

Mutex g_streamsMu;
std::unordered_map<Inode*, std::shared_ptr<ReadStream>>& Streams() REQUIRES(g_streamsMu) {
  static auto* m = new std::unordered_map<Inode*, std::shared_ptr<ReadStream>>;
  return *m;
}

// The stream of `inode`; made when `create` (else null when there is none).
std::shared_ptr<ReadStream> StreamOf(Inode* inode, bool create) EXCLUDES(g_streamsMu) {
  MutexLock l(g_streamsMu);
  auto& m = Streams();
  auto it = m.find(inode);
  if (it != m.end()) return it->second;
  if (!create) return nullptr;
  if (m.size() >= kMaxStreams) {
    // A use count of 1 means that just the map holds the stream. Readers copy the pointer under
    // this same lock, so no new user can appear during the sweep.
    for (auto i = m.begin(); i != m.end();) {
      i = i->second.use_count() == 1 ? m.erase(i) : std::next(i);
    }
  }
  auto s = std::make_shared<ReadStream>();
  m.emplace(inode, s);
  return s;
}

// The entries of iov after its first `skip` bytes, into out (n entries at most).
int SkipIov(const iovec* iov, int n, uint64_t skip, iovec* out) {
  int k = 0;
  for (int i = 0; i < n; i++) {
    // Entries already filled are dropped. With two entries of 4096 bytes and a skip of 5000, the
    // first goes, 904 bytes remain to skip, and the second comes out with length 3192.
    if (skip >= iov[i].iov_len) {
      skip -= iov[i].iov_len;
      continue;
    }
    out[k++] = {static_cast<char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip};
    skip = 0;
  }
  return k;
}

int ReadRunLocked(ReadStream& s, VelClient* client, Inode* inode, uint64_t start, uint32_t len,
                  uint64_t intendTill, int niov, iovec* iov, bool* eof, SecondaryFid* sfid,
                  uint64_t* local) REQUIRES(s.mu) {
  // Compared before streamPos moves at the end of the run, since it decides whether this run
  // continued the previous one.
  const bool sequential = start == s.ra.streamPos;
  std::unique_ptr<iovec[]> rest(new iovec[static_cast<size_t>(niov > 0 ? niov : 1)]);
  uint64_t done = 0;
  *eof = false;
  *local = 0;
  while (done < len) {
    const int k = SkipIov(iov, niov, done, rest.get());
    bool e = false;
    uint64_t l = 0;
    const int64_t got = s.ra.Serve(inode, start + done, len - done, k, rest.get(), true, &e, &l);
    if (got == ReadAhead::kNotHeld) break;
    if (got < 0) return static_cast<int>(got);
    done += static_cast<uint64_t>(got);
    *local += l;
    // A zero count without end of file leaves the loop too, which would otherwise spin; the server
    // read below then takes over from `done`.
    if (e || got == 0) {
      *eof = e;
      break;
    }
  }
  if (!*eof && done < len) {
    const int k = SkipIov(iov, niov, done, rest.get());
    uint64_t l = 0;
    const int rc =
        client->ReadRPC(inode, start + done, static_cast<uint32_t>(len - done), intendTill, k,
                        rest.get(), eof, sfid, &l, nullptr, nullptr, 0, nullptr);
    if (rc < 0) return rc;
    done += static_cast<uint64_t>(rc);
    *local += l;
  }
  // After an error return above, streamPos stays where the last successful run left it.
  s.ra.streamPos = start + done;
  if (sequential && !*eof && intendTill != UINT64_MAX && intendTill >= start + done) {
    s.ra.Fill(client, inode, start + done, intendTill);
  }
  return static_cast<int>(done);
}

}  // namespace

int ReadRun(VelClient* client, Inode* inode, uint64_t start, uint32_t len, uint64_t intendTill,
            int niov, iovec* iov, bool* eof, SecondaryFid* sfid, uint64_t* local) {
  // A read that does not mean to read on starts no stream.
  const bool onward = intendTill != UINT64_MAX && intendTill >= start + len;
  std::shared_ptr<ReadStream> s = StreamOf(inode, onward);
  // A busy stream is not waited for: this read goes to the servers and leaves the window and
  // streamPos alone.
  if (s == nullptr || !s->mu.try_lock()) {
    return client->ReadRPC(inode, start, len, intendTill, niov, iov, eof, sfid, local, nullptr,
                           nullptr, 0, nullptr);
  }
  const int rc =
      ReadRunLocked(*s, client, inode, start, len, intendTill, niov, iov, eof, sfid, local);
  s->mu.unlock();
  return rc;
}

void DropReadStream(Inode* inode) {
  std::shared_ptr<ReadStream> s;
  {
    MutexLock l(g_streamsMu);
    auto& m = Streams();
    auto it = m.find(inode);
    if (it == m.end()) return;
    // The entry is moved out so that the wait for the stream's lock happens with the map lock
    // free.
    s = std::move(it->second);
    m.erase(it);
  }
  MutexLock l(s->mu);  // a read of it still running ends first
  s->ra.Drop();
}

}  // namespace velk::fs::jni
