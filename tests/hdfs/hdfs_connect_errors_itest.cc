// hdfsConnect without a usable installation says why in errno. The library
// reads the configuration once per process, so each case runs in a child
// process of its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "velk/hdfs.h"

namespace {

constexpr uid_t kNobody = 65534;

// Runs hdfsConnect("default", 0) with this VELK_HOME in a child (as user
// nobody when asked and we are root); the errno it left, or -1 when it
// connected, or -2 when the child did not end normally.
int ConnectErrno(const std::string& home, bool asNobody) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VELK_HOME", home.c_str(), 1);
    if (asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(120);
    }
    errno = 0;
    hdfsFS fs = hdfsConnect("default", 0);
    _exit(fs != nullptr ? 121 : (errno > 0 && errno < 120 ? errno : 122));
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -2;
  int code = WEXITSTATUS(st);
  if (code == 121) return -1;
  return code == 122 ? 0 : code;
}

TEST(HdfsConnectErrors, EachCauseHasItsErrno) {
  char tmpl[] = "/tmp/velk-connect-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string noConf = root + "/no-conf";
  const std::string unreadable = root + "/unreadable";
  ASSERT_EQ(mkdir(noConf.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(unreadable.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((unreadable + "/conf").c_str(), 0755), 0);
  const std::string conf = unreadable + "/conf/velk-clusters.conf";
  std::ofstream(conf) << "velk.test 127.0.0.2:7222\n";
  ASSERT_EQ(chmod(conf.c_str(), 0), 0);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);

  struct Case {
    const char* what;
    std::string home;
    bool asNobody;
    int err;
  } cases[] = {
      {"VELK_HOME missing", root + "/missing", false, ENOENT},
      {"no conf/ under VELK_HOME", noConf, false, ENOENT},
      {"configuration not readable", unreadable, true, EACCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectErrno(c.home, c.asNobody), c.err) << c.what;
  }
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
