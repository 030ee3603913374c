/*
 * Defines the apt line pattern and release tables, with a start-up check of the pattern.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/collect/collect.h"

namespace korvane::collect {

const RE2 kAptInstLine(R"(^Inst\s+(\S+)(?:\s+\[([^\]]*)\])?\s+\(([^)]*)\))");

const std::array<std::string_view, 3> kUbuntuReleases = {"jammy", "noble", "resolute"};
const std::array<std::string_view, 2> kDebianReleases = {"bookworm", "trixie"};

errors::Status SetUpTables() {
  // RE2 does not throw on a bad pattern; only ok() shows it, so it is asked here.
  if (!kAptInstLine.ok() || kAptInstLine.NumberOfCapturingGroups() != 3) {
    return errors::Error(
        fmt::format("collect: the apt line pattern is unusable: {}", kAptInstLine.error()));
  }
  return errors::Ok();
}

}  // namespace korvane::collect
