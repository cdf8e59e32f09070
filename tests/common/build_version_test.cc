#include "velk/build_version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(BuildVersion, StableAndWellFormed) {
  const char* v = getVelkBuildVersion();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v, getVelkBuildVersion());
  EXPECT_EQ(v, velk_build_version);
  EXPECT_EQ(getVelkBuildVersionId(), velk_build_version_id);
  EXPECT_EQ(getVelkBuildVersionId(), getVelkBuildVersionId());
  std::string id = getVelkBuildVersionId();
  std::regex re(std::string("^\\$Id: velk-version: ") + v + " [0-9]+:[0-9a-f]{12} \\$$");
  EXPECT_TRUE(std::regex_match(id, re)) << id;
}
