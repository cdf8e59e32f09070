/*
 * Feeds small configuration texts to ReadCoreSite and checks the Settings that come back, then
 * checks the path helpers on plain strings. Prop builds one property element; Read wraps such
 * elements in a temporary file made by WriteFile, loads it, removes it and returns the settings. A
 * refused value leaves the default in place, so several checks expect a default after a bad value.
 * WriterThreads is checked on top of the loaded settings, since it combines them with a number
 * from the caller.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "hdfs/hdfs_paths.h"
#include "hdfs/hdfs_settings.h"

namespace velk::fs::hdfs {
namespace {

std::string WriteFile(const std::string& body) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal. The file stays on disk until the caller unlinks it.
  char name[] = "/tmp/velk-core-site-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  return name;
}

// Key and value go in unescaped, so they must not hold characters such as < or &.
std::string Prop(const char* k, const char* v) {
  return std::string("<property><name>") + k + "</name><value>" + v + "</value></property>";
}

Settings Read(const std::string& props, bool* loaded = nullptr) {
  std::string path =
      WriteFile("<?xml version=\"1.0\"?><configuration>" + props + "</configuration>");
  Settings s;
  bool ok = ReadCoreSite(path, &s);
  if (loaded != nullptr) *loaded = ok;
  unlink(path.c_str());
  return s;
}

TEST(Settings, DefaultsWithoutAFile) {
  Settings s;
  EXPECT_FALSE(ReadCoreSite("/nonexistent/core-site.xml", &s));
  EXPECT_EQ(s.memPoolSize, 2560);
  EXPECT_EQ(s.globalUmask, 18);
  EXPECT_TRUE(s.jaggregateWrites);
  EXPECT_EQ(WriterThreads(0, s), 8);
  // The elements are never closed, so the load fails. s is the same object as before and must
  // still hold its defaults.
  std::string bad = WriteFile("<configuration><property>");
  EXPECT_FALSE(ReadCoreSite(bad, &s));
  unlink(bad.c_str());
  EXPECT_EQ(s.memPoolSize, 2560);
}

TEST(Settings, ReadSpansAndReadAhead) {
  Settings unset = Read("");
  EXPECT_EQ(unset.readSpansInFlight, 0);
  EXPECT_EQ(unset.readAheadBytes, -1);
  // The second key is in upper case, which shows that property names match without regard to case.
  Settings s =
      Read(Prop("fs.velk.read.spans.inflight", "8") + Prop("FS.VELK.READAHEAD.BYTES", "4194304"));
  EXPECT_EQ(s.readSpansInFlight, 8);
  EXPECT_EQ(s.readAheadBytes, 4194304);
  // 0 is a real value here, distinct from the unset -1.
  EXPECT_EQ(Read(Prop("fs.velk.readahead.bytes", "0")).readAheadBytes, 0);
  // Zero spans or a negative window is no setting.
  EXPECT_EQ(Read(Prop("fs.velk.read.spans.inflight", "0")).readSpansInFlight, 0);
  EXPECT_EQ(Read(Prop("fs.velk.readahead.bytes", "-5")).readAheadBytes, -1);
}

TEST(Settings, BlockSizeAndUmaskPrecedence) {
  const std::string dfs = Prop("dfs.block.size", "134217728");
  const std::string velk = Prop("fs.velk.block.size", "268435456");
  // Both orders are tried because the fs.velk key must win by its name and not by its place in the
  // file.
  for (const std::string& order : {dfs + velk, velk + dfs}) {
    Settings s = Read(order);
    EXPECT_TRUE(s.chunkSizePresentInConf);
    EXPECT_EQ(s.chunkSize, 268435456u);
  }
  // The first dfs.block.size wins among several.
  EXPECT_EQ(Read(dfs + Prop("dfs.block.size", "65536")).chunkSize, 134217728u);
  // Decimal umask: 63 is 077; 0 is no setting; umaskmode wins over umask.
  EXPECT_EQ(Read(Prop("dfs.umask", "63")).globalUmask, 63);
  Settings zero = Read(Prop("dfs.umaskmode", "0"));
  EXPECT_EQ(zero.globalUmask, 18);
  EXPECT_FALSE(zero.umaskPresentInConf);
  EXPECT_EQ(Read(Prop("dfs.umaskmode", "8") + Prop("dfs.umask", "63")).globalUmask, 8);
}

TEST(Settings, ValueRules) {
  struct Case {
    const char* key;
    const char* val;
    int32_t (*get)(const Settings&);
    int32_t want;
  } cases[] = {
      {"fs.velk.shmpool.size", "100", [](const Settings& s) { return s.memPoolSize; }, 100},
      {"fs.velk.shmpool.size", "0", [](const Settings& s) { return s.memPoolSize; }, 2560},
      {"fs.velk.shmpool.size", "99999999999", [](const Settings& s) { return s.memPoolSize; },
       2560},
      {"FS.VELK.RPC.TIMEOUT", "30", [](const Settings& s) { return s.rpcTimeout; }, 30},
      {"fs.velk.rpc.timeout", "29", [](const Settings& s) { return s.rpcTimeout; }, 0},
      {"fs.velk.rpc.timeout", "12abc", [](const Settings& s) { return s.rpcTimeout; }, 0},
      {"fs.velk.slowops.threshold", "7", [](const Settings& s) { return s.slowOpsThreshold; }, 7},
      {"fs.velk.threads", "0", [](const Settings& s) { return WriterThreads(0, s); }, 8},
      {"fs.velk.threads", "3", [](const Settings& s) { return WriterThreads(0, s); }, 3},
      {"fs.velk.threads", "3", [](const Settings& s) { return WriterThreads(5, s); }, 5},
      {"fs.velk.aggregate.writes", "FALSE", [](const Settings& s) { return WriterThreads(0, s); },
       32},
      {"fs.velk.disable.namecache", "True",
       [](const Settings& s) { return int32_t{s.disableNameCache}; }, 1},
      {"fs.velk.io.remoteonly", "yes", [](const Settings& s) { return int32_t{s.disableLocalIO}; },
       0},
  };
  // 99999999999 does not fit in 32 bits and leaves the default 2560. An RPC timeout of 30 is taken
  // while 29 gives 0. For the writer threads a caller's 5 beats the file's 3, and 0 on either side
  // means no choice: the result is then 8, or 32 with write aggregation off. FALSE and True are
  // understood in these spellings, but yes does not count as true.
  for (const Case& c : cases) {
    EXPECT_EQ(c.get(Read(Prop(c.key, c.val))), c.want) << c.key << "=" << c.val;
  }
  // $USERNAME is kept as written in the settings; ExpandUserName replaces it in a separate step.
  Settings t = Read(Prop("fs.velk.trace", "DEBUG") + Prop("fs.velk.working.dir", "/p/$USERNAME"));
  EXPECT_TRUE(t.traceSet);
  EXPECT_EQ(t.trace, "DEBUG");
  EXPECT_EQ(t.workingDir, "/p/$USERNAME");
  // Properties without a name are skipped.
  EXPECT_EQ(Read("<property><value>5</value></property>" + Prop("fs.velk.threads", "4"))
                .configuredThreads,
            4);
}

TEST(Paths, ParsePath) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"/a/b", "/a/b"},
      {"velkfs://host:7222/data", "/data"},
      {"VELKFS://host:7222/data/x", "/data/x"},
      {"velkfs://host:7222", nullptr},
      {"velkfs:rel/x", "rel/x"},
      {"velkfs:/abs", "/abs"},
      {"hdfs://nn/x", nullptr},
      {"rel", "rel"},
  };
  // The scheme matches in either letter case and a host part is skipped, but a URI with a host and
  // no path is refused, as is the hdfs scheme. Without // the rest is taken as it stands, so
  // velkfs:rel/x stays relative.
  for (const Case& c : cases) {
    const char* got = ParsePath(c.in);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.in;
    } else {
      ASSERT_NE(got, nullptr) << c.in;
      EXPECT_STREQ(got, c.want) << c.in;
    }
  }
}

TEST(Paths, ClusterNameJoinAndUser) {
  EXPECT_EQ(ParseClusterName("/velk/c1/x/y", "dflt"), "c1");
  EXPECT_EQ(ParseClusterName("/velk//c2", "dflt"), "c2");
  // An empty name after /velk/ is returned as empty; the default is for a path outside /velk.
  EXPECT_EQ(ParseClusterName("/velk/", "dflt"), "");
  EXPECT_EQ(ParseClusterName("/other", "dflt"), "dflt");

  std::string out;
  int err = 0;
  ASSERT_TRUE(AbsolutePath("/user/a", "x/y", &out, &err));
  EXPECT_EQ(out, "/user/a/x/y");
  ASSERT_TRUE(AbsolutePath("/user/a", "/abs", &out, &err));
  EXPECT_EQ(out, "/abs");
  // /user/a and the joining slash add 8 characters, so the joined path has exactly kMaxPathLen of
  // them and is already too long.
  std::string longName(kMaxPathLen - 8, 'n');
  EXPECT_FALSE(AbsolutePath("/user/a", longName.c_str(), &out, &err));
  EXPECT_EQ(err, ENAMETOOLONG);

  EXPECT_EQ(ExpandUserName("/projects/$USERNAME/tmp/$USERNAME", "alice"),
            "/projects/alice/tmp/alice");
  EXPECT_EQ(ExpandUserName("/plain", "alice"), "/plain");
  WorkingDirectory::Set("/w");
  EXPECT_EQ(WorkingDirectory::Get(), "/w");
}

}  // namespace
}  // namespace velk::fs::hdfs
