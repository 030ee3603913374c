// Which answers of a key store count as "busy", how long to wait before the
// next try, and the retry loop's stopping rules.
#include "internal/cloudapi/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/cloudapi/exchange.h"
#include "internal/testing/status.h"

namespace korvane::cloudapi {
namespace {

using korvane::testing::ErrorIs;

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Pinning now to 08:49:37 gives the date rows exact answers: 08:49:39 is two seconds ahead, hence
// 2000ms, while an equal or earlier time gives zero.
TEST(Throttle, RetryAfterForms) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  // "9" is the last whole number under the cap, since parseRetryAfter returns kMaxRetryAfter from
  // 10000 / 1000 = 10 seconds up. The 26-digit row overflows uint64_t and is capped too. "-1" and
  // "1.5" hold a character that is no digit, so they go to the date parser, which refuses them for
  // not being 29 characters long. The parser never looks at the weekday, so 31 Nov is refused by
  // the calendar check alone.
  const Case cases[] = {
      {"0", 0ms},
      {"3", 3000ms},
      {" 7 ", 7000ms},
      {"9", 9000ms},
      {"10", kMaxRetryAfter},
      {"86400", kMaxRetryAfter},
      {"99999999999999999999999999", kMaxRetryAfter},
      {"Sun, 06 Nov 1994 08:49:39 GMT", 2000ms},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0ms},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0ms},  // already past
      {"Mon, 07 Nov 1994 08:49:37 GMT", kMaxRetryAfter},
      {"Thu, 01 Dec 1994 16:00:00 GMT", kMaxRetryAfter},
      // Beyond what the clock's nanoseconds hold, either way: no wrap.
      {"Fri, 01 Jan 2300 00:00:00 GMT", kMaxRetryAfter},
      {"Sat, 01 Jan 9999 00:00:00 GMT", kMaxRetryAfter},
      {"Sat, 01 Jan 1600 00:00:00 GMT", 0ms},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:39 UTC", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:39 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nox 1994 08:49:39 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:39 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want);
  }
}

// The status decides first, and the body is read only for a 400. That is why a 503 with an HTML
// page is busy while a 403 naming ThrottlingException is not. For a 400, a body that fails to
// decode, or whose __type is a number, counts as not throttled instead of raising an error of its
// own.
TEST(Throttle, WhichAnswersAreBusy) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool busy;
  };
  const Case cases[] = {
      {"429", 429, "", true},
      {"503", 503, "<html>unavailable</html>", true},
      {"AWS throttling", 400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})",
       true},
      {"AWS throttling, namespaced", 400,
       R"({"__type":"com.amazonaws.kms#ThrottlingException","message":"Rate exceeded"})", true},
      {"AWS validation", 400, R"({"__type":"ValidationException"})", false},
      {"AWS access denied", 400, R"({"__type":"AccessDeniedException"})", false},
      {"400 without JSON", 400, "ThrottlingException", false},
      {"STS throttling, in XML", 400,
       "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded"
       "</Message></Error></ErrorResponse>",
       true},
      {"STS busy, in XML", 503,
       "<ErrorResponse><Error><Code>ServiceUnavailable</Code></Error></ErrorResponse>", true},
      {"STS refusing the token", 400,
       "<ErrorResponse><Error><Code>InvalidIdentityToken</Code></Error></ErrorResponse>", false},
      {"__type not text", 400, R"({"__type":7})", false},
      {"throttling named in a 403", 403, R"({"__type":"ThrottlingException"})", false},
      {"500", 500, "", false},
      {"502", 502, "", false},
      {"404", 404, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(throttled(newAPIError("AWS KMS", c.status, c.body)).has_value(), c.busy);
  }
  // An error without the apiError detail is never busy, whatever its text says.
  EXPECT_FALSE(throttled(errors::Error("kms: reaching AWS KMS: Connection refused")));
  // The wait must come through from the apiError to the throttleAnswer, because backoffDelay sees
  // only the latter.
  const auto with_wait = throttled(newAPIError("Azure Key Vault", 429, "", 1500ms));
  ASSERT_TRUE(with_wait);
  EXPECT_EQ(with_wait->retry_after, 1500ms);
}

// The ceiling doubles from 100 ms to 3200 ms at attempt 5, and attempt 6 would be 6400 ms but is
// held at 5000. Running to attempt 29 also covers the shift's own limit of 20.
TEST(Throttle, BackoffIsCappedExponentialWithFullJitter) {
  std::mt19937_64 rng(1);
  for (int attempt = 0; attempt < 30; ++attempt) {
    SCOPED_TRACE(attempt);
    const milliseconds ceiling =
        std::min(milliseconds(kBackoffBase.count() << std::min(attempt, 20)), kBackoffCap);
    // Both start at the opposite end of the range, so that the first draws replace them.
    milliseconds lowest = ceiling;
    milliseconds highest{0};
    // With 400 uniform draws, the chance that none lands in the lowest quarter is about 0.75^400,
    // or 1e-50, so the spread checks below do not depend on luck.
    for (int draw = 0; draw < 400; ++draw) {
      const milliseconds d = backoffDelay(attempt, throttleAnswer{}, rng);
      ASSERT_GE(d, 0ms);
      ASSERT_LE(d, ceiling);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    // Spread over the whole range, not a fixed step with a little noise.
    EXPECT_LT(lowest, ceiling / 4);
    EXPECT_GT(highest, ceiling * 3 / 4);
  }
  // A given Retry-After bypasses the draw: 2500 ms is returned although attempt 3 has a ceiling of
  // 800. Zero counts as given, so it must not fall back to a random wait.
  EXPECT_EQ(backoffDelay(3, throttleAnswer{.retry_after = 2500ms}, rng), 2500ms);
  EXPECT_EQ(backoffDelay(0, throttleAnswer{.retry_after = 0ms}, rng), 0ms);
}

TEST(Throttle, RetriesOnlyWhileBusyAndWithinTheDeadline) {
  // A Retry-After of zero lets the busy rows run through all their tries without sleeping.
  const errors::Error busy = newAPIError("AWS KMS", 429, "", 0ms);
  const errors::Error slow = newAPIError("AWS KMS", 503, "", 5000ms);
  const errors::Error refused =
      newAPIError("AWS KMS", 400, R"({"__type":"AccessDeniedException"})");
  struct Case {
    const char* name;
    std::vector<std::optional<errors::Error>> answers;  // nullopt: success; last repeats
    milliseconds limit;
    int want_tries;
    bool want_ok;
    std::string want_text;
  };
  // In the last row the 5000 ms wait would end after the 1 s limit, so the loop returns the
  // store's own 503 after one try instead of sleeping into the deadline's error.
  const Case cases[] = {
      {"busy twice, then signed", {busy, busy, std::nullopt}, 5s, 3, true, ""},
      {"refused: not retried", {refused, std::nullopt}, 5s, 1, false, refused.Text()},
      {"busy after busy: gives up", {busy}, 5s, kMaxAttempts, false, busy.Text()},
      {"a wait past the deadline is not begun", {slow, std::nullopt}, 1s, 1, false, slow.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context::Cancellable limited = context::WithTimeout(context::Context::Background(), c.limit);
    int tries = 0;
    const errors::Status got = retryThrottled(limited.context(), [&]() -> errors::Status {
      // The index stops at the last answer, so {busy} answers all ten tries. Each list needs at
      // least one entry, since size() - 1 would wrap on an empty one.
      const auto& answer = c.answers[std::min(static_cast<size_t>(tries), c.answers.size() - 1)];
      ++tries;
      if (!answer) return errors::Ok();
      return *answer;
    });
    EXPECT_EQ(tries, c.want_tries);
    EXPECT_EQ(got.ok(), c.want_ok);
    if (!got.ok()) {
      EXPECT_EQ(got.error().Text(), c.want_text);
    }
  }
}

// The store asks for 8 s and the cancel comes after about 50 ms, so the loop must leave its wait
// early with the context's error, not the 503, and without a second try.
TEST(Throttle, CancelledContextEndsTheWait) {
  const errors::Error slow = newAPIError("AWS KMS", 503, "", 8000ms);
  context::Cancellable cancel = context::WithCancel(context::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  int tries = 0;
  const errors::Status got = retryThrottled(cancel.context(), [&]() -> errors::Status {
    ++tries;
    return slow;
  });
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  EXPECT_EQ(tries, 1);
  ASSERT_THAT(got, ErrorIs(context::ErrCanceled));
  // Well short of the 8 s the store asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace korvane::cloudapi
