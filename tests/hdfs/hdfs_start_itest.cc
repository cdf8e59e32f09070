// Runs the C start-up program against the test cluster, one process per way
// of starting: after a Java native started the library, after a failed start,
// with two threads making the first connect at once, and before the
// configuration file is there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testutil/testcluster.h"

namespace {

// Runs cmd; its standard output is returned, its standard error goes to *err.
std::string RunProgram(const std::string& cmd, const std::string& errFile, std::string* err,
                       int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>'" + errFile + "'").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  *status = pclose(p);
  std::stringstream ss;
  ss << std::ifstream(errFile).rdbuf();
  *err = ss.str();
  return out;
}

TEST(HdfsStart, EveryWayOfStartingConnects) {
  velk::testutil::TestCluster cluster;
  ASSERT_TRUE(cluster.Start());
  std::string conf = cluster.home() + "/hadoop/hadoop-0.20.2/conf";
  ASSERT_EQ(system(("mkdir -p " + conf).c_str()), 0);
  for (const char* mode : {"java-first", "retry", "race", "conf-later", "conf-race"}) {
    std::ofstream(conf + "/core-site.xml")
        << "<configuration><property><name>fs.velk.working.dir</name><value>/</value>"
           "</property></configuration>";
    int status = 0;
    std::string err;
    std::string out = RunProgram("VELK_HOME='" + cluster.home() + "' " VELK_HDFS_START " " + mode,
                                 cluster.home() + "/start.err", &err, &status);
    EXPECT_EQ(status, 0) << mode << "\n" << out << err;
    EXPECT_EQ(out, "start ok\n") << mode << "\n" << err;
    // A start that succeeds prints nothing at the default trace level.
    if (std::string(mode).rfind("conf-", 0) != 0 && std::string(mode) != "retry") {
      EXPECT_EQ(err, "") << mode;
    }
  }
}

}  // namespace
