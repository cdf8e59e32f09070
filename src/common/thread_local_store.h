// ThreadLocalStore: one block of memory per thread and store, made on demand,
// found again in constant time, and released with the store's destructor
// function when the thread ends, when asked, or when the store is destroyed.
// Every store is linked in one global list, so that a thread can release all of
// its blocks with one call. Any thread may call any operation; the lists are
// guarded by one global mutex, and the destructor function runs without it.
#ifndef VELK_COMMON_THREAD_LOCAL_STORE_H_
#define VELK_COMMON_THREAD_LOCAL_STORE_H_

#include <pthread.h>

#include <cstddef>

namespace velk::fs {

// A link of a circular doubly linked list; an unlinked entry points to itself.
struct linkedListEntry2 {
  linkedListEntry2* next;
  linkedListEntry2* prev;
};
// The sentinel head of such a list; an empty list's head points to itself.
struct linkedList2 {
  linkedListEntry2 queueHead;
};

class ThreadLocalStore;

// The header in front of every block; callers see only the memory behind it.
struct thrdMemPrefix {
  linkedListEntry2 gblMemQueue;  // link in the store's list of blocks
  ThreadLocalStore* ownerObject;
  pthread_t ownerThrd;
};
static_assert(sizeof(thrdMemPrefix) == 32, "the block header is 32 bytes");

typedef void (*thrdLclDestructor)(void* block);

class ThreadLocalStore {
 public:
  // destr (may be null) is called with the block pointer when a block goes.
  explicit ThreadLocalStore(thrdLclDestructor destr);
  // Releases every block still in the store, of whatever thread. No thread may
  // use the store, or end with a block of it, while it is being destroyed.
  ~ThreadLocalStore();
  ThreadLocalStore(const ThreadLocalStore&) = delete;
  ThreadLocalStore& operator=(const ThreadLocalStore&) = delete;

  // A new block of `size` bytes for the calling thread (not cleared); null when
  // memory or the thread key fails. A second call on the same thread replaces
  // the thread's block; the first stays in the store until the store goes.
  void* createLocalStore(size_t size);
  // The calling thread's block, or null.
  void* getLocalStore();
  // Releases the block with this header (null: nothing happens).
  void deleteLocalStore(thrdMemPrefix* header);
  // Releases the calling thread's block of this store, if it has one.
  void deleteLocalStore();

  // The thread key's destructor: releases the header's block at thread exit.
  static void destroyLocalStore(void* header);
  // Releases the calling thread's block of every store; 0 or the error of
  // taking the global mutex.
  static int deleteAllLocalStoreForThread();

  static linkedList2 globalQueue;
  static bool gblInitCompleted;

 private:
  pthread_key_t thrdKey;
  thrdLclDestructor thrdDestr;
  linkedList2 thrdQueue;
  linkedListEntry2 globalQueueEntry;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_THREAD_LOCAL_STORE_H_
