// The cache every credential source shares, on clocks the test moves: a
// value is handed out until kExpiryMargin before its expiry and never past
// the cache's own bound; failures and nearly dead values are not kept.
#include "internal/credentials/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/testing/status.h"

namespace korvane::credentials {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using std::chrono::minutes;
using std::chrono::seconds;

TEST(ExpiringCacheTest, ReuseEndsAtTheEarlierOfExpiryAndBound) {
  struct Case {
    const char* name;
    std::optional<seconds> lifetime;  // from the fetch; none: no expiry
    seconds last_reuse;               // still handed out at this age
    seconds refetch;                  // fetched anew at this age
  };
  const Case cases[] = {
      {"no expiry: the bound", std::nullopt, seconds(299), seconds(300)},
      {"a long life: the bound", seconds(3600), seconds(299), seconds(300)},
      {"a short life: its expiry less the margin", seconds(90), seconds(29), seconds(30)},
      {"within the margin: never kept", seconds(60), seconds(0), seconds(0)},
      {"already past: never kept", seconds(-5), seconds(0), seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point steady{};
    text::Time wall = *text::Time::FromUnix(1'800'000'000);
    const text::Time start = wall;
    cacheClock clock{.steady = [&] { return steady; }, .wall = [&] { return wall; }};
    expiringCache<std::string> cache(
        minutes(5), [](const std::string& s) { return s; }, clock);
    int fetches = 0;
    const auto fetch = [&](const context::Context&) -> errors::Result<expiring<std::string>> {
      ++fetches;
      std::optional<text::Time> expires;
      if (c.lifetime) expires = wall.Add(*c.lifetime);
      return expiring<std::string>{.value = "v" + std::to_string(fetches), .expires = expires};
    };
    const auto at = [&](seconds age) {
      steady = std::chrono::steady_clock::time_point{} + age;
      wall = *start.Add(age);
      auto got = cache.get(context::Context::Background(), fetch);
      EXPECT_THAT(got, IsOk());
      return got.ok() ? *got : std::string();
    };
    EXPECT_EQ(at(seconds(0)), "v1");
    if (c.refetch > seconds(0)) {
      EXPECT_EQ(at(c.last_reuse), "v1");
    }
    EXPECT_EQ(at(c.refetch), "v2");
  }
}

TEST(ExpiringCacheTest, FailureIsNotKept) {
  expiringCache<std::string> cache(minutes(5), [](const std::string& s) { return s; });
  int fetches = 0;
  const auto fetch = [&](const context::Context&) -> errors::Result<expiring<std::string>> {
    if (++fetches == 1) return errors::Error("refused");
    return expiring<std::string>{.value = "ok", .expires = std::nullopt};
  };
  EXPECT_THAT(cache.get(context::Context::Background(), fetch), Not(IsOk()));
  auto got = cache.get(context::Context::Background(), fetch);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "ok");
  EXPECT_EQ(fetches, 2);
}

}  // namespace
}  // namespace korvane::credentials
