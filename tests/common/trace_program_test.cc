// The trace program's requests applied to a trace object, and the reply's wire
// bytes read back by protoc.
#include "common/trace_program.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testutil/protoc.h"

namespace velk::fs {
namespace {

// Gives each test a trace object that writes to a temporary file, and puts back the module levels,
// which live in the global ModuleInfo and would otherwise leak into later tests.
class TraceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int m = 0; m < Module::Total; m++) saved_[m] = ModuleInfo[m].level.load();
    sink_ = std::tmpfile();
    ASSERT_EQ(gt_.Initialize(8192, GTraceMode::DEFAULT, true, nullptr, 1024), 0);
    gt_.SetFile(sink_);
  }
  void TearDown() override {
    for (int m = 0; m < Module::Total; m++) ModuleInfo[m].level.store(saved_[m]);
    gt_.SetFile(stderr);
    std::fclose(sink_);
  }
  // A null text or a negative size leaves that field out of the request, so Run(setSize) sends no
  // size at all, while a size of 0 would be sent.
  GTraceResponse Run(GTraceRequestType t, const char* module = nullptr, const char* level = nullptr,
                     const char* mode = nullptr, int size = -1) {
    GTraceRequest req;
    req.set_reqtype(t);
    if (module) req.set_module(module);
    if (level) req.set_level(level);
    if (mode) req.set_mode(mode);
    if (size >= 0) req.set_size(size);
    GTraceResponse resp;
    HandleGTraceRequest(gt_, req, &resp);
    return resp;
  }
  GTrace gt_;
  FILE* sink_ = nullptr;
  uint8_t saved_[Module::Total];
};

TEST_F(TraceProgramTest, Requests) {
  GTraceResponse r = Run(info);
  EXPECT_EQ(r.status(), 0);
  ASSERT_EQ(r.levels_size(), 5);
  EXPECT_EQ(r.levels(4), "DEBUG");
  ASSERT_EQ(r.modules_size(), 51);
  EXPECT_EQ(r.modules(35).name(), "Client");
  EXPECT_EQ(r.modules(35).level(), "ERROR");
  EXPECT_EQ(r.mode(), "DEFAULT");
  EXPECT_EQ(r.size(), 8192);

  EXPECT_EQ(Run(setLevel, "client", "debug").status(), 0);
  EXPECT_EQ(ModuleInfo[Module::Client].level.load(), TraceLevel::Debug);
  EXPECT_EQ(Run(setLevel, "NoSuchModule", "INFO").status(), 22);
  EXPECT_EQ(Run(setLevel, "Client", "LOUD").status(), 22);
  // reset goes by the default levels: Client returns from Debug to 1.
  EXPECT_EQ(Run(reset).status(), 0);
  EXPECT_EQ(ModuleInfo[Module::Client].level.load(), 1);
  EXPECT_EQ(ModuleInfo[Module::Hoststats].level.load(), 3);  // back to its default

  EXPECT_EQ(Run(setSize, nullptr, nullptr, nullptr, 100).status(), 22);
  // A setSize request without a size is refused like one that is too small.
  EXPECT_EQ(Run(setSize).status(), 22);
  r = Run(setSize, nullptr, nullptr, nullptr, 4096);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.size(), 4096);

  gt_.Gtrace(1, 42, Module::Global, TraceLevel::Info, 0, "entry %d", 7);
  r = Run(print);
  EXPECT_NE(r.tracedata().find("entry 7\n"), std::string::npos) << r.tracedata();
  EXPECT_EQ(Run(dump).status(), 0);
  EXPECT_EQ(gt_.Buffer(0)->current(), 0u);

  EXPECT_EQ(Run(setMode, nullptr, nullptr, "fast").status(), 22);
  // Names are accepted in lower case, as with client and debug above, and the reply gives the
  // upper-case form.
  r = Run(setMode, nullptr, nullptr, "continuous_short");
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.mode(), "CONTINUOUS_SHORT");

  // The reply as protoc reads it.
  r = Run(setMode, nullptr, nullptr, "DEFAULT");
  bool ok = false;
  std::string text = testutil::RunProtoc("--decode=velk.fs.GTraceResponse", "gtrace.proto",
                                         r.SerializeAsString(), &ok);
  ASSERT_TRUE(ok);
  // A setMode reply carries no level or module lists. status is printed although it is 0, so the
  // handler sets it explicitly.
  EXPECT_EQ(text, "status: 0\nmode: \"DEFAULT\"\nsize: 4096\n");

  // Starts at -1 so that a callback that was never run cannot pass for success. The check right
  // after the call also needs the callback to run before GetTracingInfo returns.
  int got = -1;
  GetTracingInfo(
      nullptr, [](void* a, int e) { *static_cast<int*>(a) = e; }, &got);
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace velk::fs
