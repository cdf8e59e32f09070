/*
 * Checks conversions of common records: milliseconds to a seconds pair and back, ids to text, and
 * host with port to one 64-bit number.
 */
#include "common/common_records.h"

#include <gtest/gtest.h>

namespace velk::fs {
namespace {

TEST(FileTimeTest, ConvertsBothWays) {
  struct Case {
    uint64_t ms;
    uint32_t sec, husec;
  };
  const Case cases[] = {
      {0, 0, 0},
      {999, 0, 9990},
      {1000, 1, 0},
      {1234567, 1234, 5670},
      {4294967295000ULL + 999, 4294967295U, 9990},  // last representable second
  };
  for (const Case& c : cases) {
    // The remainder is scaled by ten: 1234567 ms gives 1234 seconds and 567 * 10 = 5670.
    FileTimeMsg t;
    MsToFileTime(c.ms, &t);
    EXPECT_EQ(t.sec(), c.sec) << c.ms;
    EXPECT_EQ(t.husec(), c.husec) << c.ms;
    EXPECT_TRUE(t.IsInitialized());
    EXPECT_EQ(FileTimeToMs(t), c.ms);
  }
}

TEST(FileTimeTest, ReceivedHusecDropsSubMillisecondDigit) {
  FileTimeMsg t;
  t.set_sec(7);
  t.set_husec(9999);
  // Integer division cuts 9999 to 999, so the result is 7 * 1000 + 999.
  EXPECT_EQ(FileTimeToMs(t), 7999u);
}

TEST(FidTest, PrintsDecimalTriple) {
  FidMsg fid;
  EXPECT_EQ(FidToString(fid), "0.0.0");
  SetRootFid(4294967295U, &fid);
  EXPECT_EQ(FidToString(fid), "4294967295.16.2");
}

TEST(ServerAddressTest, HostInTopHalfPortInBottom) {
  IPAddress a;
  a.set_host(static_cast<int32_t>(0xC0A80A01));  // 192.168.10.1: a negative int32
  a.set_port(5660);
  // The host is shifted up by 32 bits, and 5660 is 0x161C.
  EXPECT_EQ(ServerAddress(a), 0xC0A80A010000161CULL);
  EXPECT_EQ(ServerAddress(0x0A010203, 5660), 0x0A0102030000161CULL);
}

}  // namespace
}  // namespace velk::fs
