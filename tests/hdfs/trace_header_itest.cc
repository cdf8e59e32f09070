// A trace level set in core-site.xml prints, at the first connect, the header
// line of the continuous mode; it names this host, its address and the process.
// The connect runs in a child process of its own (the library starts once per
// process), with a home that has a core-site.xml and no cluster configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "velk/hdfs.h"

namespace {

namespace fsys = std::filesystem;

// The IPv4 addresses of this host that are not loopback ones, as dotted quads.
std::set<std::string> HostAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    in_addr in = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(in.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    out.insert(inet_ntop(AF_INET, &in, text, sizeof text));
  }
  freeifaddrs(list);
  return out;
}

TEST(TraceHeader, NamesTheHostItsAddressAndTheProcess) {
  fsys::path home = fsys::temp_directory_path() / ("velk-traceheader-" + std::to_string(getpid()));
  fsys::create_directories(home / "hadoop/hadoop-0.20.2/conf");
  std::ofstream(home / "hadoop/hadoop-0.20.2/conf/core-site.xml")
      << "<configuration><property><name>fs.velk.trace</name><value>debug</value>"
         "</property></configuration>";
  const std::string errFile = (home / "stderr").string();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VELK_HOME", home.c_str(), 1);
    if (freopen(errFile.c_str(), "w", stderr) == nullptr) _exit(2);
    hdfsConnect("default", 0);  // fails: the home has no cluster configuration
    fflush(stderr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::stringstream err;
  err << std::ifstream(errFile).rdbuf();
  fsys::remove_all(home);

  std::string text = err.str();
  std::smatch m;
  const std::regex header(R"((?:^|\n)\S+ \S+ Program: fileclient on Host: (\S+) IP: )"
                          R"((\d+\.\d+\.\d+\.\d+), Port: \d+, PID: (\d+)\n)");
  ASSERT_TRUE(std::regex_search(text, m, header)) << text;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(m[1].str(), host);
  const std::set<std::string> addrs = HostAddresses();
  if (addrs.empty()) {
    EXPECT_EQ(m[2].str(), "0.0.0.0");
  } else {
    EXPECT_EQ(addrs.count(m[2].str()), 1u) << m[2].str();
  }
  EXPECT_EQ(m[3].str(), std::to_string(child));
  // The header follows the line that announces the mode.
  EXPECT_LT(text.find("Setting continuous mode\n"), size_t(m.position(0))) << text;
}

}  // namespace
