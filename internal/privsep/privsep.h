// Package privsep owns the routing of privileged intents to the local
// sockets of the host agent's helpers.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace korvane::privsep {

struct Route {
  std::string_view intent;
  std::string_view socket;
};

// The routing table, in a fixed order; defined out of line so it is part of
// every program that sets it up.
std::span<const Route> Routes();

// The socket that serves the intent, or none.
std::optional<std::string_view> SocketFor(std::string_view intent);

}  // namespace korvane::privsep
