// The cluster configuration file: lines, comments, CLDB entries, and the
// hand-off of options (to a recording stand-in for the security layer here).
#include "common/cluster_conf_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace velk::fs {
namespace {

// These outlive each test, so SetUp() resets them.
std::vector<std::pair<std::string, std::string>> g_options;
int g_done = 0;

// Accepts every option except those whose value is "yes".
int RecordOption(const char* cluster, char* opt) {
  // The '=' is overwritten in the caller's text to split name from value, so opt must be writable.
  // The recorded string puts it back.
  char* eq = std::strchr(opt, '=');
  if (eq == nullptr) return EINVAL;
  *eq = '\0';
  if (std::strcmp(eq + 1, "yes") == 0) return EINVAL;
  g_options.emplace_back(cluster, std::string(opt) + "=" + (eq + 1));
  return 0;
}
void RecordDone() { g_done++; }
const ClusterOptionHandlers kRecorder = {RecordOption, RecordDone};

// Addresses are numbers with the first octet in the top byte, and 0 means the name is unknown.
uint32_t FakeResolve(const char* name) {
  if (std::strcmp(name, "cldbA") == 0) return 0x0a000065;  // 10.0.0.101
  if (std::strcmp(name, "cldbB") == 0) return 0x0a000066;
  return 0;
}

// Handlers and resolver are process-wide, so they are installed before a test builds its parser
// and removed afterwards. The localhost test at the end depends on that removal, because
// FakeResolve does not know that name.
class ClusterConfParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.clear();
    g_done = 0;
    SetClusterOptionHandlers(&kRecorder);
    SetCldbNameResolver(FakeResolve);
    // mkdtemp writes the final name over the X characters, so this has to be an array and not a
    // pointer to a literal.
    char t[] = "/tmp/velk-conf-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    SetCldbNameResolver(nullptr);
    SetClusterOptionHandlers(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Each call replaces the same file. The temporary stream closes at the end of its statement, so
  // the content is written before the path is returned, and binary mode keeps line ends as given.
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/velk-clusters.conf";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::string dir_;
};

std::string Addr(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// "name port addr addr ..." for each CLDB of an entry.
std::vector<std::string> Describe(const ClusterConfEntry* e) {
  std::vector<std::string> v;
  for (const CLDBHost* h : *e->vec_) {
    // An entry given only by addresses has no host name and is shown as "-".
    std::string s = h->host() ? h->host() : "-";
    s += ' ';
    s += std::to_string(h->port());
    for (int i = 0; i < h->numIps(); i++) {
      s += ' ';
      s += Addr(h->ip(i));
    }
    v.push_back(s);
  }
  return v;
}

TEST_F(ClusterConfParserTest, DefaultClusterTable) {
  struct Case {
    const char* name;
    std::string content;
    const char* defaultName;  // null: none
  } cases[] = {
      {"comment only", "# c0 10.0.0.1\n", nullptr},
      {"empty file", "", nullptr},
      {"first valid line", "c1 10.0.0.1\nc2 10.0.0.2\n", "c1"},
      {"refused option skips the line", "bad secure=yes 10.0.0.9\nc2 10.0.0.2\n", "c2"},
      {"line without CLDBs", "c0 secure=false\nc1 10.0.0.1\n", "c1"},
      {"unresolvable name only", "c0 nosuchhost\nc1 10.0.0.1\n", "c1"},
      {"address 0 only", "c0 0.0.0.0\nc1 10.0.0.1\n", "c1"},
      {"indented comment", "   # c0 10.0.0.9\nc1 10.0.0.1\n", "c1"},
      {"indented entry", "   c1 10.0.0.1\n", "c1"},
      {"blank lines", "\n   \n\nc1 10.0.0.1", "c1"},
      {"tab is no separator", "c0\t10.0.0.1\nc1 10.0.0.1\n", "c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterConfParser p(Write(c.content).c_str());
    const char* d = p.GetDefaultClusterName();
    if (c.defaultName == nullptr) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_STREQ(d, c.defaultName);
    }
  }
}

TEST_F(ClusterConfParserTest, EntriesAndOptions) {
  ClusterConfParser p(Write("bad1 secure=yes 10.0.0.9\n"
                            "c1 secure=true 10.0.0.1:7222 10.0.0.2\n"
                            "c2 host1,10.1.1.1:5181;10.1.1.2 cldbA cldbB:7000\n")
                          .c_str());
  ClusterConfEntry* e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "c1");
  EXPECT_EQ(Describe(e), (std::vector<std::string>{"- 7222 10.0.0.1", "- 7222 10.0.0.2"}));
  EXPECT_EQ(g_options, (std::vector<std::pair<std::string, std::string>>{{"c1", "secure=true"}}));
  // The refused bad1 line does not count as done. The c2 line has no options and still raises the
  // count to 2.
  EXPECT_EQ(g_done, 1);
  e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "c2");
  EXPECT_EQ(Describe(e),
            (std::vector<std::string>{"host1 5181 10.1.1.1 10.1.1.2", "cldbA 7222 10.0.0.101",
                                      "cldbB 7000 10.0.0.102"}));
  EXPECT_EQ(p.GetNextEntry(), nullptr);
  EXPECT_EQ(g_done, 2);

  // The lookup ignores case and works even though GetNextEntry() has already reached the end.
  e = p.FindEntry("C2");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "c2");
  EXPECT_EQ(p.FindEntry("c3"), nullptr);
}

TEST_F(ClusterConfParserTest, AtMostTwelveSpecsAndFiveAddresses) {
  std::string line = "c5";
  // Thirteen single addresses come first, then an option and a fourteenth CLDB. Twelve are kept,
  // so index 11 holds 10.0.0.12.
  for (int i = 1; i <= 13; i++) line += " 10.0.0." + std::to_string(i);
  line += " secure=true 10.0.1.1;10.0.1.2;10.0.1.3;10.0.1.4;10.0.1.5;10.0.1.6\n";
  ClusterConfParser p(Write(line).c_str());
  ClusterConfEntry* e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->vec_->size(), 12u);
  EXPECT_EQ(Addr((*e->vec_)[11]->ip(0)), "10.0.0.12");
  // The option after the ignored CLDB entries is still read.
  EXPECT_EQ(g_options.size(), 1u);

  char spec[] = "10.0.1.1;10.0.1.2;10.0.1.3;10.0.1.4;10.0.1.5;10.0.1.6";
  CLDBHost h(spec);
  EXPECT_EQ(h.numIps(), 5);
  EXPECT_EQ(h.host(), nullptr);
}

// Lines keep every character: a last line without a newline keeps its port, a
// CRLF line loses only its line end, a long line is one line.
TEST_F(ClusterConfParserTest, WholeLines) {
  // Port 7333 is not the default, so it can only come from the far end of this long line.
  std::string longLine = "c2 " + std::string(5000, ' ') + "10.0.0.7:7333";
  ClusterConfParser p(Write("c1 10.0.0.1:7222\r\n" + longLine + "\nc3 10.0.0.3:7222").c_str());
  std::vector<std::string> seen;
  for (ClusterConfEntry* e = p.GetNextEntry(); e != nullptr; e = p.GetNextEntry()) {
    seen.push_back(std::string(e->name_) + " " + Describe(e)[0]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"c1 - 7222 10.0.0.1", "c2 - 7333 10.0.0.7",
                                            "c3 - 7222 10.0.0.3"}));
}

TEST_F(ClusterConfParserTest, OptionsNeedTheSecurityLayer) {
  // With no handlers installed, a line that carries an option is skipped, which makes c2 the
  // default.
  SetClusterOptionHandlers(nullptr);
  ClusterConfParser p(Write("c1 secure=true 10.0.0.1\nc2 10.0.0.2\n").c_str());
  const char* d = p.GetDefaultClusterName();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "c2");
}

TEST_F(ClusterConfParserTest, MissingFile) {
  const std::string path = dir_ + "/absent.conf";
  // The constructor itself prints the error, so capturing has to start before the parser is built.
  testing::internal::CaptureStdout();
  ClusterConfParser p(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error opening " + path + ", err=No such file or directory\n");
  // A parser without a file stays usable and answers every query with null.
  EXPECT_EQ(p.GetDefaultClusterName(), nullptr);
  EXPECT_EQ(p.GetNextEntry(), nullptr);
  EXPECT_EQ(p.FindEntry("c1"), nullptr);
}

TEST_F(ClusterConfParserTest, DefaultPath) {
  setenv("VELK_HOME", dir_.c_str(), 1);
  EXPECT_EQ(DefaultClusterConfPath(), dir_ + "/conf/velk-clusters.conf");
  // The variable is read on each call, so removing it brings back the built-in directory at once.
  unsetenv("VELK_HOME");
  EXPECT_EQ(DefaultClusterConfPath(), "/opt/velk/conf/velk-clusters.conf");
}

TEST(ConvertIPTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  } cases[] = {
      {"10.1.2.3", true, 0x0a010203}, {"1.2.3.4:80", true, 0x01020304},
      {"0.0.0.0", true, 0},           {"10.1.2", false, 0},
      {"a.b.c.d", false, 0},          {"", false, 0},
      {"10..2.3", false, 0},          {"cldb1", false, 0},
  };
  for (const Case& c : cases) {
    // The start value of 99 shows that a failed conversion still stores 0.
    uint32_t ip = 99;
    EXPECT_EQ(ConvertIP(c.text, &ip), c.ok) << c.text;
    EXPECT_EQ(ip, c.ip) << c.text;
  }
}

TEST(CLDBHostTest, ResolvesLocalhost) {
  char spec[] = "localhost:7444";
  CLDBHost h(spec);
  ASSERT_EQ(h.numIps(), 1);
  // Any loopback address is accepted, since only the top octet is compared.
  EXPECT_EQ(h.ip(0) >> 24, 127u);
  EXPECT_STREQ(h.host(), "localhost");
  EXPECT_EQ(h.port(), 7444);
}

}  // namespace
}  // namespace velk::fs
