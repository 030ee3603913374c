/*
 * Maps an intent name to a helper's socket path through a constant table that several intents
 * share entries in. Routes exposes the table and SocketFor searches it by exact, case-sensitive
 * name; the views they hand out refer to string literals and stay valid for the whole run.
 */
#include "internal/privsep/privsep.h"

namespace korvane::privsep {
namespace {

constexpr std::string_view kApplyUpdates = "/run/korvane/apply-updates.sock";
constexpr std::string_view kRestartUnit = "/run/korvane/restart-unit.sock";
constexpr std::string_view kRebootHost = "/run/korvane/reboot-host.sock";

constexpr Route kRoutes[] = {
    {"packages.applySecurity", kApplyUpdates}, {"packages.applyAll", kApplyUpdates},
    {"service.start", kRestartUnit},           {"service.stop", kRestartUnit},
    {"service.restart", kRestartUnit},         {"host.reboot", kRebootHost},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

std::optional<std::string_view> SocketFor(std::string_view intent) {
  for (const Route& route : kRoutes) {
    if (route.intent == intent) return route.socket;
  }
  return std::nullopt;
}

}  // namespace korvane::privsep
