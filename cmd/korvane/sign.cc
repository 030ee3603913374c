#include "cmd/korvane/sign.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "cmd/korvane/key.h"
#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/flags/flags.h"
#include "internal/id/id.h"
#include "internal/prompt/prompt.h"
#include "internal/protocol/signed.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/signing.h"

namespace korvane::cmd {
namespace {

constexpr auto kClockSkew = std::chrono::minutes(5);
constexpr auto kDefaultValidity = std::chrono::hours(1);

constexpr std::string_view kJobHint =
    "\n"
    "Signed. Send it with:\n"
    "  curl -X POST \"$KORVANE_URL/api/v1/jobs\" \\\n"
    "    -H \"Authorization: Bearer $KORVANE_TOKEN\" \\\n"
    "    -H 'Content-Type: application/json' -d @-\n";

errors::Result<jsonio::Value> paramsObject(std::string_view params_text) {
  ASSIGN_OR_RETURN(jsonio::Value value, jsonio::Parse(params_text));
  if (value.is_null()) return jsonio::Value::object();
  if (!value.is_object()) {
    return errors::Format("json: cannot read {} as an object", value.type_name());
  }
  return value;
}

}  // namespace

errors::Result<openSigner> openWithTimeout(const context::Context& ctx, std::string_view reference,
                                           std::string_view no_prompt,
                                           const std::string& passphrase_file) {
  context::Cancellable limited = context::WithTimeout(ctx, kOpenTimeout);
  signing::backend::PassphraseFunc ask = readPassphrase(limited.context(), passphrase_file);
  if (!no_prompt.empty() && passphrase_file.empty()) {
    ask = [no_prompt](std::string_view) -> errors::Result<secret::Bytes> {
      return errors::Error(std::string(no_prompt));
    };
  }
  ASSIGN_OR_RETURN(std::unique_ptr<signing::Signer> signer,
                   signing::backend::Open(limited.context(), reference, ask));
  return openSigner(signer.release());
}

errors::Result<signingSession> startSigning(std::string_view reference,
                                            const std::string& passphrase_file) {
  ASSIGN_OR_RETURN(auto signals, context::SignalContext::Install(context::Context::Background()));
  ASSIGN_OR_RETURN(openSigner signer,
                   openWithTimeout(signals->context(), reference, {}, passphrase_file));
  return signingSession{std::move(signals), std::move(signer)};
}

errors::Status requireOfflineSignature(const intent::Spec& spec) {
  if (spec.cls.RequiresOfflineSignature()) return errors::Ok();
  return errors::Format(
      "{} is a {} intent and is not signed offline. A read intent is authorised by mTLS alone "
      "and a routine one by the control plane's own key; only the destructive tier needs a key "
      "the control plane does not hold. See docs/SECURITY.md §3",
      spec.name, spec.cls.String());
}

errors::Status checkJobID(std::string_view id) {
  if (protocol::ValidJobID(id)) return errors::Ok();
  return errors::Format(
      "the job id must be {}: it is a path segment in the result endpoint and a filename in the "
      "agent's spool",
      "letters and digits only, at most 64 of them");
}

errors::Result<signableJob> buildSignableJob(std::string_view job_id, std::string_view intent_name,
                                             std::string_view params_text, text::Duration valid_for,
                                             std::string_view not_before_text, protocol::Time now) {
  ASSIGN_OR_RETURN(intent::Decoded decoded, intent::Decode(intent_name, params_text));
  RETURN_IF_ERROR(requireOfflineSignature(decoded.spec));

  std::string id(job_id);
  if (id.empty()) {
    ASSIGN_OR_RETURN(id, id::New());
  }
  RETURN_IF_ERROR(checkJobID(id));
  ASSIGN_OR_RETURN(std::string nonce, id::New());

  protocol::Time base = now;
  std::optional<protocol::Time> start = now.Add(-kClockSkew);
  if (!not_before_text.empty()) {
    auto parsed = text::ParseRFC3339(not_before_text);
    if (!parsed.ok()) return errors::Format("--not-before is not RFC3339: {}", parsed.error());
    base = *parsed;
    start = *parsed;
  }
  if (valid_for <= text::Duration::zero()) return errors::Error("--valid-for must be positive");
  const std::optional<protocol::Time> end = base.Add(valid_for);
  if (!start || !end) {
    // Neither end of the window may be written past what a payload instant
    // holds, or a host would read a window that ends before it starts.
    return errors::Format(
        "the validity window --valid-for {} from {} ends after the year 9999; choose a shorter "
        "--valid-for or an earlier --not-before",
        text::FormatDuration(valid_for), text::FormatRFC3339UTC(base));
  }

  auto params = paramsObject(params_text);
  if (!params.ok()) return errors::Format("--params is not a JSON object: {}", params.error());

  signableJob out{decoded.spec, protocol::Job{}, decoded.params};
  out.job.id = std::move(id);
  out.job.intent = decoded.spec.name;
  out.job.params = std::move(*params);
  out.job.cls = decoded.spec.cls;
  out.job.not_before = start->Truncate();
  out.job.not_after = end->Truncate();
  out.job.nonce = std::move(nonce);
  return out;
}

std::string fingerprintLine(const signing::Signer& signer, size_t label_width) {
  auto fingerprint = signing::Fingerprint(signer.Public());
  if (!fingerprint.ok()) return "";
  return fmt::format("  {:<{}}{}\n", "Fingerprint", label_width, *fingerprint);
}

std::vector<std::string> windowWarnings(const protocol::Job& job, protocol::Time now) {
  std::vector<std::string> out;
  const std::string window = fmt::format("{} to {} ({})", protocol::FormatInstant(job.not_before),
                                         protocol::FormatInstant(job.not_after),
                                         text::FormatSpan(job.not_before, job.not_after));
  if (job.not_after <= now) {
    out.push_back(fmt::format(
        "the validity window {} is already over, so every host refuses this request as expired; "
        "give a later --not-before or a longer --valid-for",
        window));
  }
  const int64_t seconds = job.not_after.UnixSeconds() - job.not_before.UnixSeconds();
  if (seconds > std::chrono::duration_cast<std::chrono::seconds>(kLongWindow).count()) {
    out.push_back(fmt::format(
        "the validity window {} is longer than 30 days: whoever holds a copy of the signed "
        "request can post it until then; give the shortest --valid-for the job needs",
        window));
  }
  return out;
}

std::optional<std::string> hostIDWarning(std::string_view host) {
  if (protocol::ValidHostID(host)) return std::nullopt;
  return fmt::format(
      "--host {} is not a host id: a host's id is letters and digits only, at most 64 of them, so "
      "no host can have this one and korvane verify refuses the request; it is signed as given",
      text::Quote(host));
}

namespace {

// The lines of a job's description around what names its hosts.
struct hostLines {
  std::string hosts;    // the Host(s) and Job id(s) lines
  std::string acts;     // who acts on it, and when
  std::string payload;  // what heads the verbatim payload
};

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
  d += fingerprintLine(signer, 12);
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
  if (host.size() == host_id.size() + 2) host = std::string(host_id);
  const hostLines who{
      fmt::format("  Host        {}\n  Job id      {}\n", host, job.id),
      "This host will act on it",
      "Signed payload, verbatim",
  };
  return describeJobFor(spec, job, params, who, signer, payload);
}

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

  context::Cancellable limited = context::WithTimeout(ctx, kSignTimeout);
  auto signature = signer.Sign(limited.context(), payload);
  if (!signature.ok()) {
    fmt::print(stderr, "korvane: signing failed: {}\n", signature.error());
    return kExitFailed;
  }

  auto written = jsonio::Write(protocol::SignedRecord(std::move(record), signer, *signature),
                               jsonio::Style::kIndented);
  errors::Status out = written.ok() ? writeOut(*written + "\n") : errors::Status(written.error());
  if (!out.ok()) {
    fmt::print(stderr, "korvane: writing the request: {}\n", out.error());
    return kExitFailed;
  }
  fmt::print(stderr, "{}", hint);
  return kExitOK;
}

int signCommand(const Args& args) {
  flags::FlagSet fs("sign");
  std::string* key = fs.String(
      "key", "",
      "the signing key: a path from `korvane key generate`, or a backend reference such as\n"
      "pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so\n"
      "(default $KORVANE_KEY)");
  fs.Placeholder("key", "reference");
  std::string* host =
      fs.String("host", "", "the host id this job is for; a signature is bound to exactly one");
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
  if (*parallel < 1 || *parallel > kMaxParallel) {
    fmt::print(stderr, "korvane: --parallel must be between 1 and {}\n", kMaxParallel);
    return kExitUsage;
  }
  reportCredentialSources(*verbose);
  *key = keyOrEnvironment(*key);

  if (fs.IsSet("hosts-file")) {
    if (fs.IsSet("host")) {
      fmt::print(stderr, "korvane: give the hosts with --host or with --hosts-file, not both\n");
      return kExitUsage;
    }
    if (fs.IsSet("id")) {
      fmt::print(stderr,
                 "korvane: --id names one job; with --hosts-file every host gets its own\n");
      return kExitUsage;
    }
    return signFleet(signFlags{*key, *host, *hosts_file, *intent_name, *params, *valid_for,
                               *not_before, *job_id, *yes, *parallel, *passphrase_file});
  }
  if (key->empty() || host->empty() || intent_name->empty()) {
    fmt::print(stderr, "korvane: --key, --host and --intent are all required\n");
    return kExitUsage;
  }
  const protocol::Time now = text::Time::Now();
  auto built = buildSignableJob(*job_id, *intent_name, *params, *valid_for, *not_before, now);
  if (!built.ok()) {
    fmt::print(stderr, "korvane: {}\n", built.error());
    return kExitUsage;
  }
  if (auto message = hostIDWarning(*host)) warn(*message);
  for (const std::string& message : windowWarnings(built->job, now)) warn(message);
  auto payload = canonical::Marshal(built->job.SignedPayload(*host));
  if (!payload.ok()) {
    fmt::print(stderr, "korvane: could not canonicalise the payload: {}\n", payload.error());
    return kExitFailed;
  }

  auto session = startSigning(*key, *passphrase_file);
  if (!session.ok()) {
    fmt::print(stderr, "korvane: {}\n", session.error());
    return kExitFailed;
  }
  signing::Signer& signer = *session->signer;
  fmt::print(stderr, "{}",
             describeJob(built->spec, built->job, built->params, *host, signer, *payload));

  return confirmSignAndPrint(session->context(), signer, *payload, *yes, "Sign this? [y/N] ",
                             protocol::JobRecord(built->job, *host), kJobHint);
}

}  // namespace korvane::cmd
