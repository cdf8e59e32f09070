#include "security/security_mtx.h"

namespace velk::fs {

// Constant-initialised, so it is usable from any static initialiser.
constinit std::mutex security_mtx;

}  // namespace velk::fs
