// The C API against the test cluster in its own processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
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
    setenv("VELK_HOME", cluster_->home().c_str(), 1);
    // The C API's settings: a working directory that exists on the cluster.
    std::string conf = cluster_->home() + "/hadoop/hadoop-0.20.2/conf";
    ASSERT_EQ(system(("mkdir -p " + conf).c_str()), 0);
    std::ofstream(conf + "/core-site.xml")
        << "<configuration><property><name>fs.velk.working.dir</name><value>/</value>"
           "</property><property><name>fs.velk.shmpool.size</name><value>0</value></property>"
           "</configuration>";
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr) << "errno " << errno;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static velk::testutil::TestCluster* cluster_;
  static hdfsFS fs_;
};
velk::testutil::TestCluster* HdfsApi::cluster_ = nullptr;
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
  EXPECT_EQ(hdfsConnect(nullptr, 0), nullptr);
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
  errno = 1234;
  EXPECT_EQ(hdfsExists(fs_, "/no/such/path"), -1);
  EXPECT_EQ(errno, 1234);  // a missing path leaves errno alone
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

}  // namespace
