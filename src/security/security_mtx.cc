#include "security/security_mtx.h"

namespace velk::fs {

// Constant-initialised, so it is usable from any static initialiser.
constinit Mutex security_mtx;

}  // namespace velk::fs
