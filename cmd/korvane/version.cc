#include <fmt/format.h>

#include "cmd/korvane/commands.h"
#include "internal/buildinfo/buildinfo.h"

namespace korvane::cmd {

// Arguments after the word are not looked at.
int versionCommand(const Args& /*args*/) {
  if (auto written = writeOut(fmt::format("korvane {}\n", buildinfo::String())); !written.ok()) {
    fmt::print(stderr, "korvane: writing the version: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
