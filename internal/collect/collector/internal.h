// Internal to collector and its tests.
#pragma once

#include "internal/collect/collector/collector.h"

namespace korvane::collect::collector {

inline constexpr size_t kMaxAddresses = 10;
inline constexpr std::string_view kNoInterfacesNote =
    "no non-loopback interfaces were visible; check RestrictAddressFamilies includes AF_NETLINK";

class containersCollector : public Collector {
 public:
  errors::Result<jsonio::Value> Collect(const context::Context& ctx) const override;
  std::string Name() const override { return "containers"; }
};

// {"interfaces": [...]} of every non-loopback interface, sorted by name,
// with "note" when there is none.
errors::Result<jsonio::Value> collectNetwork(const context::Context& ctx);

}  // namespace korvane::collect::collector
