/*
 * Checks that version and revision are non-empty and that the longer texts match the same pieces
 * joined by hand.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace korvane::buildinfo {
namespace {

TEST(BuildinfoTest, TextsAreMadeFromVersionAndRevision) {
  EXPECT_FALSE(Version().empty());
  EXPECT_FALSE(Revision().empty());
  EXPECT_EQ(String(), std::string(Version()) + " (" + std::string(Revision()) + ")");
  EXPECT_EQ(UserAgent("agent"), "korvane-agent/" + std::string(Version()));
}

}  // namespace
}  // namespace korvane::buildinfo
