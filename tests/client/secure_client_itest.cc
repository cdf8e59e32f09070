// The cluster client of a secure test cluster, found the way the C API finds
// it (conf/velk-clusters.conf under VELK_HOME), with the user tickets the test
// cluster seals with its server key: the ticket's identity becomes the process
// identity, impersonation is on, and every call goes over the authenticated,
// encrypted transport.
// Process-wide state changes here, so this suite has its own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/identity.h"
#include "client/known_clusters.h"
#include "client/vel_client.h"
#include "security/security.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;

constexpr uint32_t kTicketUid = 4242;  // the user of the cluster's "external" ticket

FidMsg Root() {
  FidMsg f;
  f.set_cid(2049);
  f.set_cinum(16);
  f.set_uniq(2);
  return f;
}

class SecureClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(common_init(), 0); }

  // Starts a secure cluster of this name, selects one of its ticket files and
  // makes the client from the cluster's configuration line.
  std::unique_ptr<VelClient> Start(const char* name, const char* ticket) {
    if (!tc_.Start({"--secure", "--cluster", name, "--cldbs", "1"})) return nullptr;
    setenv("VELK_HOME", tc_.home().c_str(), 1);
    if (Security::GetSecurityInstance()->SetTicketAndKeyFile(
            (tc_.home() + "/tickets/" + ticket).c_str()) != 0) {
      return nullptr;
    }
    FCClusterConfParser conf;
    FCClusterConfEntry* e = conf.LookupCluster(name);
    if (e == nullptr) return nullptr;
    uint64_t* ips = nullptr;
    int n = conf.GetClusterHostPorts(e, &ips);
    DisableHardMount(true);
    VelClient* c = VelClient::GetClient(name, ips, n, 0, 0, 0, nullptr, nullptr, false);
    free(ips);
    return std::unique_ptr<VelClient>(c);
  }
  int CreateInRoot(VelClient* c, const std::string& name) {
    CreateRequest req;
    *req.mutable_parent() = Root();
    req.set_name(name);
    req.mutable_sattr()->set_mode(0644);
    c->AddCreds(req.mutable_creds(), nullptr, nullptr);
    CreateResponse resp;
    return c->Rpc(
        Root(), true, [] { return FsProc::Create; }, req, &resp);
  }

  TestCluster tc_;
};

TEST_F(SecureClient, TicketOfTheProcessUser) {
  auto c = Start("velk.sec", "client");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->securityEnabled());
  EXPECT_TRUE(c->dataSecurityOn());
  EXPECT_TRUE(ImpersonationEnabled());
  EXPECT_EQ(CurrentIdentity()->uid, static_cast<uint32_t>(getuid()));
  EXPECT_EQ(CurrentIdentity()->gids, (std::vector<uint32_t>{static_cast<uint32_t>(getgid())}));
  EXPECT_TRUE(Security::GetSecurityInstance()->IsSecurityEnabled("velk.sec"));
  // With the user's ticket at hand, start-up fetches no server key.
  EXPECT_EQ(tc_.Calls("cldb0", 190), 0u);
  EXPECT_GE(tc_.Calls("cldb0", 5), 1u);
  VelClntFileAttr fa;
  EXPECT_EQ(c->GetAttr(Root(), &fa, nullptr), 0);
  EXPECT_EQ(fa.fileType, FTDirectory);
  EXPECT_EQ(CreateInRoot(c.get(), "mine"), 0);
  FidMsg f;
  EXPECT_EQ(c->LookupFid("/mine", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), 0);
}

TEST_F(SecureClient, TicketOfAnotherUserBecomesTheProcessIdentity) {
  auto c = Start("velk.ext", "client-external");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->securityEnabled());
  auto id = CurrentIdentity();
  EXPECT_EQ(id->uid, kTicketUid);
  EXPECT_EQ(id->euid, kTicketUid);
  // The local file server would see the wrong owner: local I/O is off.
  EXPECT_FALSE(configuredLocalIO.load());
  CredentialsMsg creds;
  ASSERT_EQ(c->AddCreds(&creds, nullptr, nullptr), 0);
  EXPECT_EQ(creds.uid(), kTicketUid);
  VelClntFileAttr fa;
  EXPECT_EQ(c->GetAttr(Root(), &fa, nullptr), 0);
  // The root directory belongs to the process user: the ticket's user may not
  // write there.
  EXPECT_EQ(CreateInRoot(c.get(), "theirs"), EACCES);

  // A secure cluster without a ticket of the user: the identity is re-read
  // from the process, and the client is still made.
  Security::GetSecurityInstance()->SetClusterOption("velk.noticket", "secure", "true");
  VelClient none("velk.noticket");
  EXPECT_TRUE(none.securityEnabled());
  EXPECT_EQ(CurrentIdentity()->uid, static_cast<uint32_t>(getuid()));
}

}  // namespace
}  // namespace velk::fs
