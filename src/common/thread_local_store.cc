#include "common/thread_local_store.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "common/trace.h"

namespace velk::fs {

// Constant-initialised, so it is empty before any store's constructor runs.
constinit linkedList2 ThreadLocalStore::globalQueue = {
    {&ThreadLocalStore::globalQueue.queueHead, &ThreadLocalStore::globalQueue.queueHead}};
bool ThreadLocalStore::gblInitCompleted = true;

namespace {

pthread_mutex_t g_tlsMutex = PTHREAD_MUTEX_INITIALIZER;

void ListInit(linkedList2* l) { l->queueHead.next = l->queueHead.prev = &l->queueHead; }
bool ListEmpty(const linkedList2* l) { return l->queueHead.next == &l->queueHead; }
void EntryInit(linkedListEntry2* e) { e->next = e->prev = e; }
bool EntryLinked(const linkedListEntry2* e) { return e->next != e; }

void ListAppend(linkedList2* l, linkedListEntry2* e) {
  linkedListEntry2* head = &l->queueHead;
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}

void ListUnlink(linkedListEntry2* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  EntryInit(e);
}

thrdMemPrefix* HeaderOf(linkedListEntry2* e) {
  return reinterpret_cast<thrdMemPrefix*>(reinterpret_cast<char*>(e) -
                                          offsetof(thrdMemPrefix, gblMemQueue));
}

ThreadLocalStore* StoreOf(linkedListEntry2* e, size_t entryOffset) {
  return reinterpret_cast<ThreadLocalStore*>(reinterpret_cast<char*>(e) - entryOffset);
}

// The second half of every release, after the block was unlinked under the
// mutex: outside it, call the destructor function and free the memory.
void FinishRelease(thrdMemPrefix* header, thrdLclDestructor destr) {
  if (destr != nullptr) destr(header + 1);
  free(header);
}

}  // namespace

ThreadLocalStore::ThreadLocalStore(thrdLclDestructor destr) : thrdDestr(destr) {
  ListInit(&thrdQueue);
  EntryInit(&globalQueueEntry);
  int rc = pthread_key_create(&thrdKey, &ThreadLocalStore::destroyLocalStore);
  if (rc != 0) {
    VELK_TRACE(Global, Fatal, "ThreadLocalStore: assertion failed: rc == 0 (%d)\n", rc);
    abort();
  }
  pthread_mutex_lock(&g_tlsMutex);
  ListAppend(&globalQueue, &globalQueueEntry);
  pthread_mutex_unlock(&g_tlsMutex);
}

ThreadLocalStore::~ThreadLocalStore() {
  // With the key gone the thread library runs no more exit destructors for it.
  pthread_key_delete(thrdKey);
  pthread_mutex_lock(&g_tlsMutex);
  if (EntryLinked(&globalQueueEntry)) ListUnlink(&globalQueueEntry);
  pthread_mutex_unlock(&g_tlsMutex);
  // One block at a time: unlink under the mutex, release outside it.
  for (;;) {
    pthread_mutex_lock(&g_tlsMutex);
    if (ListEmpty(&thrdQueue)) {
      pthread_mutex_unlock(&g_tlsMutex);
      break;
    }
    linkedListEntry2* e = thrdQueue.queueHead.next;
    ListUnlink(e);
    pthread_mutex_unlock(&g_tlsMutex);
    FinishRelease(HeaderOf(e), thrdDestr);
  }
}

void* ThreadLocalStore::createLocalStore(size_t size) {
  if (size > static_cast<size_t>(-1) - sizeof(thrdMemPrefix)) return nullptr;
  thrdMemPrefix* header = static_cast<thrdMemPrefix*>(malloc(sizeof(thrdMemPrefix) + size));
  if (header == nullptr) return nullptr;
  EntryInit(&header->gblMemQueue);
  header->ownerObject = this;
  header->ownerThrd = pthread_self();
  if (pthread_setspecific(thrdKey, header) != 0) {
    free(header);
    return nullptr;
  }
  if (pthread_mutex_lock(&g_tlsMutex) != 0) {
    pthread_setspecific(thrdKey, nullptr);
    free(header);
    return nullptr;
  }
  ListAppend(&thrdQueue, &header->gblMemQueue);
  pthread_mutex_unlock(&g_tlsMutex);
  return header + 1;
}

void* ThreadLocalStore::getLocalStore() {
  thrdMemPrefix* header = static_cast<thrdMemPrefix*>(pthread_getspecific(thrdKey));
  return header == nullptr ? nullptr : header + 1;
}

void ThreadLocalStore::deleteLocalStore(thrdMemPrefix* header) {
  if (header == nullptr) return;
  pthread_mutex_lock(&g_tlsMutex);
  // Whoever unlinks the block releases it; an unlinked one is already going.
  bool mine = EntryLinked(&header->gblMemQueue);
  if (mine) ListUnlink(&header->gblMemQueue);
  pthread_mutex_unlock(&g_tlsMutex);
  if (!mine) return;
  // Only the thread's own current block is forgotten; releasing an older block
  // or another thread's leaves the caller's current block in place.
  if (pthread_getspecific(thrdKey) == header) pthread_setspecific(thrdKey, nullptr);
  FinishRelease(header, thrdDestr);
}

void ThreadLocalStore::deleteLocalStore() {
  deleteLocalStore(static_cast<thrdMemPrefix*>(pthread_getspecific(thrdKey)));
}

void ThreadLocalStore::destroyLocalStore(void* header) {
  thrdMemPrefix* h = static_cast<thrdMemPrefix*>(header);
  if (h != nullptr) h->ownerObject->deleteLocalStore(h);
}

int ThreadLocalStore::deleteAllLocalStoreForThread() {
  const size_t entryOffset = offsetof(ThreadLocalStore, globalQueueEntry);
  // Each round unlinks one block of the calling thread under the mutex and
  // releases it outside; a released store no longer holds a key value, so the
  // walk ends once no store has a block of this thread.
  for (;;) {
    int rc = pthread_mutex_lock(&g_tlsMutex);
    if (rc != 0) return rc;
    thrdMemPrefix* found = nullptr;
    thrdLclDestructor destr = nullptr;
    for (linkedListEntry2* e = globalQueue.queueHead.next; e != &globalQueue.queueHead;
         e = e->next) {
      ThreadLocalStore* store = StoreOf(e, entryOffset);
      thrdMemPrefix* h = static_cast<thrdMemPrefix*>(pthread_getspecific(store->thrdKey));
      if (h == nullptr) continue;
      pthread_setspecific(store->thrdKey, nullptr);
      if (!EntryLinked(&h->gblMemQueue)) continue;
      ListUnlink(&h->gblMemQueue);
      found = h;
      destr = store->thrdDestr;
      break;
    }
    pthread_mutex_unlock(&g_tlsMutex);
    if (found == nullptr) return 0;
    FinishRelease(found, destr);
  }
}

}  // namespace velk::fs
