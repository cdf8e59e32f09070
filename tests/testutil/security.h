// Small helpers of the security tests: hex text, temporary files, and the
// python3-cryptography checker (aesgcm_check.py) run through VELK_PYTHON.
#ifndef VELK_TESTS_TESTUTIL_SECURITY_H_
#define VELK_TESTS_TESTUTIL_SECURITY_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/protoc.h"

namespace velk::testutil {

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

inline std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return s;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// A fresh directory under /tmp, removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/velk-sec-XXXXXX";
    path_ = mkdtemp(t) != nullptr ? t : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs aesgcm_check.py on the request lines; returns its output lines, or sets
// *ok false when Python is not available or fails.
inline std::vector<std::string> RunAesGcmCheck(const std::string& request, bool* ok) {
  *ok = false;
  const char* py = std::getenv("VELK_PYTHON");
  if (py == nullptr) return {};
  char path[] = "/tmp/velk-aesgcm-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  ssize_t w = write(fd, request.data(), request.size());
  close(fd);
  if (w != static_cast<ssize_t>(request.size())) return {};
  std::string cmd =
      std::string("'") + py + "' '" + SourceDir() + "/tests/security/aesgcm_check.py' < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *ok = pclose(p) == 0;
  }
  unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_SECURITY_H_
