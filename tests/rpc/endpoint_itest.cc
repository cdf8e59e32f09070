// The endpoint in its own process, spoken to by an independent Python peer that
// frames calls to program 3001 and the echo program by hand and sends malformed
// frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testutil/child_process.h"

namespace {

TEST(Endpoint, IndependentPythonPeer) {
  velk::testutil::ChildProcess server;
  int port = server.Start({VELK_RPC_TEST_SERVER, "0"});
  ASSERT_GT(port, 0);
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py != nullptr ? py : "/usr/bin/python3") +
                    " " VELK_RPC_PEER_PY " " + std::to_string(port);
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  EXPECT_EQ(server.Stop(), 0) << "the endpoint did not survive the peer";
}

}  // namespace
