/*
 * Checks that the build's version and id strings are stable and consistent: repeated calls and the
 * exported variables give the same address, and the id must contain the version and its bare build
 * number.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "velk/velk_build_version.h"

namespace {

bool AllOf(const std::string& s, int (*pred)(int)) {
  // An empty string fails, so a missing build number cannot pass unnoticed.
  if (s.empty()) return false;
  // The loop variable is unsigned because isdigit is undefined for negative values other than EOF.
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
int IsLowerHex(int c) { return isdigit(c) || (c >= 'a' && c <= 'f'); }

TEST(BuildVersion, StableAndWellFormed) {
  const char* v = getVelkBuildVersion();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v, getVelkBuildVersion());
  EXPECT_EQ(v, velk_build_version);
  EXPECT_EQ(getVelkBuildVersionId(), getVelkBuildVersionId());
  EXPECT_EQ(getVelkBuildVersionId(), velk_build_version_id);

  // "<build number>" or "<build number>DEV".
  std::string version = v;
  std::string build = version;
  // "12DEV" becomes "12", while a bare "DEV" is left alone and then fails the digit check.
  if (build.size() > 3 && build.compare(build.size() - 3, 3, "DEV") == 0) {
    build.resize(build.size() - 3);
  }
  EXPECT_TRUE(AllOf(build, isdigit)) << version;

  // "$Id: velk-version: <version> <build number>:<12 hex digits> $".
  std::string id = getVelkBuildVersionId();
  std::string head = "$Id: velk-version: " + version + " " + build + ":";
  ASSERT_EQ(id.compare(0, head.size(), head), 0) << id;
  ASSERT_EQ(id.size(), head.size() + 12 + 2) << id;
  EXPECT_TRUE(AllOf(id.substr(head.size(), 12), IsLowerHex)) << id;
  EXPECT_EQ(id.substr(head.size() + 12), " $") << id;
}

}  // namespace
