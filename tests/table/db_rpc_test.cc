// Get and scan calls over scripted table-server replies (the fuzz targets'
// scripted server): what one try's reply left behind, its data or the drain
// of a refused reply, is never what a later try hands out.
#include "table/db_rpc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../fuzz/fake_server.h"
#include "client/vel_client.h"

namespace velk::fs {
namespace {

constexpr int kRetryable = 119;  // tried again on the same binding

struct Reply {
  std::string msg;
  std::string data;
};

// The scripted server's input: u16 message length, message, u16 data length, data.
std::string Script(const std::vector<Reply>& replies) {
  std::string s;
  auto u16 = [&](size_t n) {
    s.push_back(static_cast<char>(n & 0xff));
    s.push_back(static_cast<char>(n >> 8));
  };
  for (const Reply& r : replies) {
    u16(r.msg.size());
    s += r.msg;
    u16(r.data.size());
    s += r.data;
  }
  return s;
}

// A get reply: status, then one found row per value length.
std::string Get(int status, std::vector<uint32_t> lengths = {}) {
  GetResponse r;
  r.set_status(status);
  for (uint32_t n : lengths) {
    auto* row = r.add_rows();
    row->set_row_status(0);
    auto* v = row->add_values();
    v->set_id(1);
    v->set_length(n);
  }
  return r.SerializeAsString();
}

std::string Scan(int status, std::vector<uint32_t> keyLengths = {}) {
  ScanResponse r;
  r.set_status(status);
  for (uint32_t n : keyLengths) r.add_rows()->set_keylength(n);
  return r.SerializeAsString();
}

// A client whose every call is answered from the script, in call order.
struct ScriptedClient {
  explicit ScriptedClient(const std::vector<Reply>& replies)
      : script(Script(replies)),
        server(reinterpret_cast<const uint8_t*>(script.data()), script.size()) {
    fuzzserver::StartInput();
    fuzzserver::AttachClient(&client, &server, &caches, &server, 2049);
  }
  std::string script;
  fuzzserver::Server server;
  fuzzserver::Caches caches;
  VelClient client{nullptr};
  FidMsg tablet = fuzzserver::Fid(2049, 300, 7);
};

TEST(ScriptedTable, GetHandsOutOnlyTheLastTrysData) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int rc;
    std::string data;  // empty: no data, iov {nullptr, 0}
  } cases[] = {
      // Refused (3 bytes where the row says 4), tried again, then a reply without data.
      {"refused then empty", {{Get(kRetryable, {4}), "abc"}, {Get(0), ""}}, 0, ""},
      // Sound data with a status that is tried again, then a reply without data.
      {"data then empty", {{Get(kRetryable, {4}), "abcd"}, {Get(0), ""}}, 0, ""},
      {"refused then data", {{Get(kRetryable, {4}), "abc"}, {Get(0, {2}), "xy"}}, 0, "xy"},
      {"data then other data", {{Get(kRetryable, {4}), "abcd"}, {Get(0, {2}), "xy"}}, 0, "xy"},
      {"refused last", {{Get(kRetryable, {2}), "xy"}, {Get(0, {4}), "abc"}}, EIO, ""},
      {"rows without their data", {{Get(kRetryable, {2}), "xy"}, {Get(0, {4}), ""}}, EIO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient sc(c.replies);
    GetRequest req;
    req.add_keys()->set_key("k");
    GetResponse resp;
    Arena arena;
    char mark = 0;
    iovec iov{&mark, 1};
    ASSERT_EQ(DBGetRPC(&sc.client, nullptr, sc.tablet, &req, &resp, &iov, &arena), c.rc);
    if (c.rc != 0) continue;
    if (c.data.empty()) {
      EXPECT_EQ(iov.iov_base, nullptr);
      EXPECT_EQ(iov.iov_len, 0u);
    } else {
      ASSERT_NE(iov.iov_base, nullptr);
      EXPECT_EQ(std::string(static_cast<char*>(iov.iov_base), iov.iov_len), c.data);
    }
  }
}

TEST(ScriptedTable, ScanHandsOutOnlyTheLastTrysData) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string data;
  } cases[] = {
      {"data then empty", {{Scan(kRetryable, {4}), "abcd"}, {Scan(0), ""}}, ""},
      {"refused then data", {{Scan(kRetryable, {4}), "abc"}, {Scan(0, {2}), "xy"}}, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient sc(c.replies);
    ScanRequest req;
    ScanResponse resp;
    size_t size = 16;
    char* buf = static_cast<char*>(std::malloc(size));
    size_t got = 99;
    ASSERT_EQ(DBScanRPC(&sc.client, nullptr, sc.tablet, &req, &resp, &buf, &size, &got), 0);
    EXPECT_EQ(std::string(buf, got), c.data);
    std::free(buf);
  }
}

}  // namespace
}  // namespace velk::fs
