// A normal start of the file client against the test cluster, in a process of
// its own: the library starts once the configuration is there, makes a client
// and uses it, and prints nothing at the default trace level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;

TEST(ClientStart, ANormalStartPrintsNothing) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--cldbs", "1", "--fileservers", "1"}));
  setenv("VELK_HOME", tc.home().c_str(), 1);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(common_init(), 0);
  DisableHardMount(true);
  uint64_t ip = (uint64_t{TestCluster::kCldbIp} << 32) | tc.cldbPorts()[0];
  std::unique_ptr<VelClient> c(
      VelClient::GetClient("velk.test", &ip, 1, 0, 0, 0, nullptr, nullptr, false));
  FidMsg root;
  VelClntFileAttr fa;
  if (c != nullptr) c->GetRootFid(&root);
  const int attr = c != nullptr ? c->GetAttr(root, &fa, nullptr) : -1;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(attr, 0);
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace velk::fs
