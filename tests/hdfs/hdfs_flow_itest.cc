// Runs the libhdfs-style C flow program against the test cluster, twice: the
// second run finds what the first left (nothing) and must pass again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testutil/testcluster.h"

namespace {

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  *status = pclose(p);
  return out;
}

TEST(HdfsFlow, TheUsualLibhdfsFlowPasses) {
  velk::testutil::TestCluster cluster;
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.WriteCoreSite());
  for (const char* dir : {"/flow", "/flow"}) {
    int status = 0;
    std::string out = RunCommand(
        "VELK_HOME='" + cluster.home() + "' " VELK_HDFS_FLOW " " + dir + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("flow ok"), std::string::npos) << out;
  }
}

}  // namespace
