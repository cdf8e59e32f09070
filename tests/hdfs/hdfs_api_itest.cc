// The C API against the test cluster in its own processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace {

class HdfsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new velk::testutil::TestCluster();
    ASSERT_TRUE(cluster_->Start());
    // A second cluster, known from the same configuration, whose CLDBs the
    // tests may stop.
    other_ = new velk::testutil::TestCluster();
    ASSERT_TRUE(other_->Start({"--cluster", "velk.other"}));
    {
      std::ifstream in(other_->home() + "/conf/velk-clusters.conf");
      std::string line;
      ASSERT_TRUE(std::getline(in, line));
      std::ofstream(cluster_->home() + "/conf/velk-clusters.conf", std::ios::app) << line << "\n";
    }
    setenv("VELK_HOME", cluster_->home().c_str(), 1);
    // The C API's settings: a working directory that exists on the cluster.
    ASSERT_TRUE(cluster_->WriteCoreSite(
        "<property><name>fs.velk.shmpool.size</name><value>0</value></property>"));
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr) << "errno " << errno;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    delete other_;
    other_ = nullptr;
  }
  static velk::testutil::TestCluster* cluster_;
  static velk::testutil::TestCluster* other_;
  static hdfsFS fs_;
};
velk::testutil::TestCluster* HdfsApi::cluster_ = nullptr;
velk::testutil::TestCluster* HdfsApi::other_ = nullptr;
hdfsFS HdfsApi::fs_ = nullptr;

TEST_F(HdfsApi, ConnectGivesOneClientPerCluster) {
  EXPECT_EQ(hdfsConnect("DEFAULT", 0), fs_);
  EXPECT_EQ(hdfsDisconnect(fs_), 0);
  EXPECT_EQ(hdfsConnectNewInstance("default", 0), fs_);
  struct hdfsBuilder* b = hdfsNewBuilder();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hdfsBuilderConfSetStr(b, "k", "v"), 0);
  hdfsBuilderSetNameNode(b, "default");
  EXPECT_EQ(hdfsBuilderConnect(b), fs_);
  hdfsFreeBuilder(b);
  // Another user than the process user is refused, never silently ignored.
  errno = 0;
  EXPECT_EQ(hdfsConnectAsUser("default", 0, "surely-not-this-user"), nullptr);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(hdfsConnect(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A host that is no host name or address, and one without an address.
  errno = 0;
  EXPECT_EQ(hdfsConnect("a b", 7222), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(hdfsConnect("no-such-host.invalid", 7222), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HdfsApi, WorkingDirectory) {
  char buf[64];
  ASSERT_NE(hdfsGetWorkingDirectory(fs_, buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "/");
  errno = 0;
  EXPECT_EQ(hdfsGetWorkingDirectory(fs_, buf, 1), nullptr);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(hdfsSetWorkingDirectory(fs_, "velkfs://h:7222/data"), 0);
  EXPECT_STREQ(hdfsGetWorkingDirectory(fs_, buf, sizeof(buf)), "/data");
  EXPECT_EQ(hdfsSetWorkingDirectory(fs_, "sub"), 0);
  EXPECT_STREQ(hdfsGetWorkingDirectory(fs_, buf, sizeof(buf)), "/data/sub");
  EXPECT_EQ(hdfsSetWorkingDirectory(fs_, "/"), 0);
}

TEST_F(HdfsApi, PathInfoAndAttributesOfTheRoot) {
  EXPECT_EQ(hdfsExists(fs_, "/"), 0);
  // A missing path says so, as libhdfs programs expect.
  errno = 0;
  EXPECT_EQ(hdfsExists(fs_, "/no/such/path"), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(hdfsGetPathInfo(fs_, "/no/such/path"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(hdfsGetHosts(fs_, "/no/such/path", 0, 1), nullptr);
  EXPECT_EQ(errno, ENOENT);
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mKind, kObjectKindDirectory);
  EXPECT_STREQ(info->mName, "/");
  hdfsFreeFileInfo(info, 1);

  ASSERT_EQ(hdfsChmod(fs_, "/", 0751), 0);
  ASSERT_EQ(hdfsUtime(fs_, "/", 0, 42), 0);  // only the access time
  ASSERT_EQ(hdfsUtime(fs_, "/", 5, -1), 0);  // -1: unchanged, as libhdfs callers mean it
  info = hdfsGetPathInfo(fs_, "/");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mPermissions & 0777, 0751);
  EXPECT_EQ(info->mLastAccess, 42);
  EXPECT_EQ(info->mLastMod, 5);
  hdfsFreeFileInfo(info, 1);
  errno = 0;
  EXPECT_EQ(hdfsChown(fs_, "/", "surely-not-a-user-name", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs_, "/not/there/yet"), 268435456);
}

TEST_F(HdfsApi, Namespace) {
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/a/b/c"), 0) << errno;  // parents made too
  EXPECT_EQ(hdfsCreateDirectory(fs_, "/a/b/c"), 0);           // an existing directory
  EXPECT_EQ(hdfsExists(fs_, "/a/b/c"), 0);
  int n = -1;
  hdfsFileInfo* list = hdfsListDirectory(fs_, "/a/b/", &n);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(list[0].mName, "/a/b/c");  // no doubled slash
  EXPECT_EQ(list[0].mKind, kObjectKindDirectory);
  hdfsFreeFileInfo(list, n);

  // A rename to a new name, then into an existing directory under its own name.
  ASSERT_EQ(hdfsRename(fs_, "/a/b/c", "/a/x"), 0) << errno;
  EXPECT_EQ(hdfsExists(fs_, "/a/x"), 0);
  EXPECT_EQ(hdfsExists(fs_, "/a/b/c"), -1);
  ASSERT_EQ(hdfsRename(fs_, "/a/x", "/a/b"), 0) << errno;
  EXPECT_EQ(hdfsExists(fs_, "/a/b/x"), 0);

  // An empty directory lists as a non-NULL array of no entries, freed with 0.
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/e"), 0);
  list = hdfsListDirectory(fs_, "/e", &n);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(n, 0);
  hdfsFreeFileInfo(list, 0);
  errno = 0;
  EXPECT_EQ(hdfsListDirectory(fs_, "/missing", &n), nullptr);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(hdfsDelete(fs_, "/a", 0), -1);  // not empty
  EXPECT_NE(errno, 0);
  EXPECT_EQ(hdfsDelete(fs_, "/a/", 1), 0) << errno;  // the trailing slash is cut
  EXPECT_EQ(hdfsExists(fs_, "/a"), -1);
  EXPECT_EQ(hdfsDelete(fs_, "/e", 0), 0);
  errno = 0;
  EXPECT_EQ(hdfsDelete(fs_, "/", 1), -1);  // the root is never removed
  EXPECT_EQ(errno, EBUSY);
}

// A last part of ".", ".." or "" (after the one trailing slash that is cut)
// names no entry: refused before anything is sent, in both forms.
TEST_F(HdfsApi, DeleteRefusesDotAndEmptyLastParts) {
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/dots/sub/deep"), 0) << errno;
  const char* paths[] = {"/dots/.", "/dots/sub/..", "/dots//", "/dots/./", "/dots/sub/../"};
  for (const char* p : paths) {
    for (int recursive : {1, 0}) {
      uint64_t before = cluster_->Counters("fs0")["calls"];
      errno = 0;
      EXPECT_EQ(hdfsDelete(fs_, p, recursive), -1) << p;
      EXPECT_EQ(errno, EINVAL) << p;
      EXPECT_EQ(cluster_->Counters("fs0")["calls"], before) << p;
    }
  }
  EXPECT_EQ(hdfsExists(fs_, "/dots/sub/deep"), 0);
  EXPECT_EQ(hdfsDelete(fs_, "/dots", 1), 0) << errno;
}

// A recursive delete that fails part way: what it removed is gone from the
// caches too, what it did not remove is still there.
TEST_F(HdfsApi, FailedRecursiveDeletePurgesWhatItRemoved) {
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/part"), 0) << errno;
  for (const char* f : {"/part/f1", "/part/f2", "/part/f3"}) {
    hdfsFile h = hdfsOpenFile(fs_, f, O_WRONLY | O_CREAT, 0, 0, 0);
    ASSERT_NE(h, nullptr) << f << " errno " << errno;
    ASSERT_EQ(hdfsCloseFile(fs_, h), 0);
    ASSERT_EQ(hdfsExists(fs_, f), 0);  // now in the caches
  }
  // The second unlink is refused.
  ASSERT_TRUE(cluster_->Ok("fs0 fault 13 status 13 skip 1 times 1"));
  errno = 0;
  EXPECT_EQ(hdfsDelete(fs_, "/part", 1), -1);
  EXPECT_EQ(errno, EACCES);
  cluster_->Ok("fs0 clear 13");
  int n = -1;
  hdfsFileInfo* list = hdfsListDirectory(fs_, "/part", &n);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(n, 2);  // the first was removed
  for (const char* f : {"/part/f1", "/part/f2", "/part/f3"}) {
    bool listed = false;
    for (int i = 0; i < n; i++) listed = listed || std::string(list[i].mName) == f;
    EXPECT_EQ(hdfsExists(fs_, f), listed ? 0 : -1) << f;
  }
  hdfsFreeFileInfo(list, n);
  EXPECT_EQ(hdfsDelete(fs_, "/part", 1), 0) << errno;
  EXPECT_EQ(hdfsExists(fs_, "/part"), -1);
}

// Another process replaces a file this one has just looked at: a handle
// opened from the cached attributes reads the new file; when a directory
// took the name, the read fails with ESTALE as before.
TEST_F(HdfsApi, AReadOfAFileReplacedByAnotherProcessGoesOnWithTheNewFile) {
  auto write = [](const char* path, const std::string& text) {
    hdfsFile f = hdfsOpenFile(fs_, path, O_WRONLY | O_CREAT, 0, 0, 0);
    ASSERT_NE(f, nullptr) << errno;
    ASSERT_EQ(hdfsWrite(fs_, f, text.data(), static_cast<tSize>(text.size())),
              static_cast<tSize>(text.size()));
    ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  };
  struct Case {
    const char* path;
    const char* how;
    const char* text;  // null: the read fails
  } cases[] = {
      {"/swap/deleted", "file", "the bytes of the new file"},
      {"/swap/renamed", "rename", "bytes of the file renamed over it"},
      {"/swap/dir", "dir", nullptr},
  };
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/swap"), 0) << errno;
  for (const Case& c : cases) {
    write(c.path, "old");
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, c.path);  // path and attributes cached
    ASSERT_NE(info, nullptr) << c.path;
    hdfsFreeFileInfo(info, 1);
    const std::string cmd = std::string(VELK_HDFS_PEER " replace ") + c.path + " " + c.how + " '" +
                            (c.text != nullptr ? c.text : "") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    hdfsFile f = hdfsOpenFile(fs_, c.path, O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr) << c.path << " errno " << errno;
    char buf[64] = {};
    errno = 0;
    const tSize got = hdfsRead(fs_, f, buf, sizeof(buf));
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), c.text)
          << c.path << " errno " << errno;
      EXPECT_EQ(hdfsRead(fs_, f, buf, sizeof(buf)), 0) << c.path;  // and its end
      EXPECT_EQ(hdfsAvailable(fs_, f), static_cast<int>(strlen(c.text)));
    } else {
      EXPECT_EQ(got, -1) << c.path;
      EXPECT_EQ(errno, ESTALE) << c.path;
    }
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0) << c.path;
  }
  EXPECT_EQ(hdfsDelete(fs_, "/swap", 1), 0) << errno;
}

// The hosts of a file whose chunk map the server refuses: NULL with the
// server's error.
TEST_F(HdfsApi, HostsOfAFileWhoseFidMapIsRefused) {
  // Written by another process: this one has no chunk map of it yet.
  const std::string cmd = VELK_HDFS_PEER " write /hosts.bin 200000";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(cluster_->Ok("fs0 fault 6 status 13"));  // GetFidMap
  errno = 0;
  char*** hosts = hdfsGetHosts(fs_, "/hosts.bin", 0, 200000);
  cluster_->Ok("fs0 clear 6");
  EXPECT_EQ(hosts, nullptr);
  EXPECT_EQ(errno, EACCES);
  if (hosts != nullptr) hdfsFreeHosts(hosts);
  hosts = hdfsGetHosts(fs_, "/hosts.bin", 0, 200000);
  ASSERT_NE(hosts, nullptr) << errno;
  EXPECT_NE(hosts[0], nullptr);
  hdfsFreeHosts(hosts);
  EXPECT_EQ(hdfsDelete(fs_, "/hosts.bin", 0), 0);
}

// A connect that no CLDB answers reports the CLDBs' status; capacity and
// usage fail over to the other CLDBs when one dies, and fail with errno when
// none answers.
TEST_F(HdfsApi, ConnectAndCapacityAcrossCldbs) {
  const uint16_t port = other_->cldbPorts()[0];
  ASSERT_TRUE(other_->Ok("cldb notmaster on"));
  errno = 0;
  EXPECT_EQ(hdfsConnect("127.0.0.2", port), nullptr);
  EXPECT_EQ(errno, 30);  // this CLDB cannot serve, from each of them
  ASSERT_TRUE(other_->Ok("cldb notmaster off"));
  hdfsFS two = hdfsConnect("127.0.0.2", port);
  ASSERT_NE(two, nullptr) << errno;
  ASSERT_NE(two, fs_);
  const tOffset cap = hdfsGetCapacity(two);
  ASSERT_GT(cap, 0);
  ASSERT_GE(hdfsGetUsed(two), 0);

  ASSERT_TRUE(other_->Ok("cldb0 kill"));
  other_->Control("cldb1 reset");
  other_->Control("cldb2 reset");
  EXPECT_EQ(hdfsGetCapacity(two), cap);
  EXPECT_GE(hdfsGetUsed(two), 0);
  EXPECT_GE(other_->Calls("cldb1", 61) + other_->Calls("cldb2", 61), 2u);

  ASSERT_TRUE(other_->Ok("cldb1 kill"));
  ASSERT_TRUE(other_->Ok("cldb2 kill"));
  errno = 0;
  EXPECT_EQ(hdfsGetCapacity(two), -1);
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(hdfsGetUsed(two), -1);
  EXPECT_NE(errno, 0);
}

TEST_F(HdfsApi, ArgumentErrors) {
  struct Case {
    const char* what;
    int got;
  } cases[] = {
      {"exists NULL fs", hdfsExists(nullptr, "/")},
      {"exists NULL path", hdfsExists(fs_, nullptr)},
      {"exists empty path", hdfsExists(fs_, "")},
      {"exists other scheme", hdfsExists(fs_, "hdfs://nn/x")},
      {"chown neither", hdfsChown(fs_, "/", nullptr, nullptr)},
      {"utime both zero", hdfsUtime(fs_, "/", 0, 0)},
      {"disconnect NULL", hdfsDisconnect(nullptr)},
      {"threads 0", hdfsSetThreads(0)},
      {"timeout 20", hdfsSetRpcTimeout(20)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, -1) << c.what;
  }
  errno = 0;
  EXPECT_EQ(hdfsCopy(fs_, "/a", fs_, "/b"), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(hdfsMove(fs_, "/a", fs_, "/b"), -1);
  EXPECT_EQ(hdfsSetReplication(fs_, "/a", 3), -1);
  EXPECT_EQ(hdfsGetDefaultBlockSize(fs_), 268435456);
  EXPECT_EQ(hdfsGetDefaultBlockSize(nullptr), -1);
  errno = 0;
  hdfsFreeFileInfo(nullptr, 1);
  EXPECT_EQ(errno, EINVAL);
  hdfsFreeHosts(nullptr);
  EXPECT_GT(hdfsSetThreads(3), -1);
}

// A connect to a secure cluster in a process of its own, with each of the
// test cluster's user tickets: one the cluster accepts connects; with any
// other, or none, the cluster refuses access (EACCES; the trace says why).
TEST(HdfsSecureConnect, ATicketTheClusterRefusesIsEacces) {
  velk::testutil::TestCluster secure;
  ASSERT_TRUE(secure.Start({"--secure", "--cluster", "velk.sec", "--cldbs", "1"}));
  struct Case {
    const char* ticket;
    const char* want;
  } cases[] = {
      {"client", "connected"},
      {"valid", "errno 13"},    // sealed with another key than the client needs
      {"expired", "errno 13"},  // expired
      {"bad", "errno 13"},      // not a ticket
      {"missing", "errno 13"},  // no ticket file
  };
  for (const Case& c : cases) {
    const std::string cmd = "VELK_HOME='" + secure.home() + "' VELK_TICKETFILE_LOCATION='" +
                            secure.home() + "/tickets/" + c.ticket +
                            "' " VELK_HDFS_PEER " connect 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    EXPECT_EQ(pclose(p), 0) << c.ticket;
    EXPECT_EQ(out, std::string(c.want) + "\n") << c.ticket;
  }
}

}  // namespace
