// The table of known clusters, built from core-site.xml and the cluster
// configuration file in a temporary VELK_HOME.
#include "client/known_clusters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/security.h"

namespace velk::fs {
namespace {

namespace fsys = std::filesystem;

uint32_t TestResolver(const char* name) {
  if (std::string(name) == "cldb1") return 0x0a000032;  // 10.0.0.50
  if (std::string(name) == "localhost") return 0x7f000001;
  return 0;
}

// The uri goes in under a mixed-case property name and a lower-case duplicate follows it. A table
// that names cldb1:7222 therefore also proves that property names ignore case and that the first
// value wins; otherwise it would hold second:1.
std::string CoreSite(const std::string& uri) {
  return "<?xml version=\"1.0\"?>\n<configuration>\n"
         "  <property><name>fs.velk.threads</name><value>4</value></property>\n"
         "  <property><name>FS.Default.Name</name><value>" +
         uri +
         "</value></property>\n"
         "  <property><name>fs.default.name</name><value>velkfs://second:1/</value></property>\n"
         "</configuration>\n";
}

class KnownClustersTest : public ::testing::Test {
 public:
  // The home, the variable and the resolver must all be in place before a test builds a parser,
  // because the constructor already reads the files. The directories are made here since Write
  // can't create them.
  void SetUp() override {
    // A writable array, as mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/velk-known-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fsys::create_directories(home_ + "/conf");
    fsys::create_directories(home_ + "/hadoop/hadoop-0.20.2/conf");
    const char* old = std::getenv("VELK_HOME");
    // Copied before setenv runs, which may invalidate the pointer getenv gave.
    if (old != nullptr) oldHome_ = old;
    setenv("VELK_HOME", home_.c_str(), 1);
    SetCldbNameResolver(TestResolver);
  }
  // The environment and the resolver belong to the whole process, so both are put back for the
  // tests that follow. An empty oldHome_ stands for a variable that was not set.
  void TearDown() override {
    SetCldbNameResolver(nullptr);
    if (oldHome_.empty()) {
      unsetenv("VELK_HOME");
    } else {
      setenv("VELK_HOME", oldHome_.c_str(), 1);
    }
    fsys::remove_all(home_);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // parser opens the file. Old content is replaced.
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(home_ + "/" + rel, std::ios::trunc) << text;
  }
  // A file that is not there is no error, so a test may remove what it never wrote.
  void Remove(const std::string& rel) { fsys::remove(home_ + "/" + rel); }
  std::string home_;
  std::string oldHome_;
};

// The table holds these clusters, the first being the default.
void ExpectTable(FCClusterConfParser& p, const std::vector<std::string>& names) {
  // A wrong count leaves this helper only; the calling test goes on.
  ASSERT_EQ(p.NumClusters(), static_cast<int>(names.size()));
  if (names.empty()) {
    EXPECT_EQ(p.GetDefaultClusterName(), nullptr);
    EXPECT_EQ(p.GetDefaultClusterEntry(), nullptr);
    return;
  }
  EXPECT_EQ(std::string(p.GetDefaultClusterName()), names[0]);
  // Checks presence, not position: of the order, only the default in names[0] is verified.
  for (const std::string& n : names) EXPECT_NE(p.LookupCluster(n.c_str()), nullptr) << n;
}

TEST_F(KnownClustersTest, TableFromCoreSiteAndConfiguration) {
  struct Case {
    const char* name;
    const char* coreSite;  // null: no core-site.xml
    const char* conf;      // null: no configuration file
    std::vector<std::string> table;
  };
  // In the last case bad1 fails on the value yes, bad2 on an unknown key and nocldbs for want of
  // an address, which leaves c2, c3 and c4 before the local host. The c4 line has no newline at
  // its end and must still be read.
  const std::vector<Case> cases = {
      {"core-site, one line, then the local host",
       "velkfs://cldb1:7222/",
       "c1 10.0.0.1\n",
       {"cldb1:7222", "c1", "127.0.0.1:7222"}},
      {"another scheme adds nothing", "hdfs://x:8020/", "c1 10.0.0.1\n", {"c1", "127.0.0.1:7222"}},
      {"the scheme ignores case; no port, or port 0, is 7222",
       "VELKFS://cldb1/",
       nullptr,
       {"cldb1:7222"}},
      {"port 0", "velkfs://cldb1:0/", nullptr, {"cldb1:7222"}},
      {"no host adds nothing", "velkfs:///", nullptr, {}},
      {"a host the configuration syntax would read as more is refused",
       "velkfs://a%20secure=true:7222/",
       nullptr,
       {}},
      {"without a configuration file there is no local entry", nullptr, nullptr, {}},
      {"indented lines and comments; refused lines are skipped",
       nullptr,
       "   # indented comment\n"
       "c2 10.0.0.2\n"
       "  c3 10.0.0.3:7223 10.0.0.5\n"
       "bad1 secure=yes 10.0.0.9\n"
       "bad2 nosuchkey=1 10.0.0.8\n"
       "nocldbs\n"
       "c4 10.0.0.4:7222",
       {"c2", "c3", "c4", "127.0.0.1:7222"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // All cases share one home, so a case with a null file would otherwise read the one left by
    // the case before it.
    Remove("hadoop/hadoop-0.20.2/conf/core-site.xml");
    Remove("conf/velk-clusters.conf");
    if (k.coreSite != nullptr)
      Write("hadoop/hadoop-0.20.2/conf/core-site.xml", CoreSite(k.coreSite));
    if (k.conf != nullptr) Write("conf/velk-clusters.conf", k.conf);
    FCClusterConfParser p;
    ExpectTable(p, k.table);
  }
}

TEST_F(KnownClustersTest, LookupsAddingAndClients) {
  Write("conf/velk-clusters.conf",
        "k1 host1,10.0.0.5:7222\n"
        "k2 10.0.0.5:7223;10.0.0.6\n"
        "k3 secure=true localhost:7300\n"
        "k4 10.0.0.7:7222\n");
  FCClusterConfParser p;
  // The four configured clusters and the local host entry.
  ASSERT_EQ(p.NumClusters(), 5);
  struct {
    const char* host;
    uint16_t port;
    const char* cluster;  // null: none
  } lookups[] = {
      {"10.0.0.5", 0, "k1"},       {"10.0.0.5", 7223, "k2"}, {"10.0.0.6", 7223, "k2"},
      {"HOST1", 7222, "k1"},       {"localhost", 0, "k3"},   {"127.0.0.1", 7300, "k3"},
      {"10.0.0.5", 7224, nullptr}, {"", 0, nullptr},         {"127.0.0.1", 7222, "127.0.0.1:7222"},
  };
  for (auto& l : lookups) {
    FCClusterConfEntry* e = p.LookupCluster(l.host, l.port);
    if (l.cluster == nullptr) {
      EXPECT_EQ(e, nullptr) << l.host << ":" << l.port;
    } else {
      ASSERT_NE(e, nullptr) << l.host << ":" << l.port;
      EXPECT_EQ(e->name(), l.cluster) << l.host << ":" << l.port;
    }
  }
  EXPECT_EQ(p.LookupCluster("K2"), p.LookupCluster("k2"));
  EXPECT_EQ(p.LookupCluster(""), nullptr);
  EXPECT_EQ(p.LookupCluster(nullptr), nullptr);
  EXPECT_TRUE(Security::GetSecurityInstance()->IsSecurityEnabled("k3"));

  // The array is the caller's to free. Each element has the address in the upper 32 bits and the
  // port below it. The two addresses of k2, joined by a semicolon, belong to one server, so the
  // count is 1 and the first address stands for it.
  uint64_t* ipPorts = nullptr;
  EXPECT_EQ(p.GetClusterHostPorts(p.LookupCluster("k2"), &ipPorts), 1);
  ASSERT_NE(ipPorts, nullptr);
  EXPECT_EQ(ipPorts[0], (uint64_t{0x0a000005} << 32) | 7223);
  free(ipPorts);
  EXPECT_EQ(p.GetClusterHostPorts(nullptr, &ipPorts), 0);

  // Run-time clusters: only plain hosts, built directly.
  for (const char* bad : {"h1 secure=true", "h;10.0.0.9", "h,10.0.0.9", "h:1", "", "nosuchhost"}) {
    EXPECT_EQ(p.AddCluster(bad, 7222), nullptr) << bad;
  }
  // Here port 0 is refused, though in a core-site.xml address it becomes 7222.
  EXPECT_EQ(p.AddCluster("10.0.0.9", 0), nullptr);
  FCClusterConfEntry* e = p.AddCluster("10.0.0.9", 7555);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name(), "10.0.0.9:7555");
  ASSERT_EQ(e->cldbs().size(), 1u);
  EXPECT_EQ(e->cldbs()[0]->ip(0), 0x0a000009u);
  EXPECT_EQ(e->cldbs()[0]->port(), 7555);
  EXPECT_EQ(p.LookupCluster("10.0.0.9", 7555), e);
  EXPECT_EQ(p.NumClusters(), 6);

  // The first client set stays; a null one is ignored.
  auto* c1 = reinterpret_cast<VelClient*>(0x1000);
  // Neither address holds an object, so the table may store and return these pointers but must not
  // follow them, even when p is destroyed with c1 still set.
  auto* c2 = reinterpret_cast<VelClient*>(0x2000);
  EXPECT_EQ(p.SetClient(e, nullptr), nullptr);
  EXPECT_EQ(p.SetClient(e, c1), c1);
  // The return value is the client in place, so a caller that comes second learns which one to
  // use.
  EXPECT_EQ(p.SetClient(e, c2), c1);
  EXPECT_EQ(p.GetClient(e), c1);
}

// A configuration file that was missing is read by the next ReadConfAgain, one
// call at a time, into the places a first read would have given its clusters;
// once read it is not read again.
TEST_F(KnownClustersTest, ConfigurationReadOnceItIsThere) {
  Remove("conf/velk-clusters.conf");
  Write("hadoop/hadoop-0.20.2/conf/core-site.xml", CoreSite("velkfs://cldb1:7222/"));
  FCClusterConfParser p;
  EXPECT_EQ(p.ConfError(), ENOENT);
  FCClusterConfEntry* early = p.AddCluster("10.0.0.1", 7222);  // a connect by address
  ASSERT_NE(early, nullptr);
  p.SetClient(early, reinterpret_cast<VelClient*>(0x10));
  EXPECT_EQ(p.ReadConfAgain(), ENOENT);
  // The cluster from core-site.xml and the added one; the local host joins only once the file has
  // been read.
  EXPECT_EQ(p.NumClusters(), 2);

  Write("conf/velk-clusters.conf", "c1 10.0.0.1\nc2 10.0.0.2\n");
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Eight calls race for one file. If more than one of them added its clusters, the table would
  // exceed the five entries expected below.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (p.ReadConfAgain() != 0) failed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(p.ConfError(), 0);
  // core-site.xml's cluster, the file's, the local host, then the one added.
  ExpectTable(p, {"cldb1:7222", "c1", "c2", "127.0.0.1:7222", "10.0.0.1:7222"});
  // Both c1 and the early entry have this address, and c1 now stands before it, so the lookup
  // changes its answer. The early pointer stays valid and keeps its client.
  EXPECT_EQ(p.LookupCluster("10.0.0.1", 7222), p.LookupCluster("c1"));
  EXPECT_EQ(p.GetClient(early), reinterpret_cast<VelClient*>(0x10));

  Write("conf/velk-clusters.conf", "c3 10.0.0.3\n");
  EXPECT_EQ(p.ReadConfAgain(), 0);
  EXPECT_EQ(p.NumClusters(), 5);
  EXPECT_EQ(p.LookupCluster("c3"), nullptr);
}

TEST_F(KnownClustersTest, ReleasesItsClientsWhenDestroyed) {
  Write("conf/velk-clusters.conf", "r1 10.0.0.1\nr2 10.0.0.2\n");
  // Static, so that the lambda can reach it without a capture, and cleared because it outlives a
  // single run of the test.
  static std::vector<VelClient*> released;
  released.clear();
  {
    FCClusterConfParser p([](VelClient* c) { released.push_back(c); });
    p.SetClient(p.LookupCluster("r1"), reinterpret_cast<VelClient*>(0x10));
    p.SetClient(p.LookupCluster("r2"), reinterpret_cast<VelClient*>(0x20));
  }
  // Last set, first released. The local host entry has no client, and no call is made for it.
  EXPECT_EQ(released, (std::vector<VelClient*>{reinterpret_cast<VelClient*>(0x20),
                                               reinterpret_cast<VelClient*>(0x10)}));
}

}  // namespace
}  // namespace velk::fs
