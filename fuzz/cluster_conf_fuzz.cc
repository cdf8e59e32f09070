// The cluster configuration file from untrusted bytes: line reading, comments,
// fields, CLDB entries and options (into a fresh option store per input;
// host names resolve without the network).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/cluster_conf_parser.h"
#include "security/cluster_options.h"
#include "security/security_log.h"

namespace {

std::unique_ptr<velk::fs::VelkClusterOptions> g_options;

// Splits opt in place at its first '=', so "a=b=c" sets "a" to "b=c"; text without '=' is refused
// with 22 (EINVAL).
int SetOption(const char* cluster, char* opt) {
  char* eq = std::strchr(opt, '=');
  if (eq == nullptr) return 22;
  *eq = '\0';
  return g_options->SetClusterOption(cluster, opt, eq + 1);
}
void Done() { g_options->SetParsingDone(); }
const velk::fs::ClusterOptionHandlers kHandlers = {SetOption, Done};

// Goes by the first letter alone: "xhost" gives 0, any other name, even an empty one, 127.0.0.1.
uint32_t Resolve(const char* name) { return name[0] == 'x' ? 0 : 0x7f000001; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::fs;
  security_logLevel = -1;
  // Built once and kept across inputs; the handlers reach the current store through g_options.
  static ClusterConfParser* parser = [] {
    SetClusterOptionHandlers(&kHandlers);
    SetCldbNameResolver(Resolve);
    return new ClusterConfParser("/dev/null");
  }();
  if (size == 0) return 0;
  // Must precede parsing, since SetOption and Done dereference it.
  g_options = std::make_unique<VelkClusterOptions>();
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  std::string line;
  while (ReadClusterConfLine(f, &line)) {
    if (IsClusterConfCommentOrEmpty(line.c_str())) continue;
    // The parser gets the writable buffer, so the lookup below reads whatever it left before the
    // first NUL.
    if (parser->ParseLine(line.data()) == 0) {
      g_options->IsSecurityEnabled(line.c_str());
    }
  }
  std::fclose(f);
  uint32_t ip;
  // The copy adds the terminating NUL that the raw input lacks.
  std::string text(reinterpret_cast<const char*>(data), size);
  ConvertIP(text.c_str(), &ip);
  return 0;
}
