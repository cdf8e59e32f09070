// The process's pool of 8 KiB pages in one System V shared-memory segment of its
// own, so that a file server on the same host can attach the segment and read
// or fill the pages named in a request instead of receiving the bytes.
//
// The segment is created by Init with mode 0600, marked for removal at once (it
// disappears when the last process detaches or ends), then given the group of
// conf/daemon.conf and mode 0660. The free list is a stack of page numbers kept
// in private memory; nothing is ever read back from the segment. Right after
// Init the highest page is on top. Takes are all-or-none.
//
// Thread safety: every operation may be called from any thread; the pool's
// mutex is held only while pages are taken or returned. A page belongs to its
// taker until it is given back, and must come back to the pool it came from.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velk::fs {

class Shmem {
 public:
  static constexpr int kPageSize = 8192;
  // Pages whose byte size still fits a signed 32-bit number.
  static constexpr int kMaxPages = 262143;

  Shmem() = default;
  // Detaches the segment (the process-wide pool is never destroyed).
  ~Shmem();
  Shmem(const Shmem&) = delete;
  Shmem& operator=(const Shmem&) = delete;

  // Creates the pool: 0 or less makes no pool (result 0). More than kMaxPages
  // is refused with EINVAL. Other failures print a line on standard error and
  // return the positive errno; the segment is then detached and removed.
  // Called once, before any other operation.
  int Init(int numPages);

  // Takes n pages (length 8192 each) into iov[0..n-1]: all of them, or none
  // (entries nulled, result 0). Result: n or 0.
  int AllocIov(iovec* iov, int n);
  // Returns the pages of iov in order, nulling each base, up to the first null
  // base or niov entries.
  void FreeIov(iovec* iov, int niov);
  // One page, or null when none is free.
  void* AllocPage();
  void FreePage(void* page);

  int numPages() const { return numPages_; }
  int shmid() const { return shmid_; }
  uint8_t* base() const { return base_; }
  // True for an address inside the segment.
  bool Contains(const void* p) const;
  // Byte offset of an address from the start of the segment, as requests name it.
  uint32_t OffsetOf(const void* p) const;
  // Page number of a page (offset / 8192).
  int PageIndex(const void* page) const;
  // Free pages now (for tests and statistics).
  int NumFree() const;

 private:
  // Pushes one page; a pointer that is not a page of this segment stops the
  // process (a page given back to the wrong pool).
  void PushLocked(void* page);

  int numPages_ = 0;
  int shmid_ = -1;
  uint8_t* base_ = nullptr;
  mutable std::mutex mtx_;
  std::vector<uint32_t> avail_;  // free page numbers; the top is the back
};

// The process-wide pool (never destroyed).
extern Shmem& shmem;

// The group id for the segment: the group named by "velk.daemon.group" in
// $VELK_HOME/conf/daemon.conf (VELK_HOME defaults to "/opt/velk"); 0 when the
// file, the key or the group is missing.
int GetVelkGid();
// The same for a given daemon.conf file.
int GetVelkGidFromFile(const std::string& path);

}  // namespace velk::fs
