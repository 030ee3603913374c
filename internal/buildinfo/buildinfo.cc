/*
 * Derives the program's identity texts from two macros, KORVANE_VERSION and KORVANE_REVISION.
 */
#include "internal/buildinfo/buildinfo.h"

namespace korvane::buildinfo {

std::string_view Version() { return KORVANE_VERSION; }

std::string_view Revision() { return KORVANE_REVISION; }

const std::string& String() {
  // Built once, on the first call; static storage keeps the returned reference valid afterwards.
  static const std::string text = std::string(Version()) + " (" + std::string(Revision()) + ")";
  return text;
}

std::string UserAgent(std::string_view component) {
  std::string agent = "korvane-";
  agent.append(component).append("/").append(Version());
  return agent;
}

}  // namespace korvane::buildinfo
