/*
 * Keeps one process-wide hook table that is read and replaced without a lock.
 */
#include "common/dispatch_hooks.h"

namespace velk::fs {

namespace {
DispatchHooks g_hooks;
}

void SetDispatchHooks(const DispatchHooks& hooks) { g_hooks = hooks; }
const DispatchHooks& GetDispatchHooks() { return g_hooks; }
int CurrentQueueId() { return g_hooks.currentQueueId ? g_hooks.currentQueueId() : 0; }

}  // namespace velk::fs
