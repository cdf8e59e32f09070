/*
 * Resolves the file key setting to raw bytes once per process. The first GetKeyFileKey call picks
 * the text, decodes it into a static buffer and records whether that worked; later calls repeat
 * that outcome, so changing the environment afterwards has no effect.
 */
#include "security/file_key.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "security/envelope.h"
#include "security/security_log.h"

#ifndef VELK_FILE_KEY_DEFAULT
#error "VELK_FILE_KEY_DEFAULT is set by file_key.cmake"
#endif

namespace velk::fs {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a7" decodes to 10 << 4 | 7 = 167. A bad digit stops the loop with earlier bytes already
// written, so key counts only when the result is true.
bool ParseHexKey(const char* text, uint8_t* key) {
  if (text == nullptr || std::strlen(text) != 2 * KeySizeInBytes) return false;
  for (int i = 0; i < KeySizeInBytes; i++) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::once_flag g_once;
uint8_t g_key[KeySizeInBytes];
bool g_valid = false;

}  // namespace

const uint8_t* GetKeyFileKey() {
  std::call_once(g_once, [] {
    // A variable that is set but malformed yields null; the built-in value does not step in for
    // it.
    const char* env = std::getenv("VELK_FILE_KEY");
    const char* text = env != nullptr ? env : VELK_FILE_KEY_DEFAULT;
    g_valid = ParseHexKey(text, g_key);
    if (!g_valid) {
      SecLog(kSecLogError,
             "The file key (%s) is not 64 hex digits; ticket and key files "
             "cannot be read or written\n",
             env != nullptr ? "VELK_FILE_KEY" : "built-in setting");
    }
  });
  return g_valid ? g_key : nullptr;
}

}  // namespace velk::fs
