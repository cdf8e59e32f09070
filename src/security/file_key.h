// The file key: the AES-256 key under which ticket files and key files are
// encoded. Every tool that reads or writes those files uses the same value. It is
// a setting, read here and nowhere else: the environment variable VELK_FILE_KEY
// (64 hex digits) when it is set, else the value the library was built with (the
// CMake setting VELK_FILE_KEY, which has one default).
#ifndef VELK_SECURITY_FILE_KEY_H_
#define VELK_SECURITY_FILE_KEY_H_

#include <cstdint>

namespace velk::fs {

// The 32 key bytes, or null when the setting is not 64 hex digits (a message says
// so once, without the value).
const uint8_t* GetKeyFileKey();

}  // namespace velk::fs

#endif  // VELK_SECURITY_FILE_KEY_H_
