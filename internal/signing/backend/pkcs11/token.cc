// Which token a reference names (slot, label, serial, refusing every
// ambiguity) and the PIN that opens it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

std::string describeTokenMatch(const uri& u) {
  if (!u.token.empty() && !u.serial.empty()) {
    return fmt::format("is labelled {} with serial {}", text::Quote(u.token), shownText(u.serial));
  }
  if (!u.serial.empty()) return fmt::format("has serial {}", shownText(u.serial));
  return fmt::format("is labelled {}", text::Quote(u.token));
}

std::string renderTokens(const std::vector<tokenIdentity>& tokens) {
  if (tokens.empty()) return "none";
  std::string out;
  for (const tokenIdentity& t : tokens) {
    if (!out.empty()) out += ", ";
    out += t.String();
  }
  return out;
}

errors::Result<tokenIdentity> identityOf(module& mod, ckULong slot) {
  ASSIGN_OR_RETURN(tokenFields f, mod.tokenInfo(slot));
  return tokenIdentity{std::move(f.label), std::move(f.serial)};
}

errors::Status confirmSlotHoldsTheTokenNamed(module& mod, ckULong slot, const uri& u) {
  if (!u.namesAToken()) return errors::Ok();
  ASSIGN_OR_RETURN(tokenIdentity found, identityOf(mod, slot));
  if (u.matches(found.label, found.serial)) return errors::Ok();
  return errors::Error(fmt::format(
      "pkcs11: slot {} holds {}, which is not the token this reference names — it {}. Slot "
      "numbering is not stable across a replug on every module, so the number is the half of "
      "this reference most likely to have gone stale: drop slot-id= and let the label and "
      "serial find the token",
      slot, found.String(), describeTokenMatch(u)));
}

}  // namespace

std::string tokenIdentity::String() const {
  if (serial.empty()) return fmt::format("{} (no serial)", text::Quote(label));
  return fmt::format("{} (serial {})", text::Quote(label), shownText(serial));
}

errors::Result<ckULong> findSlot(module& mod, const uri& u) {
  ASSIGN_OR_RETURN(std::vector<ckULong> slots, mod.slots());
  if (slots.empty()) {
    return errors::Error(
        fmt::format("pkcs11: {} reports no slot with a token in it", shownText(mod.path)));
  }
  if (u.slot_id >= 0) {
    const auto wanted = static_cast<ckULong>(u.slot_id);
    for (ckULong s : slots) {
      if (s != wanted) continue;
      RETURN_IF_ERROR(confirmSlotHoldsTheTokenNamed(mod, s, u));
      return s;
    }
    return errors::Error(fmt::format("pkcs11: slot {} holds no token; the slots with one are [{}]",
                                     u.slot_id, fmt::join(slots, " ")));
  }
  if (u.namesAToken()) {
    std::vector<tokenIdentity> present;
    std::vector<tokenIdentity> matching;
    std::optional<ckULong> first;
    for (ckULong s : slots) {
      ASSIGN_OR_RETURN(tokenIdentity id, identityOf(mod, s));
      if (u.matches(id.label, id.serial)) {
        if (!first) first = s;
        matching.push_back(id);
      }
      present.push_back(std::move(id));
    }
    if (matching.empty()) {
      return errors::Error(fmt::format("pkcs11: no token {}; the tokens present are {}",
                                       describeTokenMatch(u), renderTokens(present)));
    }
    for (const tokenIdentity& m : matching) {
      if (m.serial == matching.front().serial) continue;
      return errors::Error(fmt::format(
          "pkcs11: {} tokens match this reference and they are not the same token: {}. Add "
          "serial=<serial> to say which one you mean, or slot-id=<n> for one that reports no "
          "serial; signing with whichever the module enumerated first would produce a signature "
          "under a key id you did not choose",
          matching.size(), renderTokens(matching)));
    }
    return *first;
  }
  if (slots.size() == 1) return slots.front();
  return errors::Error(
      fmt::format("pkcs11: {} tokens are present and the reference names none; add token=<label>, "
                  "serial=<serial> or slot-id=<n>",
                  slots.size()));
}

std::string describeToken(const uri& u) {
  if (!u.token.empty()) return "token " + shownText(u.token);
  if (!u.serial.empty()) return "the token with serial " + shownText(u.serial);
  if (u.slot_id < 0) return "the token";
  return fmt::format("slot {}", u.slot_id);
}

errors::Result<secret::Bytes> readPIN(const context::Context& ctx, const PassphraseFunc& passphrase,
                                      const uri& u) {
  if (!u.pin_source.empty()) {
    // A pipe (a named one, or /dev/fd/N from a secret manager) hands the PIN
    // over without it touching the disk; its writer may take its time, but
    // not longer than the command.
    auto content = sys::ReadSecretStream(u.pin_source, kMaxPINFileBytes, ctx.WaitHandle());
    if (!content.ok()) {
      if (errors::Is(content.error(), sys::ErrStopped) && !ctx.Err().ok()) {
        return ctx.Err().error();
      }
      // A socket named as /dev/fd/N cannot be opened at all (ENXIO).
      const sys::Errno* code = errors::As<sys::Errno>(content.error());
      if (errors::Is(content.error(), sys::ErrNotRegular) ||
          (code != nullptr && code->value == ENXIO)) {
        return errors::Format(
            "pkcs11: reading pin-source {}: {}; a PIN is read from a regular file, a named pipe "
            "or a pipe given as /dev/fd/N",
            shownText(u.pin_source), content.error());
      }
      return errors::Format("pkcs11: reading pin-source {}: {}", shownText(u.pin_source),
                            content.error());
    }
    secret::Bytes pin = std::move(*content);
    while (!pin.empty()) {
      const char last = pin.view().back();
      if (last != ' ' && last != '\t' && last != '\r' && last != '\n') break;
      pin.pop_back();
    }
    return pin;
  }
  if (passphrase) return passphrase(fmt::format("PIN for {}: ", describeToken(u)));
  return errors::Error(
      "pkcs11: no PIN and no way to ask for one; add pin-source=/path/to/file to the reference");
}

}  // namespace korvane::signing::backend::pkcs11
