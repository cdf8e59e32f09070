// The dispatch hooks of the common layer (common/dispatch_hooks.h) over the
// dispatch queues: installed when g_Dispatch is built, before any thread runs.
#include <new>

#include "common/dispatch_hooks.h"
#include "rpc/dispatch.h"

namespace velk::fs {

namespace {

struct PostEntry {
  GlobalDispatchWA wa;
  void (*fn)(void*);
  void* arg;
};
static_assert(sizeof(PostEntry) <= kDispatchEntrySize, "dispatch entry does not fit");
static_assert(alignof(PostEntry) <= 8);

int HookQueueId() { return static_cast<int>(g_Dispatch.MyCpuQid()); }

void Trampoline(void* arg, int) {
  PostEntry* e = static_cast<PostEntry*>(arg);
  e->fn(e->arg);
}

void HookPost(int qid, void (*fn)(void*), void* arg, void* entry) {
  PostEntry* e = new (entry) PostEntry{};
  e->fn = fn;
  e->arg = arg;
  g_Dispatch.ExecuteAt(static_cast<unsigned>(qid), Trampoline, e, 0, 0, &e->wa);
}

void HookRunQueue(int qid) {
  g_Dispatch.SetMyCpuQid(static_cast<unsigned>(qid));
  g_Dispatch.Dispatch(true);
}

}  // namespace

void InstallDispatchHooks() {
  DispatchHooks h;
  h.currentQueueId = HookQueueId;
  h.post = HookPost;
  h.runQueue = HookRunQueue;
  SetDispatchHooks(h);
}

}  // namespace velk::fs
