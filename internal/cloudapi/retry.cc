#include "internal/cloudapi/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <string>

#include "internal/cloudapi/exchange.h"
#include "internal/text/text.h"

namespace korvane::cloudapi {
namespace {

bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form a sender must use; in
// whole seconds, which hold any four-digit year (the clock's own nanoseconds
// end in 2262 and would wrap).
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(s, 5, 2, day) || !digitsAt(s, 12, 4, year) || !digitsAt(s, 17, 2, hour) ||
      !digitsAt(s, 20, 2, minute) || !digitsAt(s, 23, 2, second)) {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month == kMonths.end() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{
      std::chrono::year(year),
      std::chrono::month(static_cast<unsigned>(month - kMonths.begin()) + 1),
      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// AWS names the error in the body's __type, sometimes behind a namespace
// ("com.amazonaws.kms#ThrottlingException").
bool awsThrottling(std::string_view body) {
  std::string type;
  const errors::Status decoded = decodeJSONString(
      body, [&](const jsonio::Value& doc) { return jsonio::ReadString(doc, "__type", type); });
  if (!decoded.ok()) return false;
  std::string_view name = type;
  if (auto hash = name.rfind('#'); hash != std::string_view::npos) name.remove_prefix(hash + 1);
  return name == "ThrottlingException";
}

}  // namespace

std::optional<std::chrono::milliseconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  value = text::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  std::chrono::milliseconds wait{0};
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Too many digits to hold is as long a wait as any.
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (seconds >= static_cast<uint64_t>(kMaxRetryAfter.count() / 1000)) return kMaxRetryAfter;
    wait = std::chrono::seconds(seconds);
  } else {
    auto when = parseHTTPDate(value);
    if (!when) return std::nullopt;
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::chrono::seconds ahead = *when - now_seconds;
    if (ahead <= std::chrono::seconds(0)) return std::chrono::milliseconds(0);
    if (ahead >= std::chrono::ceil<std::chrono::seconds>(kMaxRetryAfter)) return kMaxRetryAfter;
    wait = std::chrono::ceil<std::chrono::milliseconds>(ahead - (now - now_seconds));
  }
  return std::min(wait, kMaxRetryAfter);
}

std::optional<throttleAnswer> throttled(const errors::Error& err) {
  const auto* answer = errors::As<apiError>(err);
  if (answer == nullptr) return std::nullopt;
  const bool busy = answer->status == 429 || answer->status == 503 ||
                    (answer->status == 400 &&
                     (awsThrottling(answer->body) ||
                      // STS answers in XML.
                      answer->body.find("<Code>Throttling</Code>") != std::string::npos));
  if (!busy) return std::nullopt;
  return throttleAnswer{answer->retry_after};
}

std::chrono::milliseconds backoffDelay(int attempt, const throttleAnswer& answer,
                                       std::mt19937_64& rng) {
  if (answer.retry_after) return *answer.retry_after;
  // Full jitter: anywhere between nothing and the capped exponential step,
  // so that workers throttled together do not come back together.
  const int shift = std::clamp(attempt, 0, 20);
  const auto ceiling = std::min<int64_t>(kBackoffBase.count() << shift, kBackoffCap.count());
  std::uniform_int_distribution<int64_t> pick(0, ceiling);
  return std::chrono::milliseconds(pick(rng));
}

errors::Status retryThrottled(const context::Context& ctx,
                              const std::function<errors::Status()>& attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int tries = 1;; ++tries) {
    errors::Status status = attempt();
    if (status.ok()) return status;
    const auto busy = throttled(status.error());
    if (!busy || tries >= kMaxAttempts) return status;
    const auto wait = backoffDelay(tries - 1, *busy, rng);
    // A wait that outlasts the call's time limit would only end in the
    // deadline's error; the store's own answer says more.
    if (auto deadline = ctx.Deadline(); deadline && context::Clock::now() + wait >= *deadline) {
      return status;
    }
    if (ctx.Wait(wait)) return ctx.Err();
  }
}

}  // namespace korvane::cloudapi
