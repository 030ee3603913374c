#include <fmt/format.h>

#include <optional>
#include <string>

#include "cmd/korvane/commands.h"
#include "internal/intent/intent.h"
#include "internal/jsonio/jsonio.h"

namespace korvane::cmd {
namespace {

std::string catalogueText() {
  std::string out;
  for (const intent::Spec& spec : intent::All()) {
    out += fmt::format("{:<26} {:<12} {}\n", spec.name, spec.cls.String(), spec.summary);
  }
  return out;
}

errors::Result<std::string> catalogueJSON() {
  jsonio::Value out = jsonio::Value::array();
  for (const intent::Spec& spec : intent::All()) {
    jsonio::Value entry = jsonio::Value::object();
    entry["name"] = std::string(spec.name);
    entry["class"] = std::string(spec.cls.String());
    entry["description"] = std::string(spec.summary);
    out.push_back(std::move(entry));
  }
  ASSIGN_OR_RETURN(std::string text, jsonio::Write(out, jsonio::Style::kIndented));
  return text + "\n";
}

}  // namespace

// Only --json is looked at.
int catalogueCommand(const Args& args) {
  const std::optional<bool> json = jsonSwitch(
      args, "catalogue", "print the catalogue as a JSON array of {name, class, description}");
  if (!json.has_value()) return kExitUsage;
  return writeResult(*json ? catalogueJSON() : catalogueText(), "the catalogue");
}

}  // namespace korvane::cmd
