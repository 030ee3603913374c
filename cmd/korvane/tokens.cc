// `korvane tokens`: every token a PKCS#11 module shows, the key pairs on
// each, and for each key the reference that selects it and its
// trusted-signers line, so nobody composes a pkcs11: URI by hand.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvane/commands.h"
#include "cmd/korvane/key.h"
#include "internal/context/context.h"
#include "internal/flags/flags.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/signing/backend/pkcs11/pkcs11.h"
#include "internal/text/text.h"

namespace korvane::cmd {
namespace {

namespace pkcs11 = signing::backend::pkcs11;

// The whole listing, PIN prompts included.
constexpr std::chrono::seconds kListTimeout{60};

// A token can raise several of these flags at once, so the gravest is tested first and only that
// one is reported: with both the final-try and count-low flags set, the result is "PIN on its
// final try". Empty means there is nothing to say, and textOf then leaves the part out.
std::string pinState(const pkcs11::TokenListing& t) {
  if (t.pin_locked) return "PIN locked";
  if (t.pin_final_try) return "PIN on its final try";
  if (t.pin_count_low) return "PIN count low";
  return "";
}

// can_sign has three states. When it holds no value, private_visible tells the two reasons apart:
// the private half was seen but its ability is unknown, or it was not seen at all. Once can_sign
// has a value, that value alone decides.
std::string signs(const pkcs11::TokenKey& k) {
  if (!k.can_sign.has_value()) {
    return k.private_visible ? "signing unknown" : "private half not visible (try --login)";
  }
  return *k.can_sign ? "signs" : "does not sign";
}

// Labels and token text come from the token: quoted when they hold anything
// a terminal would act on.
std::string shown(std::string_view s) { return text::EscapeControls(s, false); }

std::string textOf(const pkcs11::TokenListing& t) {
  std::string out = fmt::format("slot {}: token {}", t.slot, text::Quote(t.label));
  out += t.serial.empty() ? " (no serial)" : fmt::format(" (serial {})", shown(t.serial));
  for (const std::string* field : {&t.manufacturer, &t.model}) {
    // The separator depends on which field this is, told by its address: manufacturer "Maker" and
    // model "M1" add ", Maker M1", while a model alone adds " M1".
    if (!field->empty()) out += (field == &t.manufacturer ? ", " : " ") + shown(*field);
  }
  if (const std::string pin = pinState(t); !pin.empty()) out += ", " + pin;
  out += "\n";
  // Ends the text for this token here, so the key lines and the "no key pairs visible" line below
  // apply to initialised tokens only.
  if (!t.initialized) return out + "  not initialised: no keys\n";
  if (!t.problem.empty()) out += "  " + shown(t.problem) + "\n";
  if (t.keys.empty()) out += "  no key pairs visible\n";
  for (const pkcs11::TokenKey& k : t.keys) {
    // The id is raw bytes, shown in hex: the two bytes 0x01 0x23 print as 0123. A key without an
    // id prints (none), where the JSON form has an empty string.
    out +=
        fmt::format("  key {} id {}: {}, {}\n", text::Quote(k.label),
                    k.id.empty() ? "(none)" : text::HexEncode(k.id), shown(k.algorithm), signs(k));
    if (!k.reference.empty()) out += "    reference: " + shown(k.reference) + "\n";
    if (!k.trusted_signers_line.empty()) {
      out += "    trusted-signers: " + shown(k.trusted_signers_line) + "\n";
    }
  }
  return out;
}

// Gives one line for the token, then one for each of its keys. Strings go in without shown(),
// since JSON has its own escaping for control characters, which also keeps a newline in a label
// from splitting a line. The first object that cannot be written makes the whole call fail.
errors::Result<std::string> jsonLinesOf(const pkcs11::TokenListing& t) {
  jsonio::Value token = jsonio::Value::object();
  token["type"] = "token";
  token["slot"] = t.slot;
  token["label"] = t.label;
  token["manufacturer"] = t.manufacturer;
  token["model"] = t.model;
  token["serial"] = t.serial;
  token["initialized"] = t.initialized;
  token["pinLocked"] = t.pin_locked;
  token["pinFinalTry"] = t.pin_final_try;
  token["pinCountLow"] = t.pin_count_low;
  token["loggedIn"] = t.logged_in;
  // Left out when empty, as are reference and trustedSignersLine below, so a reader must test for
  // the member's presence.
  if (!t.problem.empty()) token["problem"] = t.problem;
  ASSIGN_OR_RETURN(std::string out, jsonio::Write(token, jsonio::Style::kCompact));
  out += "\n";
  for (const pkcs11::TokenKey& k : t.keys) {
    jsonio::Value key = jsonio::Value::object();
    key["type"] = "key";
    // Slot, token label and serial are repeated on every key line, so that a line filtered out of
    // the listing still tells which token holds the key.
    key["slot"] = t.slot;
    key["token"] = t.label;
    key["serial"] = t.serial;
    key["label"] = k.label;
    key["id"] = text::HexEncode(k.id);
    key["algorithm"] = k.algorithm;
    // An unknown ability is written as an empty Value, not as false, so a reader can tell it from
    // a key that does not sign.
    key["canSign"] = k.can_sign.has_value() ? jsonio::Value(*k.can_sign) : jsonio::Value();
    key["privateVisible"] = k.private_visible;
    key["publicVisible"] = k.public_visible;
    if (!k.reference.empty()) key["reference"] = k.reference;
    if (!k.trusted_signers_line.empty()) key["trustedSignersLine"] = k.trusted_signers_line;
    ASSIGN_OR_RETURN(std::string line, jsonio::Write(key, jsonio::Style::kCompact));
    out += line + "\n";
  }
  return out;
}

}  // namespace

int tokensCommand(const Args& args) {
  flags::FlagSet set("tokens");
  const std::string* module =
      set.String("module", "",
                 "the PKCS#11 module to ask (default: p11-kit's proxy, which shows the tokens\n"
                 "of every registered module, where it is installed)");
  set.Placeholder("module", "path");
  const bool* login =
      set.Bool("login", false, "log in to each token, to show keys whose public half is private");
  const bool* json = set.Bool("json", false, "print one JSON object a line: each token, each key");
  const std::string* passphrase_file = set.String("passphrase-file", "", kPassphraseFileHelp);
  if (!set.Parse(args).ok()) return kExitUsage;
  warnIgnoredArguments(set);
  std::string path = *module;
  // The proxy is looked up only when no module was named, so --module works on a machine without
  // p11-kit.
  if (path.empty()) {
    std::optional<std::string> proxy = pkcs11::DefaultModule();
    if (!proxy) {
      fmt::print(stderr,
                 "korvane: p11-kit's proxy module is not installed (Debian: apt-get install "
                 "p11-kit-modules); name the token's module with --module\n");
      return kExitUsage;
    }
    path = *proxy;
  }

  auto signals = context::SignalContext::Install(context::Context::Background());
  if (!signals.ok()) {
    fmt::print(stderr, "korvane: {}\n", signals.error().Text());
    return kExitFailed;
  }
  // One deadline covers the listing and the prompts made during it: 40 seconds spent typing a PIN
  // leave 20 for everything else. It derives from the signal context, so signals must outlive it.
  const context::Cancellable timed = context::WithTimeout((*signals)->context(), kListTimeout);
  auto tokens = pkcs11::ListTokens(timed.context(), path, *login,
                                   readPassphrase(timed.context(), *passphrase_file));
  if (!tokens.ok()) {
    fmt::print(stderr, "korvane: {}\n", tokens.error().Text());
    return kExitFailed;
  }
  // Finding no token is not a failure: the notice goes to standard error, standard output stays
  // empty and the exit status is still kExitOK.
  if (tokens->empty()) {
    fmt::print(stderr, "korvane: {} shows no slot with a token in it\n", shown(path));
  }
  // Output is collected here and written once at the end, so an error on a later token leaves
  // standard output empty rather than holding part of a listing.
  std::string out;
  for (size_t i = 0; i < tokens->size(); ++i) {
    const pkcs11::TokenListing& t = (*tokens)[i];
    if (*json) {
      auto lines = jsonLinesOf(t);
      if (!lines.ok()) {
        fmt::print(stderr, "korvane: {}\n", lines.error().Text());
        return kExitFailed;
      }
      out += *lines;
    } else {
      // Each token's text already ends in a newline, so one more before every token but the first
      // puts a blank line between them. JSON lines get no such separator.
      out += (i == 0 ? "" : "\n") + textOf(t);
    }
  }
  if (auto written = writeOut(out); !written.ok()) {
    fmt::print(stderr, "korvane: writing the tokens: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
