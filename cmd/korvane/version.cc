#include <fmt/format.h>

#include "cmd/korvane/commands.h"
#include "internal/buildinfo/buildinfo.h"

namespace korvane::cmd {

// Arguments after the word are not looked at.
int versionCommand(const Args& /*args*/) {
  fmt::print("korvane {}\n", buildinfo::String());
  return kExitOK;
}

}  // namespace korvane::cmd
