// Package privsep owns the routing of privileged intents to the local
// sockets of the host agent's helpers.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::privsep {

// The socket that serves the intent, or none.
std::optional<std::string_view> SocketFor(std::string_view intent);

}  // namespace korvane::privsep
