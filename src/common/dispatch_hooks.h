// How the common code reaches the dispatch queues, which live in the RPC layer
// above it: the dispatcher installs these hooks when it starts. Until then the
// calling thread is on queue 0 and nothing can be posted.
#pragma once

namespace velk::fs {

constexpr unsigned kDispatchEntrySize = 160;

struct DispatchHooks {
  // The calling thread's queue id (0 for a thread on no queue).
  int (*currentQueueId)() = nullptr;
  // Runs fn(arg) on the thread of queue qid, in posting order. entry is the
  // caller's storage of kDispatchEntrySize bytes for the queue entry; it must stay
  // valid until fn has started.
  void (*post)(int qid, void (*fn)(void*), void* arg, void* entry) = nullptr;
  // Makes the calling thread the thread of queue qid and runs that queue for ever.
  void (*runQueue)(int qid) = nullptr;
};

// Installs the hooks (before any thread uses them); a null member leaves that hook unset.
void SetDispatchHooks(const DispatchHooks& hooks);
const DispatchHooks& GetDispatchHooks();
// The calling thread's queue id through the hooks, 0 without them.
int CurrentQueueId();

}  // namespace velk::fs
