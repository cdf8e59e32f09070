// The plain C++ routines under the Java natives: key ranges, fid path names, the
// row encoder's buffer and the user database's growing buffer.
#include "jni/jni_common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "jni/user_db.h"
#include "proto/common.pb.h"

namespace velk::fs::jni {
namespace {

// An empty start or end leaves that side open; otherwise start belongs to the range and end does
// not. Keys compare byte by byte, so bzzz comes before d and is inside, while da comes after d and
// is outside. With signed bytes 0x80 would sort before 0x01 and its case would fail.
TEST(InRangeTest, HalfOpenRangeWithOpenEmptyBounds) {
  struct Case {
    const char* start;
    const char* end;
    std::string key;
    bool in;
  } cases[] = {
      {"b", "d", "b", true},
      {"b", "d", "c", true},
      {"b", "d", "a", false},
      {"b", "d", "d", false},
      {"b", "d", "da", false},
      {"b", "", "zzz", true},
      {"b", "", "", false},
      {"", "", "", true},
      {"", "d", "", true},
      {"b", "d", "bzzz", true},
      {"\x01", "\xff", "\x80", true},  // unsigned bytes
      {"b", "d", std::string("c\0", 2), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in, InRange(StringRef(c.start), StringRef(c.end), StringRef(c.key)))
        << c.start << " " << c.end << " " << c.key;
  }
}

TEST(FidNameTest, ParsesOnlyFullFidPaths) {
  FidMsg fid;
  const std::string good = std::string(VelkFidPrefix) + "2049.32.65538";
  ASSERT_TRUE(getFidFromName(good.c_str(), static_cast<int>(good.size()), &fid));
  EXPECT_EQ(2049u, fid.cid());
  EXPECT_EQ(32u, fid.cinum());
  EXPECT_EQ(65538u, fid.uniq());
  // A slash and more text may follow the third number, so a path below a fid also yields the fid.
  const std::string trailing = std::string(VelkFidPrefix) + "1.2.3/rest";
  EXPECT_TRUE(getFidFromName(trailing.c_str(), static_cast<int>(trailing.size()), &fid));
  for (std::string bad : {std::string(VelkFidPrefix), std::string(VelkFidPrefix) + "12.5",
                          std::string("/.velk::fix::1.2.3"), std::string("/a/b")}) {
    FidMsg f;
    EXPECT_FALSE(getFidFromName(bad.c_str(), static_cast<int>(bad.size()), &f)) << bad;
  }
  // The length given counts, not the terminating zero.
  EXPECT_FALSE(getFidFromName(good.c_str(), VelkFidPrefixLen, &fid));
}

TEST(TempBufTest, AppendsWithinItsLengthOnly) {
  char mem[8] = {};
  TempBuf t{mem, 8, 0};
  EXPECT_TRUE(CopyTempBytes(&t, "abcde", 5));
  // Fills the buffer to its last byte, with no room kept for a terminating zero. The next append
  // must fail and leave off at 8.
  EXPECT_TRUE(CopyTempBytes(&t, "fgh", 3));
  EXPECT_EQ(8, t.off);
  EXPECT_EQ(0, std::string(mem, 8).compare("abcdefgh"));
  EXPECT_FALSE(CopyTempBytes(&t, "i", 1));
  EXPECT_EQ(8, t.off);
  EXPECT_FALSE(CopyTempBytes(&t, "", -1));
}

TEST(UserDbTest, EntriesLargerThanTheFirstBufferAreFound) {
  // Eight bytes cannot hold root's name and home directory, so the lookups must move to a larger
  // buffer to succeed. The host must have root as user 0 and as group 0.
  SetBufferStartForTesting(8);
  UserEntry u;
  ASSERT_EQ(0, UserByName("root", &u));
  EXPECT_EQ(0u, u.uid);
  UserEntry byUid;
  ASSERT_EQ(0, UserByUid(0, &byUid));
  EXPECT_EQ("root", byUid.name);
  // Starts at 1 so that the 0 checked below can only come from the lookup.
  gid_t gid = 1;
  ASSERT_EQ(0, GroupByName("root", &gid));
  EXPECT_EQ(0u, gid);
  std::string g;
  ASSERT_EQ(0, GroupByGid(0, &g));
  EXPECT_EQ("root", g);
  EXPECT_EQ(ENOENT, UserByName("no-such-user-velk", &u));
  EXPECT_EQ(ENOENT, UserByUid(987654321, &u));
  std::vector<gid_t> groups;
  ASSERT_EQ(0, GroupList("root", 0, &groups));
  EXPECT_NE(groups.end(), std::find(groups.begin(), groups.end(), 0u));
}

}  // namespace
}  // namespace velk::fs::jni
