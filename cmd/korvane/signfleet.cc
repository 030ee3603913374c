// `korvane sign --hosts-file`: a job signed for a whole list of hosts with
// one opening of the key and one confirmation. Each host gets its own job id,
// nonce and signature; each signed request goes out as one line of JSON as
// soon as it is signed, so a batch cut short leaves whole requests behind.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  const bool shared_;
  bool shown_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

// The next host's job: a fresh job id and nonce, and its canonical payload.
// On failure, *what names the step.
errors::Result<std::string> nextJob(protocol::Job& job, std::string_view host,
                                    std::string_view* what) {
  auto job_id = id::New();
  if (!job_id.ok()) {
    *what = "making the job id";
    return job_id.error();
  }
  auto nonce = id::New();
  if (!nonce.ok()) {
    *what = "making the nonce";
    return nonce.error();
  }
  job.id = std::move(*job_id);
  job.nonce = std::move(*nonce);
  auto payload = canonical::Marshal(job.SignedPayload(host));
  if (!payload.ok()) *what = "canonicalising the payload";
  return payload;
}

// How a batch stops: the host it stopped at and how many went out before.
int stoppedAt(progressLine& progress, std::string_view what, std::string_view host,
              const errors::Error& why, size_t printed, size_t total) {
  progress.Erase();
  fmt::print(stderr,
             "korvane: {} for host {} failed: {}; {} of {} requests were signed and printed\n",
             what, host, why, printed, total);
  return kExitFailed;
}

errors::Status printSigned(const protocol::Job& job, std::string_view host,
                           const signing::Signer& signer, std::string_view signature) {
  auto line = jsonio::Write(signedJobRecord(job, host, signer, signature));
  return line.ok() ? writeOut(*line + "\n") : errors::Status(line.error());
}

// Signs job for every host in turn, the first with the payload the operator
// saw. Returns the exit status.
int signEach(const context::Context& ctx, signing::Signer& signer, protocol::Job job,
             const protocol::HostList& hosts, std::string first_payload) {
  progressLine progress(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string_view host = hosts[i];
    auto stopped = [&](std::string_view what, const errors::Error& why) {
      return stoppedAt(progress, what, host, why, i, hosts.size());
    };
    std::string payload;
    if (i == 0) {
      payload = std::move(first_payload);
    } else {
      std::string_view what;
      auto next = nextJob(job, host, &what);
      if (!next.ok()) return stopped(what, next.error());
      payload = std::move(*next);
    }
    // A key file signs without waiting, so SIGINT is looked at here too.
    if (auto done = ctx.Err(); !done.ok()) return stopped("signing", done.error());
    context::Cancellable limited = context::WithTimeout(ctx, kSignTimeout);
    auto signature = signer.Sign(limited.context(), payload);
    if (!signature.ok()) return stopped("signing", signature.error());
    progress.BeforeOutput();
    if (auto out = printSigned(job, host, signer, *signature); !out.ok()) {
      return stopped("writing the request", out.error());
    }
    progress.Update(i + 1);
  }
  progress.Erase();
  fmt::print(stderr, fmt::runtime(kFleetHint), hosts.size());
  return kExitOK;
}

// Up to `parallel` signing calls in flight at once, for a key store that
// answers over the network; the requests still go out in the order of the
// hosts, each as soon as it and all before it are signed.
class signingPool {
 public:
  struct slot {
    protocol::Job job;
    std::string payload;
    std::string_view what = "signing";  // the step a failure is reported as
    bool done = false;
    errors::Result<std::string> signature = std::string();
  };

  signingPool(const context::Context& ctx, signing::Signer& signer, size_t parallel)
      : batch_(context::WithCancel(ctx)), signer_(signer) {
    for (size_t i = 0; i < parallel; ++i) workers_.emplace_back([this] { work(); });
  }
  ~signingPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    // Calls still in flight after a failure are not waited out.
    batch_.Cancel();
    wake_workers_.notify_all();
    for (auto& w : workers_) w.join();
  }
  signingPool(const signingPool&) = delete;
  signingPool& operator=(const signingPool&) = delete;

  void Submit(std::shared_ptr<slot> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(s));
    }
    wake_workers_.notify_one();
  }

  // Blocks until s is signed or has failed.
  void Await(const slot& s) {
    std::unique_lock lock(mu_);
    wake_printer_.wait(lock, [&] { return s.done; });
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<slot> s;
      {
        std::unique_lock lock(mu_);
        wake_workers_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        s = std::move(queue_.front());
        queue_.pop_front();
      }
      context::Cancellable limited = context::WithTimeout(batch_.context(), kSignTimeout);
      auto signature = signer_.Sign(limited.context(), s->payload);
      {
        std::lock_guard lock(mu_);
        s->signature = std::move(signature);
        s->done = true;
      }
      wake_printer_.notify_all();
    }
  }

  context::Cancellable batch_;
  signing::Signer& signer_;
  std::mutex mu_;
  std::condition_variable wake_workers_;
  std::condition_variable wake_printer_;
  std::deque<std::shared_ptr<slot>> queue_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

int signConcurrently(const context::Context& ctx, signing::Signer& signer, protocol::Job job,
                     const protocol::HostList& hosts, std::string first_payload, size_t parallel) {
  progressLine progress(hosts.size());
  signingPool pool(ctx, signer, parallel);
  // Jobs made ahead of the printer: enough to keep every worker busy while
  // the oldest is awaited, few enough that a long list is not held at once.
  const size_t ahead = 2 * parallel;
  std::deque<std::shared_ptr<signingPool::slot>> pending;
  size_t made = 0;
  for (size_t printed = 0; printed < hosts.size(); ++printed) {
    while (made < hosts.size() && made < printed + ahead) {
      auto s = std::make_shared<signingPool::slot>();
      s->job = job;
      if (made == 0) {
        s->payload = std::move(first_payload);
      } else {
        auto next = nextJob(s->job, hosts[made], &s->what);
        // Whatever is still to print before this host goes out first.
        if (!next.ok()) {
          s->signature = next.error();
          s->done = true;
        } else {
          s->payload = std::move(*next);
        }
      }
      if (!s->done) pool.Submit(s);
      pending.push_back(std::move(s));
      ++made;
    }
    std::shared_ptr<signingPool::slot> s = std::move(pending.front());
    pending.pop_front();
    pool.Await(*s);
    const std::string_view host = hosts[printed];
    if (!s->signature.ok()) {
      return stoppedAt(progress, s->what, host, s->signature.error(), printed, hosts.size());
    }
    progress.BeforeOutput();
    if (auto out = printSigned(s->job, host, signer, *s->signature); !out.ok()) {
      return stoppedAt(progress, "writing the request", host, out.error(), printed, hosts.size());
    }
    progress.Update(printed + 1);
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
  const protocol::Time now = text::Time::Now();
  auto built =
      buildSignableJob("", flags.intent_name, flags.params, flags.valid_for, flags.not_before, now);
  if (!built.ok()) {
    fmt::print(stderr, "korvane: {}\n", built.error());
    return kExitUsage;
  }
  for (const std::string& message : windowWarnings(built->job, now)) warn(message);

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
  fmt::print(stderr, "{}",
             describeFleetJob(built->spec, built->job, built->params, *hosts, **signer, *payload));
  const std::string question = hosts->size() == 1
                                   ? "Sign this? [y/N] "
                                   : fmt::format("Sign these {} requests? [y/N] ", hosts->size());
  if (auto declined = confirmUnless(ctx, flags.yes, question)) return *declined;
  // A reader that stops early (| head) is a failed write, reported with the
  // count printed, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  // Key files and tokens sign in this process or on the token, one at a
  // time; only a key store's network round trips gain from overlapping.
  if ((*signer)->Backend() == "kms" && flags.parallel > 1 && hosts->size() > 1) {
    return signConcurrently(ctx, **signer, std::move(built->job), *hosts, std::move(*payload),
                            static_cast<size_t>(flags.parallel));
  }
  return signEach(ctx, **signer, std::move(built->job), *hosts, std::move(*payload));
}

}  // namespace korvane::cmd
