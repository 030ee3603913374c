#include <fmt/format.h>

#include <string>

#include "cmd/korvane/commands.h"
#include "internal/intent/intent.h"

namespace korvane::cmd {

// Arguments after the word are not looked at.
int catalogueCommand(const Args& /*args*/) {
  std::string out;
  for (const intent::Spec& spec : intent::All()) {
    out += fmt::format("{:<26} {:<12} {}\n", spec.name, spec.cls.String(), spec.summary);
  }
  if (auto written = writeOut(out); !written.ok()) {
    fmt::print(stderr, "korvane: writing the catalogue: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
