// The process's heap page pool: one free list of 8 KiB pages shared by every
// client and thread. Data pages of reads, encrypted writes, write buffers and
// table put buffers come from here when the shared-memory pool has none; they
// are recycled through the list and never returned to the heap.
//
// Every page handed out holds at least kPageSize bytes. Only pages whose
// iov_len is at most kPageSize go back on the list; a page allocated with a
// larger page size is taken from and returned to the heap, so a request never
// receives a page smaller than it asked for. Thread-safe; the list's mutex is
// held only while pages are taken or returned.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace velk::fs {

constexpr int kPageSize = 8192;

// Fills iov[0..numIov) with one page each, iov_len = pageSize.
void AllocRegIov(iovec* iov, int numIov, int pageSize);
void AllocRegIov(iovec* iov, int numIov);
// Returns the pages of iov[0..numIov) and nulls each returned iov_base;
// entries already null are skipped; iov_len is left as it was.
void FreeRegIov(iovec* iov, int numIov);
uint8_t* AllocOnePage();
void FreeOnePage(uint8_t* b);

// Pages on the free list now (for tests and statistics).
size_t PagePoolFreeCount();

}  // namespace velk::fs
