// Package buildinfo owns the build's identity: the version and source revision
// fixed when the program is built, and the texts made from them.
#pragma once

#include <string>
#include <string_view>

namespace korvane::buildinfo {

// The release version, for example "0.1.0".
std::string_view Version();

// The short source revision, or "unknown" when built outside a checkout.
std::string_view Revision();

// Version() + " (" + Revision() + ")".
const std::string& String();

// "korvane-" + component + "/" + Version().
std::string UserAgent(std::string_view component);

}  // namespace korvane::buildinfo
