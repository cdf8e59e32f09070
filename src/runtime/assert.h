// Fatal checks: a broken invariant stops the process with the text of the
// condition, like the engine's own assertions always have.
#ifndef VELK_RUNTIME_ASSERT_H_
#define VELK_RUNTIME_ASSERT_H_

#include <cstdlib>

#include "runtime/diag.h"

#define VELK_ASSERT(cond, file)                                                      \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      ::velk::fs::DiagPrint("%s:%d: assertion failed: %s\n", file, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

#endif  // VELK_RUNTIME_ASSERT_H_
