// The catalogue: built before main and read-only afterwards, so any number
// of readers may share it without locking.

#include "internal/intent/intent.h"

#include <fmt/format.h>

#include <map>

#include "internal/intent/internal.h"
#include "internal/text/text.h"

namespace korvane::intent {
namespace {

// std::less<> on std::string compares bytes as unsigned, so iterating the
// map yields names in byte order.
using catalogue = std::map<Name, Spec, std::less<>>;

catalogue buildCatalogue() {
  // Marks every entry implemented; parameters stays empty unless a row passes them.
  auto entry = [](std::string_view name, const Class& cls, std::string_view summary,
                  bool may_not_return, Decoder decode, std::vector<Parameter> parameters = {}) {
    return Spec{Name(name),           cls,
                std::string(summary), /*implemented=*/true,
                may_not_return,       std::move(decode),
                std::move(parameters)};
  };
  const Spec entries[] = {
      entry("facts.collect", Class::kRead, "Collect host inventory", false,
            emptyDecoder("facts.collect")),
      entry("packages.listUpgradable", Class::kRead,
            "List upgradable packages, security separated from regular", false,
            emptyDecoder("packages.listUpgradable")),
      entry("services.list", Class::kRead, "List systemd unit state", false,
            emptyDecoder("services.list")),
      entry("reboot.checkRequired", Class::kRead,
            "Check whether a reboot is required and which services need restarting", false,
            emptyDecoder("reboot.checkRequired")),
      entry(kApplySecurityName, Class::kRoutine, "Apply security updates, subject to local policy",
            false, decodeApplySecurity),
      entry(kApplyAllName, Class::kDestructive,
            "Apply all available updates, subject to local policy", false, decodeApplyAll,
            applyAllParameters()),
      entry("service.start", Class::kDestructive,
            "Start a systemd unit on the policy's restartable list", false,
            unitDecoder("service.start"), unitParameters()),
      entry("service.stop", Class::kDestructive,
            "Stop a systemd unit on the policy's restartable list", false,
            unitDecoder("service.stop"), unitParameters()),
      entry("service.restart", Class::kDestructive,
            "Restart a systemd unit on the policy's restartable list", false,
            unitDecoder("service.restart"), unitParameters()),
      entry(kHostRebootName, Class::kDestructive,
            "Reboot the host, subject to the policy's reboot rule", true,
            rebootDecoder(Name(kHostRebootName)), rebootParameters()),
  };
  catalogue out;
  // emplace() keeps the first of two entries with the same name.
  for (const Spec& spec : entries) out.emplace(spec.name, spec);
  return out;
}

// Class::kRead and its siblings are inline constants defined earlier through intent.h, so they are
// initialised before this map copies them.
const catalogue kCatalogue = buildCatalogue();

}  // namespace

// Compares the exact text, so Class("Destructive") or a default-constructed Class is not valid.
bool Class::Valid() const { return *this == kRead || *this == kRoutine || *this == kDestructive; }

bool Class::RequiresOfflineSignature() const { return *this == kDestructive; }

// Read answers false here and in RequiresOfflineSignature(), and so does an unrecognised class;
// Valid() tells the two apart.
bool Class::RequiresOnlineSignature() const { return *this == kRoutine; }

// Lists the two classes instead of negating kRead, so an unrecognised class does not count as
// privileged.
bool Class::Privileged() const { return *this == kRoutine || *this == kDestructive; }

std::optional<Spec> Lookup(std::string_view name) {
  // std::less<> lets find() take the string_view without building a Name.
  auto it = kCatalogue.find(name);
  if (it == kCatalogue.end()) return std::nullopt;
  // A copy, so the caller cannot alter the shared entry.
  return it->second;
}

std::vector<Spec> All() {
  std::vector<Spec> out;
  out.reserve(kCatalogue.size());
  for (const auto& [name, spec] : kCatalogue) out.push_back(spec);
  return out;
}

std::string Example(const Spec& spec) {
  std::string out;
  for (const Parameter& p : spec.parameters) {
    // An empty out marks the first member, which opens the brace. The example is JSON already and
    // goes in unquoted: delaySeconds with 60 gives {"delaySeconds":60 and the next member starts
    // with a comma.
    out += fmt::format("{}\"{}\":{}", out.empty() ? "{" : ",", p.name, p.example);
  }
  return out.empty() ? "{}" : out + "}";
}

errors::Result<Decoded> Decode(std::string_view name, std::string_view raw) {
  auto it = kCatalogue.find(name);
  if (it == kCatalogue.end()) {
    // The name comes from the caller and may hold bytes that cannot be printed, hence Quote().
    return errors::Error(fmt::format("intent: unknown intent {}", text::Quote(name)));
  }
  const Spec& spec = it->second;
  errors::Result<Params> params = spec.decode(raw);
  // Wraps the decoder's error instead of copying its text, so errors::Is() still finds
  // ErrUnknownField underneath.
  if (!params.ok()) return errors::Format("intent: {}: {}", spec.name, params.error());
  // spec is copied out of the catalogue; params is local and can be moved.
  return Decoded{spec, std::move(params).value()};
}

}  // namespace korvane::intent
