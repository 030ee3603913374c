/*
 * Checks the apt line pattern against sample lines, the release tables against their literal
 * contents, and the function form of a collector by calling it through its own methods. A change
 * to a release table has to be repeated here.
 */
#include "internal/collect/collect.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "internal/jsonio/value.h"
#include "internal/testing/status.h"

namespace korvane::collect {
namespace {

using korvane::testing::IsOk;

TEST(AptInstLine, Groups) {
  struct Case {
    std::string line;
    bool match;
    std::string name, installed, candidate;
  };
  // Empty brackets and missing ones both give an empty installed version. The candidate group runs
  // to the first closing parenthesis, so it keeps the "[amd64]" inside. The leading space in the
  // last row fails on the pattern's ^, even though PartialMatch could otherwise start anywhere.
  const Case cases[] = {
      {"Inst libssl3 [3.0.11-1~deb12u1] (3.0.15-1~deb12u1 Debian-Security:12/stable-security "
       "[amd64])",
       true, "libssl3", "3.0.11-1~deb12u1",
       "3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64]"},
      {"Inst tzdata (2024b-0+deb12u1 Debian:12.8/stable [all])", true, "tzdata", "",
       "2024b-0+deb12u1 Debian:12.8/stable [all]"},
      {"Inst\tcurl  []\t(7.88 x)", true, "curl", "", "7.88 x"},
      {"Conf libssl3 (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])", false, "", "",
       ""},
      {"Inst libssl3 [3.0.11]", false, "", "", ""},
      {" Inst libssl3 (1)", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name, installed, candidate;
    EXPECT_EQ(RE2::PartialMatch(c.line, kAptInstLine, &name, &installed, &candidate), c.match);
    // The groups mean nothing without a match.
    if (!c.match) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(candidate, c.candidate);
  }
}

TEST(Tables, SetUpAndReleases) {
  EXPECT_THAT(SetUpTables(), IsOk());
  EXPECT_EQ(kUbuntuReleases, (std::array<std::string_view, 3>{"jammy", "noble", "resolute"}));
  EXPECT_EQ(kDebianReleases, (std::array<std::string_view, 2>{"bookworm", "trixie"}));
}

TEST(CollectorFunc, NameAndCollect) {
  CollectorFunc f = NewCollectorFunc(
      "answer",
      [](const context::Context&) -> errors::Result<jsonio::Value> { return jsonio::Value(42); });
  EXPECT_EQ(f.Name(), "answer");
  auto got = f.Collect(context::Context::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 42);
}

}  // namespace
}  // namespace korvane::collect
