// The trace program over real sockets: a process exports it, an independent
// Python peer calls it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testutil/child_process.h"

namespace {

TEST(TraceProgram, IndependentPythonPeer) {
  velk::testutil::ChildProcess server;
  int port = server.Start({VELK_RPC_TEST_SERVER, "0"});
  ASSERT_GT(port, 0);
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py != nullptr ? py : "/usr/bin/python3") +
                    " " VELK_TRACE_PEER_PY " " + std::to_string(port);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
