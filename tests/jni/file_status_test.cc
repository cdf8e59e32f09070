// Fid texts and compression names of the Java interface.
#include "jni/file_status.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/common.pb.h"

namespace velk::fs::jni {
namespace {

TEST(FidTextTest, OnlyThreeDottedUnsigned32BitNumbers) {
  FidMsg fid;
  ASSERT_EQ(0, createFidFromStr("2049.32.65538", &fid));
  EXPECT_EQ(2049u, fid.cid());
  EXPECT_EQ(32u, fid.cinum());
  EXPECT_EQ(65538u, fid.uniq());
  // The largest 32-bit value and zero are both accepted; 4294967296, one more, is among the
  // refused texts below.
  ASSERT_EQ(0, createFidFromStr("4294967295.0.4294967295", &fid));
  EXPECT_EQ(4294967295u, fid.cid());
  EXPECT_EQ(0u, fid.cinum());

  for (const char* bad :
       {"1.2", "", "1.2.3.4", "1..3", ".1.2", "1.2.", "1.2.3x", "1.2.3 ", " 1.2.3", "-1.2.3",
        "1.+2.3", "4294967296.1.1", "99999999999999999999.1.1", "1/2/3", "a.b.c"}) {
    FidMsg f;
    // The preset 9 shows that a refused text leaves the message as it was. The 22 returned is
    // EINVAL.
    f.set_cid(9);
    EXPECT_EQ(22, createFidFromStr(bad, &f)) << bad;
    EXPECT_EQ(9u, f.cid()) << bad;
  }
  EXPECT_EQ(22, createFidFromStr(nullptr, &fid));
}

TEST(CompressionNameTest, NamesAndTypesMatchBothWays) {
  const char* names[] = {"default", "lzf", "lz4", "zlib"};
  for (int t = 0; t < 4; ++t) {
    EXPECT_STREQ(names[t], CompressionName(t));
    // 99 is no compression number, so the check below passes only if the call wrote to type.
    uint8_t type = 99;
    EXPECT_EQ(0, CompressionIdOf(names[t], &type));
    EXPECT_EQ(t, type);
  }
  for (int t : {-1, 4, 31, 255}) EXPECT_STREQ("unknown", CompressionName(t)) << t;
  for (const char* bad : {"unknown", "LZF", "Default", "lz", "zlib1", "", "defaults"}) {
    uint8_t type = 99;
    EXPECT_EQ(-1, CompressionIdOf(bad, &type)) << bad;
    // A failed lookup still writes 0, which is also the number of default, so only the return
    // value tells the two apart.
    EXPECT_EQ(0, type) << bad;
  }
  uint8_t type = 99;
  EXPECT_EQ(-1, CompressionIdOf(nullptr, &type));
}

}  // namespace
}  // namespace velk::fs::jni
