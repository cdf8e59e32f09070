// The endpoint's ONC port in its own process, spoken to by an independent
// Python peer: good calls, and malformed records that must close only their
// own connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testutil/child_process.h"

namespace {

TEST(Onc, IndependentPythonPeer) {
  velk::testutil::ChildProcess server;
  ASSERT_GT(server.Start({VELK_RPC_TEST_SERVER, "0"}), 0);
  ASSERT_GT(server.oncPort(), 0);
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py != nullptr ? py : "/usr/bin/python3") +
                    " " VELK_RPC_SOURCE_DIR "/onc_peer.py " + std::to_string(server.oncPort());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(server.Stop(), 0) << "the endpoint did not survive the peer";
}

}  // namespace
