// A test cluster with one file server and a soft-mounted cluster-form client,
// for the file data tests: files made in the root volume's root directory, the
// stored bytes of a file read back through the file server's control channel.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "security/security.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"

namespace velk::fs::testing {

using velk::testutil::TestCluster;

inline FidMsg RootDir() { return velk::testutil::Root(); }

using velk::testutil::FidText;
using velk::testutil::Unhex;

class FileCluster : public ::testing::Test {
 protected:
  // Starts the cluster (extra arguments, e.g. "--local-fs") and the client;
  // secure: a secure cluster, the client with the cluster's user ticket.
  static void StartCluster(const std::vector<std::string>& extra, bool secure = false) {
    tc_ = new TestCluster;
    std::vector<std::string> args = {"--cldbs", "1",         "--fileservers",
                                     "1",       "--cluster", "velk.test"};
    if (secure) args.push_back("--secure");
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(tc_->Start(args));
    setenv("VELK_HOME", tc_->home().c_str(), 1);
    if (secure) setenv("VELK_TICKETFILE_LOCATION", (tc_->home() + "/tickets/client").c_str(), 1);
    static bool inited = false;  // once per process
    if (!inited) {
      ASSERT_EQ(common_init(), 0);
    }
    inited = true;
    if (secure) {
      Security* s = Security::GetSecurityInstance();
      s->SetClusterOption("velk.test", "secure", "true");
      ASSERT_EQ(s->SetTicketAndKeyFile((tc_->home() + "/tickets/client").c_str()), 0);
    }
    DisableHardMount(true);
    uint64_t ip = (uint64_t{TestCluster::kCldbIp} << 32) | tc_->cldbPorts()[0];
    client_ = VelClient::GetClient("velk.test", &ip, 1, 0, 0, 0, nullptr, nullptr, false);
    ASSERT_NE(client_, nullptr);
  }
  static void StopCluster() {
    VelClient::PutClient(client_);
    client_ = nullptr;
    delete tc_;
    tc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
  }

  // A new regular file in the root directory with this chunk size, opened
  // (one reference for the caller).
  static Inode* NewFile(const std::string& name, uint64_t chunkSize) {
    VelClntFileAttr fa;
    fa.mode = 0644;
    fa.mask = BitMask::ChunkSizeBit;
    fa.chunkSize = chunkSize;
    int err = 0;
    VelClntFileAttr resp;
    Inode* in = client_->Create(RootDir(), name.c_str(), fa, nullptr, &err, &resp, nullptr);
    EXPECT_EQ(err, 0) << name;
    return in;
  }
  // Sets the file's compression (canCompress, type) and wire security.
  static void SetCoding(Inode* in, bool compress, uint8_t type, bool wireSecure) {
    VelClntFileAttr fa;
    fa.mask = BitMask::CompressBit | BitMask::CompressorTypeBit | BitMask::WireSecureBit;
    fa.canCompress = compress;
    fa.compressorType = type;
    fa.wireSecurityEnabled = wireSecure;
    ASSERT_EQ(client_->SetAttr(in->primaryFid(), fa), 0);
  }
  // The bytes the file server holds for the file at [off, off + len), cut at
  // the file's end; holes read as zeros. "ERR ..." text on failure.
  static std::string Stored(const FidMsg& f, uint64_t off, uint64_t len) {
    std::string line = tc_->Control("fs0 content " + FidText(f) + " " + std::to_string(off) + " " +
                                    std::to_string(len));
    if (line.rfind("OK ", 0) != 0) return line;
    return Unhex(line.substr(3));
  }
  // Whether the file server holds exactly `want` at [off, off + size) (by
  // zlib crc32, so that large files stay quick to compare).
  static ::testing::AssertionResult StoredIs(const FidMsg& f, uint64_t off,
                                             const std::string& want) {
    std::string line = tc_->Control("fs0 content " + FidText(f) + " " + std::to_string(off) + " " +
                                    std::to_string(want.size()) + " crc");
    char text[32];
    std::snprintf(text, sizeof text, "OK %zu %08lx", want.size(),
                  static_cast<unsigned long>(crc32(crc32(0, nullptr, 0),
                                                   reinterpret_cast<const Bytef*>(want.data()),
                                                   static_cast<uInt>(want.size()))));
    if (line == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stored " << line << ", written " << text;
  }
  // The file's size as the file server holds it.
  static uint64_t StoredSize(const FidMsg& f) {
    std::string line = tc_->Control("fs0 stat " + FidText(f));
    size_t a = line.find("size=");
    return a == std::string::npos ? ~0ull : std::strtoull(line.c_str() + a + 5, nullptr, 10);
  }
  static uint64_t Calls(int proc) { return tc_->Calls("fs0", proc); }

  static inline TestCluster* tc_ = nullptr;
  static inline VelClient* client_ = nullptr;
};

}  // namespace velk::fs::testing
