// What `korvane help INTENT` and `korvane help intents` print: each intent's
// class, summary and parameters, from the catalogue's own tables.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "cmd/korvane/commands.h"
#include "internal/intent/intent.h"

namespace korvane::cmd {
namespace {

constexpr std::string_view kIntentsWord = "intents";

// How a request for an intent of this class is authorised, and so whether
// korvane sign is where it comes from.
std::string authorisation(const intent::Spec& spec) {
  if (spec.cls.RequiresOfflineSignature()) {
    return fmt::format(
        "signed offline with korvane sign, by a key the host lists in its own "
        "/etc/korvane/trusted-signers:\n    korvane sign --key KEY --host HOST --intent {} "
        "--params '{}'",
        spec.name, intent::Example(spec));
  }
  if (spec.cls == intent::Class::kRoutine) {
    return "not signed with korvane sign: the control plane authorises it with its own online "
           "key";
  }
  return "not signed with korvane sign: the host's mutual-TLS link to the control plane "
         "authorises it";
}

std::string describeIntent(const intent::Spec& spec) {
  std::string out = fmt::format("{}\n  Class       {}\n  Summary     {}\n  Authorised  {}\n",
                                spec.name, spec.cls.String(), spec.summary, authorisation(spec));
  if (spec.parameters.empty()) {
    out += "  Parameters  none: --params is {} (or left out)\n";
    return out;
  }
  size_t name_width = 0, type_width = 0;
  for (const intent::Parameter& p : spec.parameters) {
    name_width = std::max(name_width, p.name.size());
    type_width = std::max(type_width, p.type.size());
  }
  out += "  Parameters  the --params object's members, each optional unless required:\n";
  for (const intent::Parameter& p : spec.parameters) {
    out += fmt::format("    {:<{}}  {:<{}}  {}\n", p.name, name_width, p.type, type_width, p.rule);
  }
  out += fmt::format("  Example     --params '{}'\n", intent::Example(spec));
  return out;
}

}  // namespace

std::optional<std::string> intentHelp(std::string_view word) {
  if (word == kIntentsWord) {
    std::string out;
    for (const intent::Spec& spec : intent::All()) {
      out += (out.empty() ? "" : "\n") + describeIntent(spec);
    }
    return out;
  }
  if (auto spec = intent::Lookup(word)) return describeIntent(*spec);
  return std::nullopt;
}

}  // namespace korvane::cmd
