// The one process-wide security mutex. It guards the key store, the ticket store,
// the flag that tickets were set, and the cluster security options. It is held only
// for store operations and copies, never during cryptography or an RPC.
#ifndef VELK_SECURITY_SECURITY_MTX_H_
#define VELK_SECURITY_SECURITY_MTX_H_

#include "runtime/mutex.h"

namespace velk::fs {

extern Mutex security_mtx;

}  // namespace velk::fs

#endif  // VELK_SECURITY_SECURITY_MTX_H_
