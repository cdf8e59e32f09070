// Fatal checks of the client's caches and write path: a broken invariant (a
// programming error, never bad input) stops the process with the condition's text.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VELK_CLIENT_CHECK(cond)                                                         \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
