/*
 * Signs one cloud-init body under a template name, working offline from a file. The name and the
 * body, converted to valid UTF-8, go into a single Bootstrap, and the payload, the description and
 * the printed record are all made from that value. Arguments, body and payload are settled before
 * the key is opened, so a mistake in them ends the command without a passphrase prompt. The
 * description goes to standard error, and the shared confirm, sign and print step then decides the
 * exit status.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/korvane/key.h"
#include "cmd/korvane/sign.h"
#include "internal/canonical/canonical.h"
#include "internal/flags/flags.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/signed.h"
#include "internal/provision/provision.h"
#include "internal/sys/sys.h"

namespace korvane::cmd {
namespace {

// With `-d @-` curl takes the request from standard input, so the record can be piped or
// redirected into this command as it was printed.
constexpr std::string_view kTemplateHint =
    "\n"
    "Signed. Store it with:\n"
    "  curl -X POST \"$KORVANE_URL/api/v1/templates\" \\\n"
    "    -H \"Authorization: Bearer $KORVANE_TOKEN\" \\\n"
    "    -H 'Content-Type: application/json' -d @-\n";

}  // namespace

std::string indent(std::string_view text, std::string_view prefix) {
  std::string out(prefix);
  for (char c : text) {
    out.push_back(c);
    // A final newline is followed by a prefix too: with a prefix of two spaces, "a\n" becomes "
    // a\n  ". Empty text gives the prefix alone.
    if (c == '\n') out.append(prefix);
  }
  return out;
}

std::string describeTemplate(const protocol::Bootstrap& bootstrap, size_t body_bytes,
                             const signing::Signer& signer) {
  std::string d;
  d += fmt::format("\n  Template     {} ({} bytes)\n", bootstrap.name, body_bytes);
  d += fmt::format("  Signing key  {} ({})\n", signer.KeyID(), signer.Backend());
  // 13 is the column where the values above start: "Template" and five spaces, or "Signing key"
  // and two.
  d += fingerprintLine(signer, 13);
  d += fmt::format(
      "\n  A host enrolled with --bootstrap {} will apply this once, via cloud-init,\n"
      "  if {} is listed in its own {}.\n",
      bootstrap.name, signer.KeyID(), kTrustedSignersPath);
  for (const std::string& warning : provision::Warnings(bootstrap.body)) {
    d += fmt::format("\n  WARNING: {}\n", warning);
  }
  d += fmt::format("\n  Body, verbatim:\n{}\n  --- end of template ---\n\n",
                   indent(bootstrap.body, "    "));
  // A body could otherwise move the cursor and erase a line or a warning
  // above; the signed body and the printed record keep every byte.
  return text::EscapeControls(d);
}

int signTemplateCommand(const Args& args) {
  flags::FlagSet fs("sign-template");
  std::string* key =
      fs.String("key", "",
                "the signing key: a path from `korvane key generate`, or a backend reference\n"
                "(default $KORVANE_KEY)");
  fs.Placeholder("key", "reference");
  std::string* name = fs.String("name", "", "the template name operators will pass to --bootstrap");
  std::string* body_path = fs.String("body", "", "path to the cloud-init user-data to sign");
  bool* yes =
      fs.Bool("yes", false, "do not ask for confirmation; for scripting a known-good template");
  const bool* verbose = fs.Bool("verbose", false, kVerboseHelp);
  const std::string* passphrase_file = fs.String("passphrase-file", "", kPassphraseFileHelp);
  if (!fs.Parse(args).ok()) return kExitUsage;
  warnIgnoredArguments(fs);
  reportCredentialSources(*verbose);
  *key = keyOrEnvironment(*key);

  // Checked after the environment fallback, so a key named only by $KORVANE_KEY counts as given.
  if (key->empty() || name->empty() || body_path->empty()) {
    fmt::print(stderr, "korvane: --key, --name and --body are all required\n");
    return kExitUsage;
  }
  auto raw = sys::ReadFile(*body_path, protocol::kMaxTemplateBody);
  // Too large a body passes this test on purpose: the next one reports it together with an empty
  // body, in one message that states the allowed range.
  if (!raw.ok() && !errors::Is(raw.error(), sys::ErrTooLarge)) {
    fmt::print(stderr, "korvane: reading the body: {}: {}\n", *body_path, raw.error());
    return kExitUsage;
  }
  if (!raw.ok() || raw->empty()) {
    fmt::print(stderr, "korvane: the body must be between 1 byte and {} bytes\n",
               protocol::kMaxTemplateBody);
    return kExitUsage;
  }

  // The body is carried as text: invalid bytes become U+FFFD once, here, so
  // the signed payload, the printed record and the description agree.
  protocol::Bootstrap bootstrap;
  bootstrap.name = *name;
  bootstrap.body = text::ToValidUTF8(*raw);
  auto payload = canonical::Marshal(bootstrap.SignedPayload());
  if (!payload.ok()) {
    fmt::print(stderr, "korvane: could not canonicalise the template: {}\n", payload.error());
    return kExitFailed;
  }

  auto session = startSigning(*key, *passphrase_file);
  if (!session.ok()) {
    fmt::print(stderr, "korvane: {}\n", session.error());
    return kExitFailed;
  }
  // Borrowed from session, which owns the signer and closes it when this function returns.
  signing::Signer& signer = *session->signer;
  // Before the description and the question: a body the key's store will
  // not sign is no use confirming.
  if (auto refused = refuseUnsignable(signer, *payload, "the template")) return *refused;
  // The size given is that of the file as read, before invalid bytes were replaced.
  fmt::print(stderr, "{}", describeTemplate(bootstrap, raw->size(), signer));

  return confirmSignAndPrint(session->context(), signer, *payload, *yes,
                             "Sign this template? [y/N] ", protocol::TemplateRecord(bootstrap),
                             kTemplateHint);
}

}  // namespace korvane::cmd
