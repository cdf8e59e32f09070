/*
 * Formats into a stack buffer, or a heap buffer when the text needs 1024 bytes or more with its
 * terminator, and writes it in one call, keeping the caller's errno.
 */
#include "runtime/diag.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace velk::fs {

void DiagPrintV(const char* fmt, va_list ap) {
  int saved = errno;
  char small[1024];
  va_list again;
  // The first vsnprintf consumes ap, so a second formatting needs this copy.
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n >= 0) {
    const char* text = small;
    std::unique_ptr<char[]> big;
    if (static_cast<size_t>(n) >= sizeof small) {
      big.reset(new char[static_cast<size_t>(n) + 1]);
      std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, again);
      text = big.get();
    }
    std::fwrite(text, 1, static_cast<size_t>(n), stderr);
  }
  va_end(again);
  errno = saved;
}

void DiagPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DiagPrintV(fmt, ap);
  va_end(ap);
}

}  // namespace velk::fs
