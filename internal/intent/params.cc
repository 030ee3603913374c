// Parameter records, their descriptions and the decoders the catalogue binds.

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <type_traits>
#include <utility>

#include "internal/errors/error.h"
#include "internal/intent/internal.h"
#include "internal/text/text.h"

namespace korvane::intent {

// Turns the JSON parameter text of an intent into a typed Params value and renders that value as
// text for display. A decoder fills a record preset with its defaults through strictUnmarshal,
// checks the values where the record needs it, and only then wraps it in Params, so a failure at
// any step yields an error and no Params. The factory-made decoders hold nothing but their own
// copy of the intent name. ErrUnknownField links the reader to decodeApplySecurity, which looks
// for it to replace the refusal text.
const errors::Error ErrUnknownField("unknown parameter field");

namespace {

constexpr size_t kMaxUnitBytes = 255;
constexpr int64_t kMaxRebootDelaySeconds = 3600;

// Compiled on first use: only the commands that decode these parameters
// pay for it.
const RE2& unitPattern() {
  // At least one character must precede the suffix, and the suffix must end the name:
  // "nginx.service" matches, "nginx.service.bak" does not.
  static const RE2 re(R"(^[a-zA-Z0-9@._-]+\.(service|socket|timer)$)");
  return re;
}
// The message reaches shutdown(8) as an argument: plain words only. Matched
// as the character class plus a separate length bound: RE2 compiles a
// counted repetition into 200 copies, which alone would dominate start-up.
// Every allowed character is one byte, so the bound counts bytes.
constexpr std::string_view kRebootMessagePattern = R"(^[A-Za-z0-9 .,:_-]{0,200}$)";
// Must agree with the {0,200} in kRebootMessagePattern, which is only printed in the refusal and
// never compiled.
constexpr size_t kMaxRebootMessage = 200;
const RE2& rebootMessageChars() {
  static const RE2 re(R"(^[A-Za-z0-9 .,:_-]*$)");
  return re;
}

}  // namespace

std::string NoParams::Describe() const { return intent; }

std::string ApplyParams::Describe() const {
  return reboot_if_required ? intent + " (reboot if required)" : intent;
}

std::string UnitParams::Describe() const { return intent + " " + unit; }

std::string RebootParams::Describe() const {
  // Zero delay and an empty message add nothing, so leaving a member out reads the same as giving
  // its default. A delay of 60 adds " in 60s".
  std::string out = intent;
  if (delay_seconds > 0) out += fmt::format(" in {}s", delay_seconds);
  if (!message.empty()) out += fmt::format(" ({})", text::Quote(message));
  return out;
}

std::string Params::Describe() const {
  // Each record type the variant can hold needs a Describe() const, or this does not compile.
  return std::visit([](const auto& p) { return p.Describe(); }, v_);
}

const Name& Params::Intent() const {
  // The spelled-out return type matters: without it the lambda would return a copy and the caller
  // would get a dangling reference. The result is valid only while this Params lives and keeps its
  // record.
  return std::visit([](const auto& p) -> const Name& { return p.intent; }, v_);
}

Decoder emptyDecoder(Name name) {
  return [name = std::move(name)](std::string_view raw) -> errors::Result<Params> {
    // With no fields listed, any member is refused; blank text, {} and null pass.
    RETURN_IF_ERROR(strictUnmarshal(raw, {}));
    return Params(NoParams{name});
  };
}

errors::Result<Params> decodeApplyAll(std::string_view raw) {
  ApplyParams p{Name(kApplyAllName), false};
  RETURN_IF_ERROR(strictUnmarshal(raw, {{"rebootIfRequired", &p.reboot_if_required}}));
  return Params(std::move(p));
}

errors::Result<Params> decodeApplySecurity(std::string_view raw) {
  // Takes nothing: rebooting is destructive and must not ride along on the
  // online key. The refusal says where such a request belongs.
  if (errors::Status st = strictUnmarshal(raw, {}); !st.ok()) {
    // Only an unknown member, such as {"rebootIfRequired":true}, gets the longer text. Syntax,
    // size and type errors pass through unchanged.
    if (!errors::Is(st.error(), ErrUnknownField)) return st.error();
    return errors::Format(
        "{}. {} takes no parameters: a reboot is destructive work and needs an offline "
        "signature from a key in the host's own {}, which is what {} is for. See "
        "docs/SECURITY.md §3",
        st.error(), kApplySecurityName, "trusted-signers", kHostRebootName);
  }
  return Params(ApplyParams{Name(kApplySecurityName)});
}

Decoder unitDecoder(Name name) {
  return [name = std::move(name)](std::string_view raw) -> errors::Result<Params> {
    // A missing, null or empty unit all leave "" here, which validateUnit refuses as required.
    UnitParams p{name, ""};
    RETURN_IF_ERROR(strictUnmarshal(raw, {{"unit", &p.unit}}));
    RETURN_IF_ERROR(validateUnit(p.unit));
    return Params(std::move(p));
  };
}

Decoder rebootDecoder(Name name) {
  return [name = std::move(name)](std::string_view raw) -> errors::Result<Params> {
    RebootParams p{name, 0, ""};
    RETURN_IF_ERROR(
        strictUnmarshal(raw, {{"delaySeconds", &p.delay_seconds}, {"message", &p.message}}));
    // Both ends are allowed: 0 and 3600 pass, -1 and 3601 are refused.
    if (p.delay_seconds < 0 || p.delay_seconds > kMaxRebootDelaySeconds) {
      return errors::Error(fmt::format("delaySeconds {} out of range 0..{}", p.delay_seconds,
                                       kMaxRebootDelaySeconds));
    }
    // The pattern allows '-' (for "pre-maintenance"), but not in front.
    if (p.message.starts_with('-')) {
      return errors::Error(fmt::format(
          "message must not begin with a hyphen: it reaches shutdown(8) as a positional "
          "argument, where a leading hyphen is read as an option \u2014 {} would power the "
          "host off instead of rebooting it",
          text::Quote(p.message)));
    }
    // The length test supplies the bound the compiled pattern lacks: 200 bytes pass, 201 do not.
    // An empty message passes both tests.
    if (p.message.size() > kMaxRebootMessage || !RE2::FullMatch(p.message, rebootMessageChars())) {
      return errors::Error(fmt::format("message does not match {}", kRebootMessagePattern));
    }
    return Params(std::move(p));
  };
}

std::vector<Parameter> applyAllParameters() {
  // The last value is an example written as JSON text, which is why string examples elsewhere
  // carry their own quotes.
  return {{"rebootIfRequired", "boolean",
           "true to reboot afterwards when the updates need it; false when absent", "true"}};
}

std::vector<Parameter> unitParameters() {
  return {{"unit", "string",
           fmt::format("required: a systemd unit name of letters, digits and @ . _ -, ending in "
                       ".service, .socket or .timer, at most {} bytes, not beginning with - or . "
                       "and without ..; the host's policy must list it as restartable",
                       kMaxUnitBytes),
           "\"nginx.service\""}};
}

std::vector<Parameter> rebootParameters() {
  return {{"delaySeconds", "integer",
           fmt::format("seconds to wait before rebooting, 0 to {}; 0 when absent",
                       kMaxRebootDelaySeconds),
           "60"},
          {"message", "string",
           fmt::format("what shutdown(8) announces: at most {} letters, digits, blanks and "
                       ". , : _ -, not beginning with -; none when absent",
                       kMaxRebootMessage),
           "\"Kernel update, back in 5 minutes\""}};
}

errors::Status validateUnit(std::string_view unit) {
  if (unit.empty()) return errors::Error("unit is required");
  if (unit.size() > kMaxUnitBytes) {
    return errors::Error(
        fmt::format("unit name too long: {} bytes, limit {}", unit.size(), kMaxUnitBytes));
  }
  // The pattern's character class includes both '-' and '.', so it would accept "-a.service" and
  // ".a.service"; these two checks are what refuse them.
  if (unit.front() == '-') return errors::Error("unit name may not begin with a hyphen");
  if (unit.front() == '.') return errors::Error("unit name may not begin with a dot");
  // The pattern alone would take "a..service".
  if (unit.find("..") != std::string_view::npos) {
    return errors::Error("unit name may not contain '..'");
  }
  // PartialMatch covers the whole name only because the pattern is anchored at both ends; dropping
  // an anchor would let other text surround a valid name.
  if (!RE2::PartialMatch(unit, unitPattern())) {
    return errors::Error(
        fmt::format("unit name {} does not match {}", text::Quote(unit), unitPattern().pattern()));
  }
  return errors::Ok();
}

}  // namespace korvane::intent
