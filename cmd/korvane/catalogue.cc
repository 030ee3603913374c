#include <fmt/format.h>

#include "cmd/korvane/commands.h"
#include "internal/intent/intent.h"

namespace korvane::cmd {

// Arguments after the word are not looked at.
int catalogueCommand(const Args& /*args*/) {
  for (const intent::Spec& spec : intent::All()) {
    fmt::print("{:<26} {:<12} {}\n", spec.name, spec.cls.String(), spec.summary);
  }
  return kExitOK;
}

}  // namespace korvane::cmd
