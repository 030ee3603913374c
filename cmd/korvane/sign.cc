/*
 * Turns a command line into a signed job request. signCommand parses the flags and goes to
 * signFleet for a host list or to signOne for a single host. signOne builds the job and its
 * canonical payload, opens the key, checks that the key can sign it, describes the job on standard
 * error, and then confirms, signs and prints the JSON record. The bytes described are the very
 * bytes signed, and helpers that can stop the command return an optional exit status, where no
 * value means go on.
 */
#include "cmd/korvane/sign.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <variant>

#include "cmd/korvane/key.h"
#include "internal/canonical/canonical.h"
#include "internal/flags/flags.h"
#include "internal/jsonio/value.h"
#include "internal/prompt/prompt.h"
#include "internal/protocol/signed.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/signing.h"

namespace korvane::cmd {
namespace {

// Used when --valid-for is not given.
constexpr auto kDefaultValidity = std::chrono::hours(1);

// Shown on standard error after the record was written. The curl command reads the request from
// its standard input, so the record can be piped into it.
constexpr std::string_view kJobHint =
    "\n"
    "Signed. Send it with:\n"
    "  curl -X POST \"$KORVANE_URL/api/v1/jobs\" \\\n"
    "    -H \"Authorization: Bearer $KORVANE_TOKEN\" \\\n"
    "    -H 'Content-Type: application/json' -d @-\n";

}  // namespace

// The time limit covers only the opening: limited ends with this function, and ask may refer to
// its context, so the callback must not be used after the return.
errors::Result<openSigner> openWithTimeout(const context::Context& ctx, std::string_view reference,
                                           std::string_view no_prompt,
                                           const std::string& passphrase_file) {
  context::Cancellable limited = context::WithTimeout(ctx, kOpenTimeout);
  signing::backend::PassphraseFunc ask = readPassphrase(limited.context(), passphrase_file);
  // A passphrase file needs no terminal, so it takes precedence over no_prompt. Only without one
  // does any question from the backend fail with the no_prompt text.
  if (!no_prompt.empty() && passphrase_file.empty()) {
    ask = [no_prompt](std::string_view) -> errors::Result<secret::Bytes> {
      return errors::Error(std::string(no_prompt));
    };
  }
  ASSIGN_OR_RETURN(std::unique_ptr<signing::Signer> signer,
                   signing::backend::Open(limited.context(), reference, ask));
  // release() gives up ownership without destroying the signer, so from here the openSigner is
  // responsible for it.
  return openSigner(signer.release());
}

// Signals are caught before the key is opened, so an interrupt also ends a passphrase prompt. The
// signal context then moves into the session beside the signer, because the later confirmation and
// signing run under it. The empty no_prompt argument allows questions.
errors::Result<signingSession> startSigning(std::string_view reference,
                                            const std::string& passphrase_file) {
  ASSIGN_OR_RETURN(auto signals, context::SignalContext::Install(context::Context::Background()));
  ASSIGN_OR_RETURN(openSigner signer,
                   openWithTimeout(signals->context(), reference, {}, passphrase_file));
  return signingSession{std::move(signals), std::move(signer)};
}

std::string fingerprintLine(const signing::Signer& signer, size_t label_width) {
  auto fingerprint = signing::Fingerprint(signer.Public());
  // An empty string drops the line from the description instead of failing the command, since the
  // fingerprint is only information here.
  if (!fingerprint.ok()) return "";
  return fmt::format("  {:<{}}{}\n", "Fingerprint", label_width, *fingerprint);
}

namespace {

// The lines of a job's description around what names its hosts.
struct hostLines {
  std::string hosts;    // the Host(s) and Job id(s) lines
  std::string acts;     // who acts on it, and when
  std::string payload;  // what heads the verbatim payload
};

// Shared by the single-host and fleet descriptions, which differ only in the texts passed in who.
// Labels are padded to 12 columns after two spaces, and a new line has to keep that width to stay
// aligned.
std::string describeJobFor(const intent::Spec& spec, const protocol::Job& job,
                           const intent::Params& params, const hostLines& who,
                           const signing::Signer& signer, std::string_view payload) {
  std::string d = "\n";
  d += fmt::format("  Operation   {}\n", params.Describe());
  d += fmt::format("  Class       {} \u2014 {}\n", spec.cls.String(), spec.summary);
  d += who.hosts;
  d += fmt::format("  Valid       {} to {} ({})\n", protocol::FormatInstant(job.not_before),
                   protocol::FormatInstant(job.not_after),
                   text::FormatSpan(job.not_before, job.not_after));
  d += fmt::format("  Signing key {} ({})\n", signer.KeyID(), signer.Backend());
  // The width of 12 leaves one space after the 11 letters of the label, which matches the other
  // lines.
  d += fingerprintLine(signer, 12);
  // A signer without a reference gets no such line.
  if (auto where = signer.Reference()) d += fmt::format("  Held in     {}\n", *where);
  d += fmt::format("\n  {} only if {} is listed in its own {}.\n", who.acts, signer.KeyID(),
                   kTrustedSignersPath);
  d += fmt::format("\n  {}:\n    {}\n\n", who.payload, payload);
  // The host, key id and reference come from outside; none may steer the
  // terminal the operator reads this on.
  return text::EscapeControls(d);
}

// Hosts shown by name at each end of a long list.
constexpr size_t kHostsShownAtEachEnd = 3;

// Up to six hosts are listed in full; a longer list shows three from each end around an ellipsis.
// With 10 hosts, i jumps from 3 to 7 and the loop goes on with hosts 7, 8 and 9. With 7 hosts only
// the one at index 3 is left out.
std::string hostsShown(const protocol::HostList& hosts) {
  std::string out;
  const size_t n = hosts.size();
  for (size_t i = 0; i < n; ++i) {
    if (n > 2 * kHostsShownAtEachEnd && i == kHostsShownAtEachEnd) {
      out += ", \u2026";
      i = n - kHostsShownAtEachEnd;
    }
    if (!out.empty()) out += ", ";
    out += hosts[i];
  }
  return out;
}

}  // namespace

std::string describeJob(const intent::Spec& spec, const protocol::Job& job,
                        const intent::Params& params, std::string_view host_id,
                        const signing::Signer& signer, std::string_view payload) {
  // A host id quoting would change is shown quoted: its escapes then cannot
  // pass for the same text typed with backslashes.
  std::string host = text::Quote(host_id);
  // Quoting adds two characters, so a result exactly two longer had nothing escaped and the bare
  // id is shown. A 5-character id that quotes to 7 stays bare, while one that quotes to 8 keeps
  // its quotes.
  if (host.size() == host_id.size() + 2) host = std::string(host_id);
  const hostLines who{
      fmt::format("  Host        {}\n  Job id      {}\n", host, job.id),
      "This host will act on it",
      "Signed payload, verbatim",
  };
  return describeJobFor(spec, job, params, who, signer, payload);
}

// The list must not be empty, and payload must be the one built for hosts[0], because the heading
// names that host as the payload's.
std::string describeFleetJob(const intent::Spec& spec, const protocol::Job& job,
                             const intent::Params& params, const protocol::HostList& hosts,
                             const signing::Signer& signer, std::string_view payload) {
  const hostLines who{
      fmt::format("  Hosts       {}: {}\n  Job ids     one per host, each with its own nonce\n",
                  hosts.size(), hostsShown(hosts)),
      "Each host will act on its request",
      fmt::format("Signed payload for {}, verbatim (for every other host only hostId, jobId "
                  "and nonce differ)",
                  hosts[0]),
  };
  return describeJobFor(spec, job, params, who, signer, payload);
}

// Meant to run before the operator is asked, so nobody confirms a job that the key then turns out
// unable to sign.
std::optional<int> refuseUnsignable(const signing::Signer& signer, std::string_view payload,
                                    std::string_view what) {
  auto fits = signer.CheckPayload(payload);
  if (fits.ok()) return std::nullopt;
  fmt::print(stderr, "korvane: {} cannot be signed with {}: {}\n", what,
             text::EscapeControls(signer.KeyID(), false), fits.error());
  return kExitFailed;
}

// No value means go on. A prompt that fails and an operator who says no give different exit
// statuses, so a script can tell them apart. With yes set, no prompt is made.
std::optional<int> confirmUnless(const context::Context& ctx, bool yes, std::string_view question) {
  if (yes) return std::nullopt;
  auto answer = prompt::Confirm(ctx, question);
  if (!answer.ok()) {
    fmt::print(stderr, "korvane: {}\n", answer.error());
    return kExitFailed;
  }
  if (!*answer) {
    fmt::print(stderr, "korvane: not signed.\n");
    return kExitDeclined;
  }
  return std::nullopt;
}

int confirmSignAndPrint(const context::Context& ctx, signing::Signer& signer,
                        std::string_view payload, bool yes, std::string_view question,
                        jsonio::Value record, std::string_view hint) {
  if (auto declined = confirmUnless(ctx, yes, question)) return *declined;

  // The limit starts after the answer, so the time an operator takes to read the description does
  // not count against signing.
  context::Cancellable limited = context::WithTimeout(ctx, kSignTimeout);
  auto signature = signer.Sign(limited.context(), payload);
  if (!signature.ok()) {
    fmt::print(stderr, "korvane: signing failed: {}\n", signature.error());
    return kExitFailed;
  }

  auto written = jsonio::Write(protocol::SignedRecord(std::move(record), signer, *signature),
                               jsonio::Style::kIndented);
  // Reached only with a signature in hand. If the record cannot be built or written, the command
  // fails and the hint is not shown, so the hint never refers to a request that was not printed.
  errors::Status out = written.ok() ? writeOut(*written + "\n") : errors::Status(written.error());
  if (!out.ok()) {
    fmt::print(stderr, "korvane: writing the request: {}\n", out.error());
    return kExitFailed;
  }
  fmt::print(stderr, "{}", hint);
  return kExitOK;
}

namespace {

// What is wrong with sign's command line, once parsed.
std::optional<std::string> signUsage(const flags::FlagSet& fs, int64_t parallel) {
  // Checked whether or not a host list was given, so an out-of-range value is refused for a single
  // host too.
  if (parallel < 1 || parallel > kMaxParallel) {
    return fmt::format("--parallel must be between 1 and {}", kMaxParallel);
  }
  // These checks ask whether a flag was given, not whether it has a value, so even an empty --host
  // conflicts with --hosts-file.
  if (fs.IsSet("hosts-file") && fs.IsSet("host")) {
    return "give the hosts with --host or with --hosts-file, not both";
  }
  if (fs.IsSet("hosts-file") && fs.IsSet("id")) {
    return "--id names one job; with --hosts-file every host gets its own";
  }
  return std::nullopt;
}

// sign's command line, or the status to exit with when it is wrong or only
// asked for help.
std::variant<signFlags, int> parseSignFlags(const Args& args) {
  // The flags are defined and parsed before anything else happens, which describeCommands depends
  // on when it runs the command only to list them.
  flags::FlagSet fs("sign");
  std::string* key = fs.String(
      "key", "",
      "the signing key: a path from `korvane key generate`, or a backend reference such as\n"
      "pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so\n"
      "(default $KORVANE_KEY)");
  fs.Placeholder("key", "reference");
  std::string* host =
      fs.String("host", "", "the host id this job is for; a signature is bound to exactly one");
  // The shift by 20 turns the limit from bytes into MiB for the help text: 1048576 >> 20 is 1.
  std::string* hosts_file = fs.String(
      "hosts-file", "",
      fmt::format("instead of --host, a `file` of host ids, one a line (blank lines and\n"
                  "lines starting with # are skipped; - for standard input, with --yes), at\n"
                  "most {} hosts and {} MiB: the job is signed once for each, with its own\n"
                  "id and nonce, and printed as one JSON object a line",
                  protocol::kMaxHostListHosts, protocol::kMaxHostListBytes >> 20));
  std::string* intent_name =
      fs.String("intent", "", "the catalogue member, for example service.restart");
  std::string* params = fs.String("params", "{}", "the parameter object as JSON");
  text::Duration* valid_for =
      fs.Duration("valid-for", kDefaultValidity,
                  "how long the signature stays valid, from now or from --not-before");
  std::string* not_before = fs.String(
      "not-before", "",
      "RFC3339 instant the job becomes valid; defaults to now, less a tolerance for clock skew");
  std::string* job_id = fs.String("id", "", "the job id; one is generated when omitted");
  bool* yes = fs.Bool("yes", false, "do not ask for confirmation; for scripting a known-good job");
  const bool* verbose = fs.Bool("verbose", false, kVerboseHelp);
  const std::string* passphrase_file = fs.String("passphrase-file", "", kPassphraseFileHelp);
  int64_t* parallel = fs.Int(
      "parallel", kDefaultParallel,
      fmt::format("with --hosts-file and a cloud key store, how many signing requests are in\n"
                  "flight at once, 1 to {} (1 signs one after another); key files and tokens\n"
                  "always sign one at a time",
                  kMaxParallel));
  if (!fs.Parse(args).ok()) return kExitUsage;
  warnIgnoredArguments(fs);
  if (auto usage = signUsage(fs, *parallel)) {
    fmt::print(stderr, "korvane: {}\n", *usage);
    return kExitUsage;
  }
  reportCredentialSources(*verbose);
  // Taken from the flag's presence, so an empty --hosts-file still goes to signFleet and is not
  // mistaken for a single-host job.
  const bool fleet = fs.IsSet("hosts-file");
  // The members are filled by position, several of them strings, so two swapped entries could
  // compile unnoticed. The values are copied because the flag set ends with this function.
  return signFlags{keyOrEnvironment(*key),
                   *host,
                   *hosts_file,
                   *intent_name,
                   *params,
                   *valid_for,
                   *not_before,
                   *job_id,
                   *yes,
                   *parallel,
                   *passphrase_file,
                   fleet};
}

// sign --host: one job for one host.
int signOne(const signFlags& flags) {
  // The key has already fallen back to the environment variable, so it counts as missing only when
  // both are empty.
  if (flags.key.empty() || flags.host.empty() || flags.intent_name.empty()) {
    fmt::print(stderr, "korvane: --key, --host and --intent are all required\n");
    return kExitUsage;
  }
  // One instant serves both the job's validity window and the warnings about it, so the two cannot
  // disagree about what now is.
  const protocol::Time now = text::Time::Now();
  auto built = protocol::BuildSignableJob(flags.job_id, flags.intent_name, flags.params,
                                          flags.valid_for, flags.not_before, now);
  // A job that cannot be built counts as a usage error, since its parts came from the command
  // line.
  if (!built.ok()) {
    fmt::print(stderr, "korvane: {}\n", built.error());
    return kExitUsage;
  }
  if (auto message = protocol::HostIDWarning(flags.host)) warn(*message);
  for (const std::string& message : protocol::WindowWarnings(built->job, now)) warn(message);
  // Done before the key is opened, so a payload that cannot be encoded fails without asking for a
  // passphrase. The same bytes are later checked, shown and signed.
  auto payload = canonical::Marshal(built->job.SignedPayload(flags.host));
  if (!payload.ok()) {
    fmt::print(stderr, "korvane: could not canonicalise the payload: {}\n", payload.error());
    return kExitFailed;
  }

  auto session = startSigning(flags.key, flags.passphrase_file);
  if (!session.ok()) {
    fmt::print(stderr, "korvane: {}\n", session.error());
    return kExitFailed;
  }
  // Refers into session, which therefore has to live until signing is finished.
  signing::Signer& signer = *session->signer;
  if (auto refused = refuseUnsignable(signer, *payload, "the job")) return *refused;
  fmt::print(stderr, "{}",
             describeJob(built->spec, built->job, built->params, flags.host, signer, *payload));
  // The record is built from the same job and host as the payload; with any other host the
  // signature would not match what is printed.
  return confirmSignAndPrint(session->context(), signer, *payload, flags.yes, "Sign this? [y/N] ",
                             protocol::JobRecord(built->job, flags.host), kJobHint);
}

}  // namespace

int signCommand(const Args& args) {
  auto parsed = parseSignFlags(args);
  // A status here means that parsing has already said what there was to say, so it is returned
  // without another message.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const signFlags& flags = std::get<signFlags>(parsed);
  return flags.fleet ? signFleet(flags) : signOne(flags);
}

}  // namespace korvane::cmd
