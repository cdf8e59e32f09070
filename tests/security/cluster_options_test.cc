// Per-cluster security options, and their hand-off from the cluster configuration
// parser to the process-wide option store.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/cluster_conf_parser.h"
#include "security/security.h"
#include "testutil/security.h"

namespace velk::fs {
namespace {

// Turns a failed read into a visible marker, so that it cannot be confused with an option whose
// value is empty.
std::string Get(VelkClusterOptions& o, const char* cluster, const char* key) {
  char buf[64];
  return o.GetClusterOption(cluster, key, buf, sizeof buf) == 0 ? buf : "<error>";
}

// Before SetParsingDone a read fails with EINVAL, the port is -1 and security counts as off.
// Afterwards an unset option yields its default: port 7443, security off, an empty principal. A
// null cluster still gives port -1.
TEST(ClusterOptionsTest, NothingReadableBeforeParsing) {
  VelkClusterOptions o;
  char buf[16];
  testing::internal::CaptureStderr();
  EXPECT_EQ(o.GetClusterOption("c", "secure", buf, sizeof buf), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: GetClusterOption called without parsing Conf file\n");
  EXPECT_FALSE(o.IsSecurityEnabled("c"));
  EXPECT_EQ(o.GetCldbHttpsPort("c"), -1);
  o.SetParsingDone();
  EXPECT_FALSE(o.IsSecurityEnabled("c"));
  EXPECT_EQ(o.GetCldbHttpsPort("c"), 7443);
  EXPECT_EQ(Get(o, "c", "cldbPrincipal"), "");
  EXPECT_EQ(o.GetCldbHttpsPort(nullptr), -1);
  EXPECT_FALSE(o.IsSecurityEnabled(nullptr));
}

// The rows share one store and depend on their order: c1 must hold TRUE before the row with false
// can be refused as a conflict. Keys and boolean values are matched without regard to case, so
// "true" counts as the same value as "TRUE".
TEST(ClusterOptionsTest, Values) {
  struct Case {
    const char* cluster;
    const char* key;
    const char* value;
    int rc;
  } cases[] = {
      {"c1", "secure", "TRUE", 0},
      {"c1", "secure", "true", 0},        // the same value again
      {"c1", "SECURE", "false", EINVAL},  // a second, different value
      {"c2", "secure", "yes", EINVAL},
      {"p1", "cldbHttpsPort", "65535", 0},
      {"p2", "cldbHttpsPort", "65536", EINVAL},
      {"p3", "cldbHttpsPort", "-1", EINVAL},
      {"p4", "cldbHttpsPort", "abc", 0},
      {"p5", "cldbHttpsPort", "99999999999999999999", EINVAL},
      {"C1", "Secure", "false", 0},  // cluster names keep their case
      {"k1", "kerberosEnable", "True", 0},
      {"c1", "nosuchkey", "1", EINVAL},
      {nullptr, "secure", "true", EINVAL},
  };
  VelkClusterOptions o;
  for (const Case& c : cases) {
    EXPECT_EQ(o.SetClusterOption(c.cluster, c.key, c.value), c.rc)
        << (c.cluster ? c.cluster : "null") << " " << c.key << "=" << c.value;
  }
  EXPECT_TRUE(o.IsSecurityEnabled("c1"));
  EXPECT_FALSE(o.IsSecurityEnabled("C1"));
  EXPECT_FALSE(o.IsSecurityEnabled("c2"));
  EXPECT_EQ(Get(o, "c2", "secure"), "false");  // nothing stored
  EXPECT_EQ(Get(o, "c1", "secure"), "TRUE");   // the text as given
  EXPECT_EQ(o.GetCldbHttpsPort("p1"), 65535);
  // The refused 65536 left no value behind, so the default shows; p4's text was stored and reads
  // as the number 0.
  EXPECT_EQ(o.GetCldbHttpsPort("p2"), 7443);
  EXPECT_EQ(o.GetCldbHttpsPort("p4"), 0);
  EXPECT_TRUE(o.IsUseKerberoseEnabled("k1"));
  char buf[16];
  EXPECT_EQ(o.GetClusterOption("c1", "nosuchkey", buf, sizeof buf), EINVAL);
  // A buffer of exactly the value's length is too short.
  EXPECT_EQ(o.GetClusterOption("c1", "secure", buf, 4), ENOMEM);
  // Four characters and the terminator need 5 bytes.
  EXPECT_EQ(o.GetClusterOption("c1", "secure", buf, 5), 0);
  EXPECT_STREQ(buf, "TRUE");
}

// A token is split at its first equals sign, so cldbPrincipal=a=b yields "a=b". An empty value is
// accepted, while a token without the sign or a null cluster gives EINVAL.
TEST(ClusterOptionsTest, ParseClusterOptionsTokens) {
  // The instance is shared by the whole process, so each token uses its own cluster name; a
  // second, different value for the same cluster and key would be refused.
  Security* sec = Security::GetSecurityInstance();
  char empty[] = "cldbPrincipal=";
  EXPECT_EQ(ParseClusterOptions("opt-a", empty), 0);
  char eq[] = "cldbPrincipal=a=b";
  EXPECT_EQ(ParseClusterOptions("opt-b", eq), 0);
  char noEq[] = "secure";
  EXPECT_EQ(ParseClusterOptions("opt-c", noEq), EINVAL);
  EXPECT_EQ(ParseClusterOptions(nullptr, eq), EINVAL);
  char buf[16];
  ASSERT_EQ(sec->GetCldbPrincipal("opt-a", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(sec->GetCldbPrincipal("opt-b", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a=b");
}

// The parser hands a line's options to the security layer; a refused option
// rejects its line, and the next valid line becomes the default cluster.
TEST(ClusterOptionsTest, ConfigurationLinesRegisterOptions) {
  testutil::TempDir dir;
  const std::string path = dir.File("velk-clusters.conf");
  testutil::WriteFile(path,
                      "bad1 secure=yes 10.0.0.9\n"
                      "sec1 secure=true cldbHttpsPort=8443 10.0.0.1:7222 10.0.0.2\n"
                      "sec2 secure=false 10.0.0.3\n");
  ClusterConfParser parser(path.c_str());
  const char* def = parser.GetDefaultClusterName();
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def, "sec1");
  Security* sec = Security::GetSecurityInstance();
  // The flag is already set although the sec2 line has not been read yet, so options are readable
  // from here on.
  EXPECT_TRUE(sec->IsParsingDone());
  EXPECT_TRUE(sec->IsSecurityEnabled("sec1"));
  EXPECT_EQ(sec->GetCldbHttpsPort("sec1"), 8443);
  EXPECT_FALSE(sec->IsSecurityEnabled("bad1"));
  // Only the lines up to the default were read.
  char buf[16];
  ASSERT_EQ(sec->GetClusterOption("sec2", "secure", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "false");
  // Entry names match regardless of case and the entry keeps the file's spelling, unlike the
  // option store, where c1 and C1 are separate clusters.
  ClusterConfEntry* e = parser.FindEntry("SEC2");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "sec2");
  EXPECT_FALSE(sec->IsSecurityEnabled("sec2"));
}

}  // namespace
}  // namespace velk::fs
