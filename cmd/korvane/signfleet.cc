// `korvane sign --hosts-file`: a job signed for a whole list of hosts with
// one opening of the key and one confirmation. Each host gets its own job id,
// nonce and signature; each signed request goes out as one line of JSON as
// soon as it is signed, so a batch cut short leaves whole requests behind.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>

#include "cmd/korvane/sign.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/signed.h"
#include "internal/signing/batch/batch.h"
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

// Whether standard output and standard error are one terminal, where a
// request line would be written after the progress line's text.
bool outputSharesTerminal() {
  struct stat out, err;
  return isatty(STDOUT_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

// A one-line count of what is signed, redrawn in place on a terminal and
// erased at the end; nothing at all when standard error is not a terminal.
class progressLine {
 public:
  explicit progressLine(size_t total)
      : total_(total),
        enabled_(total > 1 && isatty(STDERR_FILENO) == 1),
        shared_(enabled_ && outputSharesTerminal()) {}
  ~progressLine() { Erase(); }

  // Before a request line is written: on a terminal standard output shares,
  // the line would otherwise follow the progress text.
  void BeforeOutput() {
    if (shared_) Erase();
  }

  void Update(size_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line = fmt::format("\r\x1b[Ksigned {}/{}", done, total_);
    if (rate > 0) {
      const long long left = std::llround(static_cast<double>(total_ - done) / rate);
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
  const bool shared_;
  bool shown_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

// One job signed for every host of the list, each request a line of JSON.
class fleetBatch {
 public:
  fleetBatch(protocol::JobRequests requests, protocol::HostIDs first_ids,
             const protocol::HostList& hosts, std::string first_payload)
      : requests_(std::move(requests)),
        first_ids_(std::move(first_ids)),
        hosts_(hosts),
        first_payload_(std::move(first_payload)),
        progress_(hosts.size()) {}

  // Host i's request, the first with the ids and payload the operator saw.
  errors::Result<signing::batch::Item> Prepare(size_t i) {
    const std::string_view host = hosts_[i];
    protocol::HostIDs ids;
    std::string payload;
    if (i == 0) {
      ids = std::move(first_ids_);
      payload = std::move(first_payload_);
    } else {
      ASSIGN_OR_RETURN(ids, protocol::NewHostIDs(&unmade_step_));
      auto made = requests_.Payload(host, ids.id, ids.nonce);
      if (!made.ok()) {
        unmade_step_ = "canonicalising the payload";
        return made.error();
      }
      payload = std::move(*made);
    }
    return signing::batch::Item{std::move(payload),
                                [this, i, ids = std::move(ids)](std::string_view signature) {
                                  return deliver(i, ids, signature);
                                }};
  }

  // The exit status for where the batch stopped, or for its end.
  int Finish(const std::optional<signing::batch::Stop>& stop) {
    progress_.Erase();
    if (!stop) {
      fmt::print(stderr, fmt::runtime(kFleetHint), hosts_.size());
      return kExitOK;
    }
    const std::string_view what = stop->stage == signing::batch::Stage::kPrepare ? unmade_step_
                                  : stop->stage == signing::batch::Stage::kSign
                                      ? "signing"
                                      : "writing the request";
    fmt::print(stderr,
               "korvane: {} for host {} failed: {}; {} of {} requests were signed and printed\n",
               what, hosts_[stop->index], stop->error, stop->index, hosts_.size());
    return kExitFailed;
  }

 private:
  // Host i's signed request as a line of output.
  errors::Status deliver(size_t i, const protocol::HostIDs& ids, std::string_view signature) {
    line_.clear();
    requests_.AppendLine(line_, hosts_[i], ids.id, ids.nonce, signature);
    progress_.BeforeOutput();
    RETURN_IF_ERROR(writeOut(line_));
    progress_.Update(i + 1);
    return errors::Ok();
  }

  const protocol::JobRequests requests_;
  protocol::HostIDs first_ids_;
  const protocol::HostList& hosts_;
  std::string first_payload_;
  std::string_view unmade_step_;  // what the host that could not be made failed at
  std::string line_;              // the request being written, reused
  progressLine progress_;
};

// Signs job for every host, as many at once as --parallel and the key allow.
// Returns the exit status.
int signEach(const context::Context& ctx, signing::Signer& signer, const protocol::Job& job,
             const protocol::HostList& hosts, std::string first_payload, int64_t parallel) {
  auto requests = protocol::JobRequests::Make(job, signer);
  if (!requests.ok()) {
    fmt::print(stderr, "korvane: could not write the request: {}\n", requests.error());
    return kExitFailed;
  }
  fleetBatch batch(std::move(*requests), protocol::HostIDs{job.id, job.nonce}, hosts,
                   std::move(first_payload));
  const signing::batch::Options options{.in_flight = static_cast<size_t>(parallel),
                                        .sign_timeout = kSignTimeout};
  return batch.Finish(signing::batch::Run(
      ctx, signer, hosts.size(), [&batch](size_t i) { return batch.Prepare(i); }, options));
}

// What is wrong with the flags of a batch before anything is read.
std::optional<std::string_view> fleetUsage(const signFlags& flags) {
  if (flags.key.empty() || flags.hosts_file.empty() || flags.intent_name.empty()) {
    return "--key, --hosts-file and --intent are all required";
  }
  if (flags.hosts_file == "-" && !flags.yes) {
    return "--hosts-file - reads standard input, where the answer to the confirmation would "
           "come from; add --yes, or give the hosts in a file";
  }
  return std::nullopt;
}

}  // namespace

int signFleet(const signFlags& flags) {
  if (auto usage = fleetUsage(flags)) {
    fmt::print(stderr, "korvane: {}\n", *usage);
    return kExitUsage;
  }
  const bool hosts_on_stdin = flags.hosts_file == "-";
  const protocol::Time now = text::Time::Now();
  auto built = protocol::BuildSignableJob("", flags.intent_name, flags.params, flags.valid_for,
                                          flags.not_before, now);
  if (!built.ok()) {
    fmt::print(stderr, "korvane: {}\n", built.error());
    return kExitUsage;
  }
  for (const std::string& message : protocol::WindowWarnings(built->job, now)) warn(message);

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

  auto signer = openWithTimeout(ctx, flags.key, hosts_on_stdin ? kNoPromptWithHostsOnStdin : "",
                                flags.passphrase_file);
  if (!signer.ok()) {
    fmt::print(stderr, "korvane: {}\n", signer.error());
    return kExitFailed;
  }
  // The first host's payload stands for all: the others differ only in
  // host id, job id and nonce, and one that still does not fit stops the
  // batch at that host.
  if (auto refused = refuseUnsignable(**signer, *payload, "the job")) return *refused;
  fmt::print(stderr, "{}",
             describeFleetJob(built->spec, built->job, built->params, *hosts, **signer, *payload));
  const std::string question = hosts->size() == 1
                                   ? "Sign this? [y/N] "
                                   : fmt::format("Sign these {} requests? [y/N] ", hosts->size());
  if (auto declined = confirmUnless(ctx, flags.yes, question)) return *declined;
  // A reader that stops early (| head) is a failed write, reported with the
  // count printed, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  return signEach(ctx, **signer, built->job, *hosts, std::move(*payload), flags.parallel);
}

}  // namespace korvane::cmd
