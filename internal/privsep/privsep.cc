#include "internal/privsep/privsep.h"

#include <utility>

namespace korvane::privsep {
namespace {

constexpr std::string_view kApplyUpdates = "/run/korvane/apply-updates.sock";
constexpr std::string_view kRestartUnit = "/run/korvane/restart-unit.sock";
constexpr std::string_view kRebootHost = "/run/korvane/reboot-host.sock";

constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
    {"packages.applySecurity", kApplyUpdates}, {"packages.applyAll", kApplyUpdates},
    {"service.start", kRestartUnit},           {"service.stop", kRestartUnit},
    {"service.restart", kRestartUnit},         {"host.reboot", kRebootHost},
};

}  // namespace

std::optional<std::string_view> SocketFor(std::string_view intent) {
  for (const auto& [name, socket] : kRoutes) {
    if (name == intent) return socket;
  }
  return std::nullopt;
}

}  // namespace korvane::privsep
