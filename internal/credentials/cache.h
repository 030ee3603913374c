// The one cache the credential sources of the three clouds share: a
// credential or token is handed out again until shortly before its own
// expiry (when its source names one), and never longer than a bound of the
// cache's own, so that a batch of signatures shares one and none is used
// once it is dead.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/text/rfc3339.h"

namespace korvane::credentials {

// How long before its expiry a credential stops being handed out: a request
// signed just before must still reach the store in time.
inline constexpr std::chrono::seconds kExpiryMargin{60};

// A value with the expiry its source gave; none when the source named none.
template <typename T>
struct expiring {
  T value;
  std::optional<text::Time> expires;
};

// The clocks a cache reads; tests replace them.
struct cacheClock {
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<text::Time()> wall = [] { return text::Time::Now(); };
};

// The time left before expires, as a steady-clock span (negative once past).
inline std::chrono::nanoseconds timeLeft(const text::Time& expires, const text::Time& now) {
  return std::chrono::seconds(expires.UnixSeconds() - now.UnixSeconds()) +
         std::chrono::nanoseconds(expires.Nanos() - now.Nanos());
}

// Holds one value of T (copied out with copy, for values that are move-only
// such as secrets). A failure is returned and nothing is kept; a value
// whose expiry is within kExpiryMargin is handed out this once and not kept.
template <typename T>
class expiringCache {
 public:
  using fetchFn = std::function<errors::Result<expiring<T>>(const context::Context&)>;
  using copyFn = std::function<T(const T&)>;

  expiringCache(std::chrono::steady_clock::duration bound, copyFn copy, cacheClock clock = {})
      : bound_(bound), copy_(std::move(copy)), clock_(std::move(clock)) {}

  errors::Result<T> get(const context::Context& ctx, const fetchFn& fetch) {
    std::lock_guard lock(mu_);
    const auto now = clock_.steady();
    if (kept_ && now < until_) return copy_(*kept_);
    kept_.reset();
    ASSIGN_OR_RETURN(expiring<T> fresh, fetch(ctx));
    auto until = now + bound_;
    if (fresh.expires) {
      const auto usable = timeLeft(*fresh.expires, clock_.wall()) - kExpiryMargin;
      if (usable <= std::chrono::nanoseconds::zero()) return std::move(fresh.value);
      until = std::min(
          until, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(usable));
    }
    kept_ = std::move(fresh.value);
    until_ = until;
    return copy_(*kept_);
  }

 private:
  std::chrono::steady_clock::duration bound_;
  copyFn copy_;
  cacheClock clock_;
  std::mutex mu_;
  std::optional<T> kept_;
  std::chrono::steady_clock::time_point until_{};
};

// A token fetched by source is handed out again for reuse (the opening and a
// whole batch of signatures share one) until a minute before the expiry its
// issuer gave, and never longer than reuse, so that it is fetched again
// before it expires; a failure is not kept.
using tokenFetch = std::function<errors::Result<secret::Bytes>(const context::Context&)>;
using expiringTokenFetch =
    std::function<errors::Result<expiring<secret::Bytes>>(const context::Context&)>;
inline constexpr std::chrono::minutes kTokenReuse{5};
tokenFetch reusedToken(expiringTokenFetch source,
                       std::chrono::steady_clock::duration reuse = kTokenReuse);
// A source that names no expiry, for the bound alone.
expiringTokenFetch withoutExpiry(tokenFetch source);

}  // namespace korvane::credentials
