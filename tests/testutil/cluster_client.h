// One test cluster and a client of it, shared by the tests of an integration
// suite:
//
//   static void SetUpTestSuite() {
//     ASSERT_TRUE(StartClusterClient({"--cldbs", "1", "--fileservers", "1"}, &tc_, &client_));
//   }
//   static void TearDownTestSuite() { StopClusterClient(&tc_, &client_); }
//
// The library is initialised once per process and hard mounts are off, so a
// call to a server that is gone fails instead of waiting for it. The client is
// one of cluster "velk.test" that reaches the cluster's first CLDB. The
// control lines and hex-coded replies of the cluster's channel are read with
// FidText and Unhex.
#ifndef VELK_TESTS_TESTUTIL_CLUSTER_CLIENT_H_
#define VELK_TESTS_TESTUTIL_CLUSTER_CLIENT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "testutil/testcluster.h"

namespace velk::testutil {

// A new client of the cluster by this name, at tc's first CLDB (the caller
// puts it); null when it could not be made.
inline fs::VelClient* ClientOf(const TestCluster& tc, const char* cluster = "velk.test") {
  uint64_t ip = (uint64_t{TestCluster::kCldbIp} << 32) | tc.cldbPorts()[0];
  return fs::VelClient::GetClient(cluster, &ip, 1, 0, 0, 0, nullptr, nullptr, false);
}

// Starts a cluster with these arguments (besides --home) into *tc and a client
// of it into *client.
inline ::testing::AssertionResult StartClusterClient(const std::vector<std::string>& args,
                                                     TestCluster** tc, fs::VelClient** client) {
  static bool inited = false;
  if (!inited) {
    inited = true;
    if (int err = fs::common_init(); err != 0) {
      return ::testing::AssertionFailure() << "common_init: " << err;
    }
  }
  fs::DisableHardMount(true);
  *tc = new TestCluster;
  if (!(*tc)->Start(args)) return ::testing::AssertionFailure() << "the test cluster did not start";
  *client = ClientOf(**tc);
  if (*client == nullptr) return ::testing::AssertionFailure() << "no client of the test cluster";
  return ::testing::AssertionSuccess();
}

// Puts the client and stops the cluster; both pointers become null.
inline void StopClusterClient(TestCluster** tc, fs::VelClient** client) {
  if (*client != nullptr) fs::VelClient::PutClient(*client);
  *client = nullptr;
  delete *tc;
  *tc = nullptr;
}

// The root directory of a volume whose root container is cid (the root
// volume's by default).
inline fs::FidMsg Root(uint32_t cid = 2049) {
  fs::FidMsg f;
  f.set_cid(cid);
  f.set_cinum(16);
  f.set_uniq(2);
  return f;
}

// "cid.cinum.uniq", as control lines name a file.
inline std::string FidText(const fs::FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

// The bytes of a hex text (two digits a byte) as control replies carry them.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_CLUSTER_CLIENT_H_
