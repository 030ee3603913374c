#include <fmt/format.h>

#include <ostream>
#include <string>

#include "cmd/korvane/commands.h"
#include "internal/flags/flags.h"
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

// Only --json is looked at. Arguments that do not parse as this command's
// flags are ignored whole, as every argument was before the flag existed.
int catalogueCommand(const Args& args) {
  std::ostream quiet(nullptr);
  flags::FlagSet set("catalogue");
  set.SetOutput(&quiet);
  set.SetUsage([] {});
  const bool* json =
      set.Bool("json", false, "print the catalogue as a JSON array of {name, class, description}");
  auto parsed = set.Parse(args);
  if (!parsed.ok() && errors::Is(parsed.error(), flags::ErrRecorded)) return kExitUsage;
  auto text = parsed.ok() && *json ? catalogueJSON() : errors::Result<std::string>(catalogueText());
  auto written = text.ok() ? writeOut(*text) : errors::Status(text.error());
  if (!written.ok()) {
    fmt::print(stderr, "korvane: writing the catalogue: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
