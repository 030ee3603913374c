/*
 * Wraps token sources as callables: one puts a cache in front of a source, the other gives a plain
 * source the shape that cache takes.
 */
#include "internal/credentials/cache.h"

#include <memory>
#include <utility>

namespace korvane::credentials {

tokenFetch reusedToken(expiringTokenFetch source, std::chrono::steady_clock::duration reuse) {
  // Held by shared_ptr because the cache's mutex makes it uncopyable, while std::function needs a
  // copyable target; copies of the returned function share one kept token.
  auto cache = std::make_shared<expiringCache<secret::Bytes>>(
      reuse, [](const secret::Bytes& token) { return secret::Bytes(token.view()); });
  return [source = std::move(source), cache](const context::Context& ctx) {
    return cache->get(ctx, source);
  };
}

expiringTokenFetch withoutExpiry(tokenFetch source) {
  return [source = std::move(source)](
             const context::Context& ctx) -> errors::Result<expiring<secret::Bytes>> {
    ASSIGN_OR_RETURN(secret::Bytes fresh, source(ctx));
    // With nullopt the cache skips its expiry check, so only its reuse bound applies.
    return expiring<secret::Bytes>{.value = std::move(fresh), .expires = std::nullopt};
  };
}

}  // namespace korvane::credentials
