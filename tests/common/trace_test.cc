// The trace log: level filtering, the line formats, write-out and wrapping of the
// buffer, modes, log files and rotation, and the offline dump of a saved buffer
// (which must stay within its buffer whatever the file holds).
#include "common/trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ip_port.h"
#include "runtime/dispatch.h"

namespace velk::fs {
namespace {

namespace fsys = std::filesystem;
using TS = GTraceSingleThread;

// Returns the whole file from its start on every call, not just what is new, so tests that read
// twice look at the last lines or at a grown line count. Reading to the end leaves the position
// there, and later writes append.
std::string ReadAll(FILE* fp) {
  std::fflush(fp);
  std::string s;
  std::rewind(fp);
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, fp)) > 0) s.append(b, n);
  return s;
}

// Splits at line ends and drops them. A final line end adds no empty element, and a last line
// without one still counts.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Runs f with standard output sent to a file; returns what it printed.
template <class F>
std::string CaptureStdout(F f) {
  // Text already buffered must go to the real standard output before descriptor 1 is switched, or
  // it would show up in the captured string.
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  f();
  // Flushed before the descriptor is restored, so that what f printed lands in the temporary file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string s = ReadAll(tmp);
  std::fclose(tmp);
  return s;
}

// One trace object with a single buffer, writing to a temporary file. Module levels are global, so
// they are saved and restored around each test.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int m = 0; m < Module::Total; m++) saved_[m] = ModuleInfo[m].level.load();
    out_ = std::tmpfile();
    ASSERT_EQ(gt_.Initialize(TS::kDefaultSize, GTraceMode::DEFAULT, true, nullptr, 1024, 1), 0);
    gt_.SetFile(out_);
  }
  void TearDown() override {
    for (int m = 0; m < Module::Total; m++) ModuleInfo[m].level.store(saved_[m]);
    // The trace object is destroyed only after TearDown, so it must let go of out_ before the file
    // is closed.
    gt_.SetFile(stderr);
    std::fclose(out_);
  }
  // Waits for lines already handed to the output, but does not write out entries that still sit in
  // the buffer: in DEFAULT mode those stay unseen until an error, a full buffer or a Dump.
  std::string Output() {
    gt_.FlushOutput();
    return ReadAll(out_);
  }
  TS* buf() { return gt_.Buffer(0); }
  // An entry with a chosen time, written through the two halves of a call.
  void Fake(uint64_t sec, uint64_t usec, const char* fmt, uint64_t num, uint8_t level = 3) {
    uint64_t* w;
    // AllocEntry links the new entry to its neighbours, so the assignment below has to carry
    // nextEntry and prevEntry over. Everything else, the time included, is chosen here, which
    // Gtrace would not allow.
    TS::Entry* e = buf()->AllocEntry(1, &w);
    ASSERT_NE(e, nullptr);
    *e = TS::Entry{level,
                   Module::Global,
                   1,
                   1,
                   FileId::CommonTrace,
                   7,
                   e->nextEntry,
                   e->prevEntry,
                   sec,
                   usec,
                   0,
                   reinterpret_cast<uintptr_t>(fmt)};
    // The single argument word follows the entry's fixed part, matching the length of 1 given
    // above.
    w[0] = num;
    buf()->FlushEntry(e, w, false);
  }

  GTrace gt_;
  FILE* out_ = nullptr;
  uint8_t saved_[Module::Total];
};

const char* kLine =
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{4} (FATAL|ERROR|WARN|INFO|DEBUG) \S+ \S+:\d+ (Thread: \d+ )?)";

TEST_F(TraceTest, LevelsFilterAndErrWritesOutOldestFirst) {
  // Client's level is 1: Info and Warn are not recorded, Err is, and forces output.
  gt_.Gtrace(FileId::CommonTrace, 10, Module::Client, TraceLevel::Info, 42, "info %d", 1);
  gt_.Gtrace(FileId::CommonTrace, 11, Module::Client, TraceLevel::Warn, 42, "warn");
  EXPECT_EQ(buf()->current(), 0u);
  gt_.Gtrace(FileId::CommonTrace, 12, Module::Global, TraceLevel::Info, 0, "kept %d", 2);
  // An entry takes 48 bytes plus 8 for each argument word, so one number makes 56.
  EXPECT_EQ(buf()->current(), 56u);
  EXPECT_EQ(Output(), "");
  // The %s gets a character, which is stored as a number. The formatter prints (?) for it instead
  // of following it as a pointer.
  gt_.Gtrace(FileId::CommonTrace, 13, Module::Client, TraceLevel::Err, 42, "failed %d/%s", 5, 'x');
  gt_.Gtrace(FileId::CommonTrace, 14, Module::Client, TraceLevel::Err, 42, "failed %s, err %d",
             "open", 2);
  auto l = Lines(Output());
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::regex_search(l[0], std::regex(std::string(kLine) + "kept 2$"))) << l[0];
  EXPECT_TRUE(std::regex_search(
      l[1], std::regex(std::string(kLine) + R"(failed 5/\(\?\)$)")))  // %s on a number
      << l[1];
  // The Global entry was given id 0, and its line has no Thread part; the Client lines with id 42
  // do.
  EXPECT_NE(l[0].find(" INFO Global src/common/trace.cc:12 kept 2"), std::string::npos) << l[0];
  EXPECT_NE(l[2].find(" ERROR Client src/common/trace.cc:14 Thread: 42 failed open, err 2"),
            std::string::npos)
      << l[2];
  // Writing out on an error also empties the buffer.
  EXPECT_EQ(buf()->current(), 0u);
}

TEST_F(TraceTest, SetTraceLevel) {
  int got = 1;
  auto cb = [](void* a, int e) { *static_cast<int*>(a) = e; };
  // Valid levels run from 0 to 4. A refused call reports -22 through the callback and leaves the
  // level alone.
  gt_.SetTraceLevel(Module::Client, 5, cb, &got);
  EXPECT_EQ(got, -22);
  // Modules are numbered from 0 to 50, so 51 is the first number out of range.
  gt_.SetTraceLevel(51, 3, cb, &got);
  EXPECT_EQ(got, -22);
  EXPECT_EQ(ModuleInfo[Module::Client].level.load(), 1);
  gt_.SetTraceLevel(Module::Client, 4, cb, &got);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ModuleInfo[Module::Client].level.load(), 4);
  // Raising a module to Debug also turns on this shared flag.
  EXPECT_TRUE(TS::debugTraceEnabled_.load());
  gt_.Gtrace(FileId::CommonTrace, 10, Module::Client, TraceLevel::Debug, 1, "now recorded");
  // No arguments, so just the 48 fixed bytes.
  EXPECT_EQ(buf()->current(), 48u);
  EXPECT_EQ(ModuleInfo[Module::Hoststats].defaultLevel, 3);
  // The level in force and the default are separate values: Hoststats runs at 1 here though its
  // default is 3.
  EXPECT_EQ(ModuleInfo[Module::Hoststats].level.load(), 1);
  EXPECT_STREQ(ModuleInfo[Module::LibHdfsFCClusterconf].name, "LibHdfsFCClusterConf");
  EXPECT_STREQ(FileIdInfo[FileId::Total], "Total");
}

TEST_F(TraceTest, ArgumentShapesAndStrings) {
  ASSERT_EQ(gt_.Buffer(0)->mode(), GTraceMode::DEFAULT);
  // In this mode each call produces its own line, so the calls below can be matched to lines by
  // number. The second argument of each call is a line number and serves as that label.
  gt_.SetMode(GTraceMode::CONTINUOUS);
  std::string hundred(100, 'y');
  const char* none = nullptr;
  gt_.Gtrace(1, 1, Module::Global, 1, 0, "[%s]", hundred.c_str());
  gt_.Gtrace(1, 2, Module::Global, 1, 0, "[%s]", none);
  gt_.Gtrace(1, 3, Module::Global, 1, 0, "%d %d %s", 7, 8, "after");       // 0x15
  gt_.Gtrace(1, 4, Module::Global, 1, 0, "%u %s %s", 9u, "a", "b");        // 0x16
  gt_.Gtrace(1, 5, Module::Global, 1, 0, "%s %s %d", "a", "b", 3);         // 0x12
  gt_.Gtrace(1, 6, Module::Global, 1, 0, "%s%s%s", "x", "y", "z");         // 0x14
  gt_.Gtrace(1, 7, Module::Global, 1, 0, "%s%s%s%s", "1", "2", "3", "4");  // 0x13
  gt_.Gtrace(1, 8, Module::Global, 1, 0, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8,
             9, 0, 1, 2, 3, 4, 5, 6);
  gt_.Gtrace(1, 9, Module::Global, 1, 0, "100%% %lx %lu |%-3c| %5.2s", 255ul, ~0ul, 'q', "abc");
  // One argument for four conversions: the second %d and the %s have none and print (?), while %n
  // prints nothing, which leaves two spaces between them in the expected text.
  gt_.Gtrace(1, 10, Module::Global, 1, 0, "%d %d %n %s", 1);
  gt_.Gtrace(1, 11, Module::Global, 1, 0, "%p", reinterpret_cast<void*>(0x1234));
  // A message longer than a line is cut, and its line still ends.
  gt_.Gtrace(1, 12, Module::Global, 1, 0,
             "%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d%256d", 1,
             2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6);
  gt_.Gtrace(1, 13, Module::Global, 1, 0, "next");
  auto l = Lines(Output());
  ASSERT_EQ(l.size(), 14u);  // the mode line, then one per call
  EXPECT_EQ(l[0], "Setting continuous mode");
  // Searching from position 30 skips the colons of the time, which fills the first 24 characters.
  // The next colon is the one before the line number, so the result starts with that number and
  // then the message.
  auto msg = [&](size_t i) { return l[i].substr(l[i].find(':', 30) + 1); };
  // A string argument keeps at most 63 characters of its text, so 100 come back as 63.
  EXPECT_EQ(msg(1), "1 [" + std::string(63, 'y') + "]");
  EXPECT_EQ(msg(2), "2 [(nil)]");
  EXPECT_EQ(msg(3), "3 7 8 after");
  EXPECT_EQ(msg(4), "4 9 a b");
  EXPECT_EQ(msg(5), "5 a b 3");
  EXPECT_EQ(msg(6), "6 xyz");
  EXPECT_EQ(msg(7), "7 1234");
  EXPECT_EQ(msg(8), "8 1234567890123456");
  // Width and precision are honoured: %5.2s takes ab from abc and pads it to five columns, and
  // with the space in the format that gives four spaces after the bar.
  EXPECT_EQ(msg(9), "9 100% ff 18446744073709551615 |q  |    ab");
  EXPECT_EQ(msg(10), "10 1 (?)  (?)");
  EXPECT_EQ(msg(11), "11 0x1234");
  // Sixteen columns of 256 make 4096 characters before the line's prefix is even added, so the
  // message must be cut.
  EXPECT_EQ(l[12].size(), 4094u);  // 4096 bytes with the line end and the NUL
  EXPECT_EQ(msg(13), "13 next");
}

TEST_F(TraceTest, FullBufferIsWrittenOutAndStartsAgain) {
  ASSERT_EQ(gt_.Initialize(1024, GTraceMode::DEFAULT, true, nullptr, 1024, 1), 0);
  gt_.SetFile(out_);
  // 56-byte entries: 18 fit below 1024, the 19th writes them out and goes to 0.
  for (int i = 0; i < 18; i++) gt_.Gtrace(1, 1, Module::Global, TraceLevel::Info, 0, "e%d", i);
  // 18 entries of 56 bytes end at 1008. One more would end at 1064, past the 1024 of this buffer.
  EXPECT_EQ(buf()->current(), 18u * 56);
  EXPECT_EQ(Output(), "");
  gt_.Gtrace(1, 1, Module::Global, TraceLevel::Info, 0, "e%d", 18);
  auto l = Lines(Output());
  // Only the 18 older entries are written; e18, which triggered the write-out, is in the emptied
  // buffer.
  ASSERT_EQ(l.size(), 18u);
  EXPECT_NE(l.front().find("e0"), std::string::npos);
  EXPECT_NE(l.back().find("e17"), std::string::npos);
  EXPECT_EQ(buf()->current(), 56u);
  // prev() is the offset of the newest entry, here the one that went to the start.
  EXPECT_EQ(buf()->prev(), 0u);
  gt_.Dump();
  EXPECT_NE(Lines(Output()).back().find("e18"), std::string::npos);
}

TEST_F(TraceTest, TimeTextsAndShortMode) {
  // Times within the same 100 µs print the same text; the next 100 µs does not.
  Fake(1700000000, 1000, "a%d", 1);
  Fake(1700000000, 1099, "b%d", 2);
  Fake(1700000000, 1100, "c%d", 3);
  gt_.Dump();
  auto l = Lines(Output());
  ASSERT_EQ(l.size(), 3u);
  // The first 24 characters hold the date, the time, a comma and four digits counting units of 100
  // µs: 1000 and 1099 µs both give 0010, and 1100 gives 0011.
  EXPECT_EQ(l[0].substr(0, 24), l[1].substr(0, 24));
  EXPECT_EQ(l[0].substr(19, 5), ",0010");
  EXPECT_EQ(l[2].substr(19, 5), ",0011");

  // A second file keeps the short-mode lines apart from the three already written, so the counts
  // below start from zero.
  FILE* o2 = std::tmpfile();
  gt_.SetFile(o2);
  gt_.SetMode(GTraceMode::CONTINUOUS_SHORT);
  Fake(1700000001, 0, "x%d", 1);
  // Half a second after x, thus within the same second: short mode prints the time only when the
  // second changes, so y goes without and z gets one again.
  Fake(1700000001, 500000, "y%d", 2);
  Fake(1700000002, 0, "z%d", 3);
  gt_.FlushOutput();
  auto s = Lines(ReadAll(o2));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "Setting continuous short mode");
  EXPECT_TRUE(std::regex_match(s[1], std::regex(R"(\d\d:\d\d:\d\d src/common/trace.cc:7 x1)")))
      << s[1];
  EXPECT_EQ(s[2], "src/common/trace.cc:7 y2");
  EXPECT_TRUE(std::regex_match(s[3], std::regex(R"(\d\d:\d\d:\d\d src/common/trace.cc:7 z3)")));
  // Seconds beyond 2^31 (after January 2038) print once per second too.
  Fake(2200000000, 0, "p%d", 4);
  Fake(2200000000, 1, "q%d", 5);
  gt_.FlushOutput();
  s = Lines(ReadAll(o2));
  // The file is read again from its start: the four lines from before and the two new ones.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_TRUE(std::regex_match(s[4], std::regex(R"(\d\d:\d\d:\d\d src/common/trace.cc:7 p4)")));
  EXPECT_EQ(s[5], "src/common/trace.cc:7 q5");
  gt_.SetMode(GTraceMode::DEFAULT);
  EXPECT_EQ(Lines(ReadAll(o2)).back(), "Unsetting continuous mode");
  // The trace object must stop using o2 before it is closed.
  gt_.SetFile(out_);
  std::fclose(o2);
}

TEST_F(TraceTest, HeaderPrintAndResize) {
  GTraceSingleThread::Header h;
  h.hostname = "node1";
  // The address is a plain number with the first part in the highest byte: 0x0A000001 is printed
  // as 10.0.0.1.
  h.ip = 0x0A000001;
  h.port = 5660;
  h.pid = 42;
  h.program = "fileclient";
  h.startTime = timeval{1700000000, 0};
  gt_.SetHeader(&h);
  gt_.Gtrace(1, 1, Module::Global, TraceLevel::Info, 0, "first %d", 1);
  gt_.Gtrace(1, 2, Module::Global, TraceLevel::Info, 0, "second %d", 2);
  char pb[4096];
  // Print fills the caller's memory and returns the length. Unlike Dump it leaves the entries in
  // place, as the later checks that find them again show.
  int n = gt_.Print(pb, sizeof pb);
  auto l = Lines(std::string(pb, n));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\S+ \S+ Program: fileclient on Host: node1 )"
                                                R"(IP: 10\.0\.0\.1, Port: 5660, PID: 42)")))
      << l[0];
  EXPECT_NE(l[1].find("second 2"), std::string::npos);  // newest first
  EXPECT_NE(l[2].find("first 1"), std::string::npos);
  EXPECT_EQ(gt_.Print(pb, 30), 30);  // cut to the space

  // An unsuitable size returns 22; asking for the size already in use succeeds.
  EXPECT_EQ(gt_.Resize(1000), 22);
  EXPECT_EQ(gt_.Resize(TS::kDefaultSize), 0);
  EXPECT_EQ(gt_.Resize(4096), 0);
  EXPECT_EQ(Lines(Output()).back(), "****** Resizing trace buffer new size is 4096 bytes.");
  gt_.Gtrace(1, 3, Module::Global, TraceLevel::Info, 0, "third %d", 3);
  n = gt_.Print(pb, sizeof pb);
  l = Lines(std::string(pb, n));
  // The header, then third, second and first: Resize keeps the old buffer's entries, and Print
  // goes on into them after the new ones.
  ASSERT_EQ(l.size(), 4u);  // the new buffer, then the old one
  EXPECT_NE(l[1].find("third"), std::string::npos);
  EXPECT_NE(l[3].find("first"), std::string::npos);
  gt_.SetMode(GTraceMode::CONTINUOUS);  // header line, then the buffered entries, old first
  l = Lines(Output());
  ASSERT_GE(l.size(), 5u);
  // The last five lines are the mode line, the header and the three entries. Written output runs
  // from old to new, the reverse of Print, and spans both buffers.
  EXPECT_EQ(l[l.size() - 5], "Setting continuous mode");
  EXPECT_NE(l[l.size() - 4].find("Program: fileclient"), std::string::npos);
  EXPECT_NE(l[l.size() - 3].find("first 1"), std::string::npos);
  EXPECT_NE(l[l.size() - 1].find("third 3"), std::string::npos);
  // Clears the header while h, a local of this test, still exists.
  gt_.SetHeader(nullptr);
}

TEST(TraceIdPrinters, Formats) {
  char b[64];
  // The top two bits select the kind of id, the port sits from bit 32 up and the address in the
  // low 32 bits. With 1 in the top bits the id is printed; with 0 or 3, as below, the result is an
  // empty string and 0.
  uint64_t qox = (1ull << 62) | (5660ull << 32) | 0x0A000001;
  EXPECT_EQ(QoxPrintIDBuf(b, sizeof b, qox), 14);
  EXPECT_STREQ(b, "10.0.0.1:5660 ");
  EXPECT_EQ(QoxPrintIDBuf(b, sizeof b, 0x0A000001), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(QoxPrintIDBuf(b, sizeof b, (3ull << 62) | 1), 0);
  // Here the address is in the high half, and the low half is printed in hexadecimal: 42 becomes
  // 0x2a.
  NFSPrintIDBuf(b, sizeof b, (0x0A000001ull << 32) | 42);
  EXPECT_STREQ(b, "10.0.0.1[0x2a] ");
  FCPrintIDBuf(b, sizeof b, 1234);
  EXPECT_STREQ(b, "Thread: 1234 ");
  // Returns the characters that fit, 4 plus the terminator, not the full length snprintf would
  // report.
  EXPECT_EQ(FCPrintIDBuf(b, 5, 1234), 4);
}

// The address helper every diagnostic line uses, checked against inet_ntop.
TEST(TraceIdPrinters, IpPort) {
  for (uint32_t ip : {0u, 0x7f000002u, 0x0a000001u, 0xc0a80164u, 0xffffffffu}) {
    for (uint16_t port : {uint16_t{0}, uint16_t{5660}, uint16_t{65535}}) {
      // IpPort takes the address in host byte order, while inet_ntop expects network order, hence
      // the htonl.
      in_addr a{htonl(ip)};
      char dotted[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, &a, dotted, sizeof dotted), nullptr);
      EXPECT_EQ(std::string(IpPort(ip, port).c_str()),
                std::string(dotted) + ":" + std::to_string(port));
    }
  }
  char b[8];
  EXPECT_EQ(FormatIpPort(b, sizeof b, 0xffffffffu, 65535), 7);  // cut, still terminated
  EXPECT_STREQ(b, "255.255");
  // With no room at all, not even for the terminator, the result is 0.
  EXPECT_EQ(FormatIpPort(b, 0, 1, 1), 0);
}

// VELK_TRACE prints the text as it is, and only when the module's level lets the
// line's level through; Fatal lines always print.
TEST(TraceMacro, LevelsGovernTheLines) {
  // The level is global and is changed for each case, so it is put back after the loop.
  uint8_t saved = ModuleInfo[Module::RPC].level.load();
  struct Case {
    uint8_t moduleLevel;
    bool err, info, fatal;
  } cases[] = {{TraceLevel::Fatal, false, false, true},
               {TraceLevel::Err, true, false, true},
               {TraceLevel::Debug, true, true, true}};
  for (const Case& c : cases) {
    ModuleInfo[Module::RPC].level.store(c.moduleLevel);
    testing::internal::CaptureStderr();
    VELK_TRACE(RPC, Err, "err %d.%s\n", 7, "x");
    VELK_TRACE(RPC, Info, "info %u\n", 8u);
    VELK_TRACE(RPC, Fatal, "fatal\n");
    std::string out = testing::internal::GetCapturedStderr();
    // The expected text is built from the case's flags in the order of the three calls, so one
    // comparison covers both missing and extra lines.
    std::string want = std::string(c.err ? "err 7.x\n" : "") + (c.info ? "info 8\n" : "") +
                       (c.fatal ? "fatal\n" : "");
    EXPECT_EQ(out, want) << int(c.moduleLevel);
  }
  ModuleInfo[Module::RPC].level.store(saved);
  // A line longer than the formatting buffer arrives whole.
  std::string longText(5000, 'L');
  // RPC is back at its saved level here, so this part relies on that level letting Err through.
  testing::internal::CaptureStderr();
  VELK_TRACE(RPC, Err, "%s|\n", longText.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), longText + "|\n");
}

TEST(TraceDumpPrintableString, Cases) {
  char d[32];
  const char in[] = {'a', 0, '\\'};
  // Zero bytes and the backslash itself are written as \x and two hex digits. Escaping the
  // backslash keeps a literal one apart from the start of an escape.
  EXPECT_STREQ(DumpPrintableString(in, 3, d, sizeof d), "a\\x00\\x5c");
  EXPECT_EQ(std::strlen(d), 9u);  // a, then two escapes of four
  EXPECT_STREQ(DumpPrintableString(nullptr, 3, d, sizeof d), "(nil)");
  EXPECT_STREQ(DumpPrintableString("abc", 0, d, sizeof d), "(nil)");
  EXPECT_STREQ(DumpPrintableString("abcdef", 6, d, 4), "abc");
  // After the a, four bytes are left, but the escape needs five with its terminator. It is dropped
  // whole rather than cut in the middle.
  EXPECT_STREQ(DumpPrintableString("a\x01", 2, d, 5), "a");  // \x01 needs 4 + NUL
}

TEST(TraceLogFile, ModeRotationAndFallback) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  fsys::path dir = fsys::temp_directory_path() / ("velk-trace-" + std::to_string(getpid()));
  fsys::create_directories(dir);
  std::string log = (dir / "client.log").string();
  {
    // The inner scope ends the trace object before the files are inspected below.
    TS t;
    ASSERT_EQ(t.Initialize(TS::kDefaultSize, GTraceMode::CONTINUOUS, false, log.c_str(), 1), 0);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    TS::Header h;
    h.program = "fileclient";
    t.SetHeader(&h);
    // 1 MiB per file (five files): the size is read at the first time formatting
    // and then after every 10,000 more; 10,001 distinct times of 120-byte lines
    // pass 1 MiB and rotate.
    std::string pad(90, 'p');
    const char* fmt = "%s";
    // Steps of 100 µs give each entry a new time text, which is what moves the size check forward.
    // 10,002 lines of about 120 bytes come to 1.2 million, above the 1,048,576 of a file.
    for (int i = 0; i <= 10001; i++) {
      uint64_t* w;
      TS::Entry* e = t.AllocEntry(8, &w);
      *e = TS::Entry{3,
                     0,
                     8,
                     0x11,
                     1,
                     1,
                     e->nextEntry,
                     e->prevEntry,
                     1700000000,
                     uint64_t(i) * 100,
                     0,
                     reinterpret_cast<uintptr_t>(fmt)};
      // Fills the eight argument words exactly. pad has 90 characters, so no NUL is among the 64
      // bytes copied.
      std::memcpy(w, pad.c_str(), 64);
      t.FlushEntry(e, w, false);
    }
    t.FlushOutput();
  }
  EXPECT_TRUE(fsys::exists(log + ".1"));
  EXPECT_GE(fsys::file_size(log + ".1"), 1u << 20);
  std::ifstream f(log);
  std::string first;
  std::getline(f, first);
  // The file opened by the rotation starts with the header line again. No hostname was set, which
  // prints as NULL.
  EXPECT_NE(first.find("Program: fileclient on Host: NULL"), std::string::npos) << first;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The new file must be as private as the first one: readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // An unwritable log file is refused with 22.
  TS bad;
  std::string nowhere = (dir / "missing" / "x.log").string();
  EXPECT_EQ(bad.Initialize(4096, GTraceMode::DEFAULT, false, nowhere.c_str(), 1024), 22);
  fsys::remove_all(dir);
}

// A buffer saved to a file and dumped offline with its format-string file.
class TraceOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("velk-tracedump-" + std::to_string(getpid()));
    fsys::create_directories(dir_);
    src_.Initialize(4096, GTraceMode::DEFAULT, false, nullptr, 1024);
    FILE* sink = std::tmpfile();
    src_.SetFile(sink);
    // Two entries of 56 bytes: the first at offset 0, the second at 56, leaving current() at 112
    // and prev() at 56. The tests below patch the saved bytes by these offsets.
    Add(kFmtA, 11);
    Add(kFmtB, 22);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  void Add(const char* fmt, uint64_t n) {
    uint64_t* w;
    TS::Entry* e = src_.AllocEntry(1, &w);
    *e = TS::Entry{3,
                   Module::Client,
                   1,
                   1,
                   FileId::CommonLzf,
                   5,
                   e->nextEntry,
                   e->prevEntry,
                   1700000000,
                   0,
                   9,
                   reinterpret_cast<uintptr_t>(fmt)};
    w[0] = n;
    src_.FlushEntry(e, w, false);
  }
  std::string Save(const std::vector<uint8_t>& bytes) {
    std::string p = (dir_ / "buf").string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  std::string Formats(const std::string& text) {
    std::string p = (dir_ / "fmts").string();
    std::ofstream(p) << text;
    return p;
  }
  // One line of the format file: the address of a format string, then its text. Entries store only
  // the address, so the offline dump finds the text by it.
  std::string Line(const void* p, const char* text) {
    char b[64];
    std::snprintf(b, sizeof b, "%p ", p);
    return b + std::string(text) + "\n";
  }
  std::vector<uint8_t> Bytes() { return {src_.buffer(), src_.buffer() + src_.size()}; }

  // Entries and format file must name the same address, so both use these two pointers instead of
  // repeating the literals.
  static constexpr const char* kFmtA = "alpha %d";
  static constexpr const char* kFmtB = "beta %d";
  fsys::path dir_;
  TS src_;
};

TEST_F(TraceOfflineTest, DumpsWithFormatFile) {
  std::string buf = Save(Bytes());
  // The second text differs from kFmtB on purpose: 22 printed with %x is 16, which proves that the
  // text comes from the file and not through the stored pointer.
  std::string fm = Formats(Line(kFmtA, "alpha %d") + Line(kFmtB, "beta %x"));
  TS t;
  ASSERT_EQ(t.SetBuffer(buf.c_str(), 4096, src_.current(), 0, src_.prev(), 0), 0);
  std::string out = CaptureStdout([&] { EXPECT_EQ(t.Dump(fm.c_str(), 2), 0); });
  auto l = Lines(out);
  ASSERT_EQ(l.size(), 2u) << out;
  EXPECT_NE(l[0].find(" INFO Client src/common/lzf.cc:5 Thread: 9 alpha 11"), std::string::npos)
      << l[0];
  EXPECT_NE(l[1].find("beta 16"), std::string::npos);

  // File errors.
  EXPECT_EQ(t.SetBuffer(nullptr, 4096, 0, 0, 0, 0), 22);
  EXPECT_EQ(t.SetBuffer(buf.c_str(), 0, 0, 0, 0, 0), 22);
  CaptureStdout([&] {
    EXPECT_EQ(t.SetBuffer((dir_ / "none").c_str(), 4096, 0, 0, 0, 0), 22);
    EXPECT_EQ(t.SetBuffer(buf.c_str(), 8192, 0, 0, 0, 0), 22);  // short read
    EXPECT_EQ(t.Dump((dir_ / "none").c_str(), 1), 22);
    EXPECT_EQ(t.Dump(fm.c_str(), 3), 22);  // fewer lines than asked for
  });
}

// The format of the first entry is not in the file. The dump reports that, prints the formats it
// has and stops, so the second entry is not printed even though its format is known.
TEST_F(TraceOfflineTest, UnknownFormatStopsTheDump) {
  std::string buf = Save(Bytes());
  std::string fm = Formats(Line(kFmtB, "beta %d"));
  TS t;
  ASSERT_EQ(t.SetBuffer(buf.c_str(), 4096, src_.current(), 0, src_.prev(), 0), 0);
  std::string out = CaptureStdout([&] { t.Dump(fm.c_str(), 1); });
  EXPECT_NE(out.find("No fmt string found for"), std::string::npos) << out;
  EXPECT_NE(out.find("-------- Format String Dump --------\n"), std::string::npos);
  EXPECT_EQ(out.find("beta 22"), std::string::npos);
}

// A damaged entry stops the dump after the lines of the entries before it.
TEST_F(TraceOfflineTest, DamagedEntryIsReportedAfterTheEarlierLines) {
  std::vector<uint8_t> b = Bytes();
  b[56 + 2] = 200;  // the second entry's length byte
  std::string p = Save(b);
  std::string fm = Formats(Line(kFmtA, "alpha %d") + Line(kFmtB, "beta %d"));
  TS t;
  ASSERT_EQ(t.SetBuffer(p.c_str(), 4096, src_.current(), 0, src_.prev(), 0), 0);
  auto l = Lines(CaptureStdout([&] { t.Dump(fm.c_str(), 2); }));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("alpha 11"), std::string::npos) << l[0];
  EXPECT_EQ(l[1], "Damaged trace entry at offset 56; dump stopped");
}

// Hostile files: format texts with %n and %s on number words, offsets beyond the
// buffer, entries whose lengths or links point outside it. Nothing is read or
// written out of bounds (the sanitizer build checks), and the dump stops.
TEST_F(TraceOfflineTest, HostileFilesStayInBounds) {
  std::string fm = Formats(Line(kFmtA, "%n%s%s%s%99999999d") + Line(kFmtB, "%s %p %n"));
  std::vector<uint8_t> bytes = Bytes();
  struct Case {
    uint32_t size, current, prev, last;
    // Offset of the one byte to overwrite with patch; -1 leaves the bytes as saved.
    int patchOff;
    uint8_t patch;
  };
  const Case cases[] = {
      {4096, 0xffffffffu, 0xfffffff0u, 0xfffffff8u, -1, 0},  // offsets far out
      {4096, 4096, 56, 4000, -1, 0},                         // current at the very end
      {100, 112, 56, 0, -1, 0},                              // buffer shorter than the entries
      {4096, 112, 56, 0, 2, 200},                            // length byte beyond 32
      {4096, 112, 56, 0, 8, 0xff},                           // nextEntry damaged
      {4096, 112, 56, 0, 3, 0x16},                           // type disagrees with length
      {4096, 112, 56, 64, 56 + 12, 56},                      // prevEntry pointing to itself
  };
  for (const Case& c : cases) {
    // A case size of 100 cuts the second entry, which runs from 56 to 112.
    std::vector<uint8_t> b(bytes.begin(), bytes.begin() + c.size);
    if (c.patchOff >= 0) b[size_t(c.patchOff)] = c.patch;
    std::string p = Save(b);
    TS t;
    ASSERT_EQ(t.SetBuffer(p.c_str(), c.size, c.current, 0, c.prev, c.last), 0);
    std::string out = CaptureStdout([&] { t.Dump(fm.c_str(), 2); });
    char pb[8192];
    // Print follows the links backwards from the newest entry, so an entry whose prevEntry names
    // itself would keep it going forever if the walk had no stop.
    int n = t.Print(pb, sizeof pb);
    EXPECT_LE(n, int(sizeof pb));
  }
  // The first case's entries print with the bad conversions replaced.
  std::string p = Save(bytes);
  TS t;
  ASSERT_EQ(t.SetBuffer(p.c_str(), 4096, src_.current(), 0, src_.prev(), 0), 0);
  std::string out = CaptureStdout([&] { t.Dump(fm.c_str(), 2); });
  auto l = Lines(out);
  ASSERT_EQ(l.size(), 2u) << out;
  // The entry has one number: %s on it gives (?), %p has no argument left and gives (?) too, and
  // %n is dropped.
  EXPECT_NE(l[1].find("Thread: 9 (?) (?) "), std::string::npos) << l[1];
}

// One buffer per dispatch queue: a thread writes to its own queue's buffer.
TEST(TracePerQueue, BuffersFollowTheQueue) {
  {
    GTrace gt;
    ASSERT_EQ(gt.Initialize(4096, GTraceMode::DEFAULT, true, nullptr, 1024, 3), 0);
    FILE* sink = std::tmpfile();
    gt.SetFile(sink);
    // The queue number is set in a thread of its own, so the main thread goes on writing to buffer
    // 0.
    std::thread([&] {
      g_Dispatch.SetMyCpuQid(2);
      gt.Gtrace(1, 1, Module::Global, TraceLevel::Info, 0, "on two");
    }).join();
    gt.Gtrace(1, 1, Module::Global, TraceLevel::Info, 0, "on zero %d", 1);
    EXPECT_EQ(gt.Buffer(0)->current(), 56u);
    EXPECT_EQ(gt.Buffer(1)->current(), 0u);
    EXPECT_EQ(gt.Buffer(2)->current(), 48u);
    gt.Dump();
    // One Dump covers the buffers of all queues: a line from buffer 0 and one from buffer 2.
    EXPECT_EQ(Lines(ReadAll(sink)).size(), 2u);
    // The flusher thread is still running at this point, so the stream is replaced before the file
    // is closed.
    gt.SetFile(stderr);
    std::fclose(sink);
  }  // the flusher thread is stopped here
}

}  // namespace
}  // namespace velk::fs
