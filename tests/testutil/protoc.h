// Cross-checks against Debian's protoc, an encoder independent of our code.
// Tests run with VELK_PROTOC (the protoc binary) and VELK_SOURCE_DIR set by ctest.
#ifndef VELK_TESTS_TESTUTIL_PROTOC_H_
#define VELK_TESTS_TESTUTIL_PROTOC_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velk::testutil {

inline std::string SourceDir() {
  const char* s = std::getenv("VELK_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string Protoc() {
  const char* p = std::getenv("VELK_PROTOC");
  return p ? p : "protoc";
}

// Runs protoc with `mode` ("--encode=TYPE", "--decode=TYPE" or "--decode_raw") on
// proto/<file> with `input` on standard input; returns its standard output, and
// sets *ok to whether protoc exited 0.
inline std::string RunProtoc(const std::string& mode, const std::string& file,
                             const std::string& input, bool* ok) {
  char in_path[] = "/tmp/velk-protoc-in-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) {
    *ok = false;
    return "";
  }
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  std::string cmd = "cd '" + SourceDir() + "' && '" + Protoc() + "' -I . " + mode +
                    (file.empty() ? "" : " proto/" + file) + " < " + in_path;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *ok = false;
    unlink(in_path);
    return "";
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  unlink(in_path);
  *ok = (rc == 0);
  return out;
}

// protoc --encode of a text-format message.
inline std::string ProtocEncode(const std::string& type, const std::string& file,
                                const std::string& text, bool* ok) {
  return RunProtoc("--encode=" + type, file, text, ok);
}

// protoc --decode of wire bytes into text format.
inline std::string ProtocDecode(const std::string& type, const std::string& file,
                                const std::string& bytes, bool* ok) {
  return RunProtoc("--decode=" + type, file, bytes, ok);
}

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_PROTOC_H_
