// `korvane sign --hosts-file`: a job signed for a whole list of hosts with
// one opening of the key and one confirmation. Each host gets its own job id,
// nonce and signature; each signed request goes out as one line of JSON as
// soon as it is signed, so a batch cut short leaves whole requests behind.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/korvane/sign.h"
#include "internal/canonical/canonical.h"
#include "internal/id/id.h"
#include "internal/sys/sys.h"

namespace korvane::cmd {
namespace {

// Waiting for the list (a pipe from a slow query, say) ends here, as every
// other wait of the command does.
constexpr auto kHostsReadTimeout = std::chrono::seconds(60);

constexpr std::string_view kNoPromptWithHostsOnStdin =
    "the hosts came from standard input, so a passphrase or PIN cannot: give the hosts in a "
    "file, or the PIN through the reference's pin-source";

constexpr std::string_view kFleetHint =
    "\n"
    "Signed {} requests, one JSON object a line. With them in signed.jsonl, send them with:\n"
    "  while IFS= read -r request; do\n"
    "    printf '%s' \"$request\" | curl -X POST \"$KORVANE_URL/api/v1/jobs\" \\\n"
    "      -H \"Authorization: Bearer $KORVANE_TOKEN\" \\\n"
    "      -H 'Content-Type: application/json' -d @-\n"
    "  done < signed.jsonl\n";

errors::Result<protocol::HostList> readHosts(const context::Context& ctx, const std::string& path,
                                             std::string_view source, bool* malformed) {
  context::Cancellable limited = context::WithTimeout(ctx, kHostsReadTimeout);
  auto content = sys::ReadSecretStream(path == "-" ? "/dev/stdin" : path,
                                       protocol::kMaxHostListBytes, limited.context().WaitHandle());
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrStopped)) {
      return errors::Format("reading {}: {}", source, limited.context().Err().error());
    }
    // Too long a list is the list's fault, like a bad line in it.
    *malformed = errors::Is(content.error(), sys::ErrTooLarge);
    return errors::Format("reading {}: {}", source, content.error());
  }
  auto hosts = protocol::HostList::Parse(std::string(content->view()));
  if (!hosts.ok()) {
    *malformed = true;
    return errors::Format("{}: {}", source, hosts.error());
  }
  return hosts;
}

// A one-line count of what is signed, redrawn in place on a terminal and
// erased at the end; nothing at all when standard error is not a terminal.
class progressLine {
 public:
  explicit progressLine(size_t total)
      : total_(total), enabled_(total > 1 && isatty(STDERR_FILENO) == 1) {}
  ~progressLine() { Erase(); }

  void Update(size_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line = fmt::format("\r\x1b[Ksigned {}/{}", done, total_);
    if (rate > 0) {
      const auto left = static_cast<long long>(static_cast<double>(total_ - done) / rate + 0.5);
      line += fmt::format(", {:.0f}/s, about {}:{:02} left", rate, left / 60, left % 60);
    }
    fmt::print(stderr, "{}", line);
    shown_ = true;
  }

  void Erase() {
    if (shown_) fmt::print(stderr, "\r\x1b[K");
    shown_ = false;
  }

 private:
  const size_t total_;
  const bool enabled_;
  bool shown_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

// Signs job for every host in turn, the first with the payload the operator
// saw. Returns the exit status.
int signEach(const context::Context& ctx, signing::Signer& signer, protocol::Job job,
             const protocol::HostList& hosts, std::string first_payload) {
  progressLine progress(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string_view host = hosts[i];
    auto stopped = [&](std::string_view what, const errors::Error& why) {
      progress.Erase();
      fmt::print(stderr,
                 "korvane: {} for host {} failed: {}; {} of {} requests were signed and printed\n",
                 what, host, why, i, hosts.size());
      return kExitFailed;
    };
    std::string payload;
    if (i == 0) {
      payload = std::move(first_payload);
    } else {
      auto job_id = id::New();
      if (!job_id.ok()) return stopped("making the job id", job_id.error());
      auto nonce = id::New();
      if (!nonce.ok()) return stopped("making the nonce", nonce.error());
      job.id = std::move(*job_id);
      job.nonce = std::move(*nonce);
      auto marshalled = canonical::Marshal(job.SignedPayload(host));
      if (!marshalled.ok()) return stopped("canonicalising the payload", marshalled.error());
      payload = std::move(*marshalled);
    }
    // A key file signs without waiting, so SIGINT is looked at here too.
    if (auto done = ctx.Err(); !done.ok()) return stopped("signing", done.error());
    context::Cancellable limited = context::WithTimeout(ctx, kSignTimeout);
    auto signature = signer.Sign(limited.context(), payload);
    if (!signature.ok()) return stopped("signing", signature.error());
    auto line = jsonio::Write(signedJobRecord(job, host, signer, *signature));
    errors::Status out = line.ok() ? writeOut(*line + "\n") : errors::Status(line.error());
    if (!out.ok()) return stopped("writing the request", out.error());
    progress.Update(i + 1);
  }
  progress.Erase();
  fmt::print(stderr, fmt::runtime(kFleetHint), hosts.size());
  return kExitOK;
}

}  // namespace

int signFleet(const signFlags& flags) {
  if (flags.key.empty() || flags.hosts_file.empty() || flags.intent_name.empty()) {
    fmt::print(stderr, "korvane: --key, --hosts-file and --intent are all required\n");
    return kExitUsage;
  }
  const bool hosts_on_stdin = flags.hosts_file == "-";
  if (hosts_on_stdin && !flags.yes) {
    fmt::print(stderr,
               "korvane: --hosts-file - reads standard input, where the answer to the "
               "confirmation would come from; add --yes, or give the hosts in a file\n");
    return kExitUsage;
  }
  auto built = buildSignableJob("", flags.intent_name, flags.params, flags.valid_for,
                                flags.not_before, text::Time::Now());
  if (!built.ok()) {
    fmt::print(stderr, "korvane: {}\n", built.error());
    return kExitUsage;
  }

  auto signals = context::SignalContext::Install(context::Context::Background());
  if (!signals.ok()) {
    fmt::print(stderr, "korvane: {}\n", signals.error());
    return kExitFailed;
  }
  const context::Context& ctx = (*signals)->context();
  const std::string source =
      hosts_on_stdin ? "standard input" : text::EscapeControls(flags.hosts_file);
  bool malformed = false;
  auto hosts = readHosts(ctx, flags.hosts_file, source, &malformed);
  if (!hosts.ok()) {
    fmt::print(stderr, "korvane: {}\n", hosts.error());
    return malformed ? kExitUsage : kExitFailed;
  }
  auto payload = canonical::Marshal(built->job.SignedPayload((*hosts)[0]));
  if (!payload.ok()) {
    fmt::print(stderr, "korvane: could not canonicalise the payload: {}\n", payload.error());
    return kExitFailed;
  }

  auto signer = openWithTimeout(ctx, flags.key, hosts_on_stdin ? kNoPromptWithHostsOnStdin : "");
  if (!signer.ok()) {
    fmt::print(stderr, "korvane: {}\n", signer.error());
    return kExitFailed;
  }
  fmt::print(stderr, "{}",
             describeFleetJob(built->spec, built->job, built->params, *hosts, **signer, *payload));
  const std::string question = hosts->size() == 1
                                   ? "Sign this? [y/N] "
                                   : fmt::format("Sign these {} requests? [y/N] ", hosts->size());
  if (auto declined = confirmUnless(ctx, flags.yes, question)) return *declined;
  return signEach(ctx, **signer, std::move(built->job), *hosts, std::move(*payload));
}

}  // namespace korvane::cmd
