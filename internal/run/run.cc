#include "internal/run/run.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/hostpaths/hostpaths.h"
#include "internal/run/internal.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::run {

const errors::Error ErrProgramNotAllowed("run: program is not in the allowlist");

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAllowList[] = {
    "/usr/bin/apt-get", "/usr/bin/unattended-upgrade", "/usr/sbin/needrestart",
    "/usr/bin/pro",     "/usr/sbin/shutdown",          hostpaths::kCloudInit,
};

const std::vector<std::string> kDefaultEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                              "LC_ALL=C.UTF-8"};

struct pipeFds {
  sys::Fd read, write;
};

errors::Result<pipeFds> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys::ErrnoError(errno);
  pipeFds p;
  p.read = sys::Fd(fds[0]);
  p.write = sys::Fd(fds[1]);
  return p;
}

// The started child: killed and reaped on any way out that has not reaped
// it already, so no path leaves a zombie or a stray program behind.
class child {
 public:
  explicit child(pid_t pid, bool group) : pid_(pid), group_(group) {}
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (!reaped_) {
      kill();
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  // The group too, while the child (a zombie at worst) still holds its id.
  void kill() {
    if (reaped_) return;
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  void reaped(int status) {
    status_ = status;
    reaped_ = true;
  }
  // With a group of its own, whatever the child left running ends with it.
  void reap() {
    if (group_) ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Reaped if it has ended, without waiting; its group ended first.
  bool reapIfEnded() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
      return false;
    }
    reap();
    return true;
  }

 private:
  pid_t pid_;
  bool group_;
  int status_ = 0;
  bool reaped_ = false;
};

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

std::vector<char*> cStrings(const std::vector<std::string>& in) {
  std::vector<char*> out;
  out.reserve(in.size() + 1);
  for (const std::string& s : in) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The descriptors a child is started with: the null device as input and a
// pipe for each output.
struct childStreams {
  sys::Fd null;
  pipeFds out, err;
};

errors::Result<childStreams> openStreams() {
  childStreams s;
  ASSIGN_OR_RETURN(s.null, sys::Open("/dev/null", O_RDONLY));
  ASSIGN_OR_RETURN(s.out, makePipe());
  ASSIGN_OR_RETURN(s.err, makePipe());
  return s;
}

// Starts the program on the streams; a failed start is the system's reason.
errors::Result<pid_t> spawn(const Options& o, const childStreams& streams) {
  const std::string path(o.program);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  const std::string dir = o.dir.empty() ? "/" : std::string(o.dir);
  const std::vector<std::string>& envp = o.env != nullptr && *o.env ? **o.env : kDefaultEnv;
  spawnSetup s;
  int rc = posix_spawn_file_actions_adddup2(&s.actions, streams.null.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, streams.out.write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, streams.err.write.get(), 2);
  // Every descriptor of ours is close-on-exec; this also covers any that a
  // library opened without it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  // A child starts with no blocked signals and default dispositions, whatever
  // the command had set for itself (an ignored SIGPIPE is inherited).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.named) {
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(envp);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (rc != 0) return sys::ErrnoError(rc);
  return pid;
}

// Milliseconds until t for poll, rounded up so a wake-up never comes early.
int msUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

errors::Error waitError(int status) {
  if (WIFEXITED(status)) return errors::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    return errors::Error(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
  return errors::Error(fmt::format("wait status {}", status));
}

// Reads both output streams into their sinks while the child runs, and kills
// the child when the context ends. Done once the child is reaped and both
// streams are closed, or once the grace after the child's end is over.
class streamPump {
 public:
  streamPump(child& proc, sys::Fd out, sys::Fd err, const context::Context& ctx,
             std::chrono::nanoseconds grace, size_t stdout_limit)
      : proc_(proc),
        streams_{std::move(out), std::move(err)},
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, proc.pid(), 0))),
        ctx_(ctx),
        grace_(grace),
        stdout_limit_(stdout_limit),
        sinks_{limitedWriter(stdout_limit != 0 ? stdout_limit + 1 : kOutputLimit),
               limitedWriter(kOutputLimit)} {}

  // Fails only when poll itself does.
  errors::Status Run();
  std::string& output(int i) { return sinks_[i].buffer(); }
  // Standard output went past stdout_limit, and the run was ended for it.
  bool overflowed() const { return overflowed_; }

 private:
  // What one poll watches, and where each thing sits in fds (-1: absent).
  struct watched {
    pollfd fds[4];
    nfds_t n = 0;
    int stream[2] = {-1, -1};
    int pid = -1, ctx = -1;
  };

  bool running() const { return !killed_ && !proc_.reaped(); }
  void ended() {
    if (!grace_end_) grace_end_ = Clock::now() + grace_;
  }
  watched watch() const;
  int timeout() const;
  void drain(int i);

  child& proc_;
  sys::Fd streams_[2];
  sys::Fd pidfd_;
  const context::Context& ctx_;
  std::chrono::nanoseconds grace_;
  std::optional<Clock::time_point> grace_end_;
  bool killed_ = false;
  size_t stdout_limit_;
  bool overflowed_ = false;
  limitedWriter sinks_[2];
  std::array<char, 64 * 1024> buf_;
};

streamPump::watched streamPump::watch() const {
  watched w;
  for (int i = 0; i < 2; ++i) {
    if (streams_[i].valid()) {
      w.stream[i] = static_cast<int>(w.n);
      w.fds[w.n++] = {streams_[i].get(), POLLIN, 0};
    }
  }
  if (!proc_.reaped() && pidfd_.valid()) {
    w.pid = static_cast<int>(w.n);
    w.fds[w.n++] = {pidfd_.get(), POLLIN, 0};
  }
  if (running() && ctx_.WaitHandle() >= 0) {
    w.ctx = static_cast<int>(w.n);
    w.fds[w.n++] = {ctx_.WaitHandle(), POLLIN, 0};
  }
  return w;
}

int streamPump::timeout() const {
  int timeout = -1;
  if (grace_end_) timeout = msUntil(*grace_end_);
  if (running()) {
    if (auto deadline = ctx_.Deadline()) {
      const int until = msUntil(*deadline);
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    // Without a pidfd the exit is looked for between polls.
    if (!pidfd_.valid()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
  }
  return timeout;
}

void streamPump::drain(int i) {
  const ssize_t got = ::read(streams_[i].get(), buf_.data(), buf_.size());
  if (got > 0) {
    sinks_[i].Write(std::string_view(buf_.data(), static_cast<size_t>(got)));
    if (i == 0 && stdout_limit_ != 0 && sinks_[0].full()) {
      // Nothing more is read or waited for: the program is ended now.
      overflowed_ = true;
      proc_.kill();
      killed_ = true;
      streams_[0] = sys::Fd();
      streams_[1] = sys::Fd();
      ended();
      grace_end_ = Clock::now();
    }
  } else if (got == 0 || errno != EINTR) {
    streams_[i] = sys::Fd();
  }
}

errors::Status streamPump::Run() {
  for (;;) {
    if (!proc_.reaped() && !pidfd_.valid() && proc_.reapIfEnded()) ended();
    if (proc_.reaped() && !streams_[0].valid() && !streams_[1].valid()) return errors::Ok();
    if (grace_end_ && Clock::now() >= *grace_end_) return errors::Ok();
    watched w = watch();
    const int ready = ::poll(w.fds, w.n, timeout());
    if (ready < 0 && errno != EINTR) return sys::ErrnoError(errno);
    if (running() && ((w.ctx >= 0 && ready > 0 && w.fds[w.ctx].revents) || ctx_.Done())) {
      proc_.kill();
      killed_ = true;
      ended();
    }
    if (ready <= 0) continue;
    if (w.pid >= 0 && w.fds[w.pid].revents) {
      proc_.reap();
      ended();
    }
    for (int i = 0; i < 2; ++i) {
      if (w.stream[i] >= 0 && w.fds[w.stream[i]].revents != 0 && streams_[i].valid()) drain(i);
    }
  }
}

}  // namespace

size_t limitedWriter::Write(std::string_view data) {
  const size_t room = limit_ - std::min(limit_, buf_.size());
  buf_.append(data.substr(0, std::min(room, data.size())));
  return data.size();
}

Outcome commandWith(const context::Context& ctx, const Options& o) {
  if (std::find(o.allowed.begin(), o.allowed.end(), o.program) == o.allowed.end()) {
    return {std::nullopt, errors::Format("{}: {}", ErrProgramNotAllowed, text::Quote(o.program))};
  }
  const auto limit = o.limit <= std::chrono::nanoseconds::zero() ? kDefaultLimit : o.limit;
  const context::Cancellable derived = context::WithTimeout(ctx, limit);
  const context::Context& run_ctx = derived.context();

  Result result;
  const auto fail = [&](errors::Error cause) {
    // The caller's own end (its shorter limit, Ctrl-C) is named as such; the
    // limit only when it was the limit.
    if (o.named && !ctx.Err().ok()) {
      return Outcome{std::move(result),
                     errors::Format("run: {}: {}", o.program, ctx.Err().error())};
    }
    if (!run_ctx.Err().ok()) {
      return Outcome{std::move(result),
                     errors::Format("run: {} timed out after {}: {}", o.program,
                                    text::FormatDuration(limit), run_ctx.Err().error())};
    }
    return Outcome{std::move(result), errors::Format("run: {}: {}", o.program, cause)};
  };

  const auto start = Clock::now();
  const auto elapsed = [&] { result.Duration = Clock::now() - start; };
  auto streams = openStreams();
  if (!streams.ok()) return fail(streams.error());
  // A context that has already ended starts nothing.
  if (!run_ctx.Err().ok()) {
    elapsed();
    return fail(run_ctx.Err().error());
  }
  auto pid = spawn(o, *streams);
  if (!pid.ok()) {
    elapsed();
    return fail(pid.error());
  }
  child proc(*pid, o.named);
  // Only the child holds the write ends now, so its exit (and its
  // descendants') is what ends the streams.
  sys::Fd out = std::move(streams->out.read), err = std::move(streams->err.read);
  *streams = childStreams{};
  streamPump pump(proc, std::move(out), std::move(err), run_ctx, o.grace, o.stdout_limit);
  const errors::Status pumped = pump.Run();
  // The grace is over or the loop failed: whatever still holds the streams
  // is no longer waited for, but the child itself always is.
  proc.kill();
  if (!proc.reaped()) proc.reap();
  elapsed();

  result.Stdout = std::move(pump.output(0));
  result.Stderr = std::move(pump.output(1));
  const int status = proc.status();
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (!pumped.ok()) return fail(pumped.error());
  if (pump.overflowed()) {
    return {std::move(result),
            errors::Error(fmt::format("run: {} printed more than {} bytes on standard output",
                                      o.program, o.stdout_limit))};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(result), errors::Ok()};
  return fail(waitError(status));
}

Outcome CommandWith(const context::Context& ctx, std::chrono::nanoseconds limit,
                    const std::optional<std::vector<std::string>>& env, std::string_view dir,
                    Program program, const std::vector<std::string>& args) {
  return commandWith(ctx, {.allowed = kAllowList,
                           .limit = limit,
                           .env = &env,
                           .dir = dir,
                           .program = program,
                           .args = args,
                           .named = false,
                           .stdout_limit = 0});
}

Outcome CommandNamed(const context::Context& ctx, std::chrono::nanoseconds limit,
                     const std::optional<std::vector<std::string>>& env, Program program,
                     const std::vector<std::string>& args, size_t stdout_limit) {
  if (!program.starts_with('/')) {
    return {std::nullopt, errors::Format("{}: {}", ErrProgramNotAllowed, text::Quote(program))};
  }
  const std::string_view only[] = {program};
  return commandWith(ctx, {.allowed = only,
                           .grace = std::chrono::seconds(1),
                           .limit = limit,
                           .env = &env,
                           .dir = {},
                           .program = program,
                           .args = args,
                           .named = true,
                           .stdout_limit = stdout_limit});
}

}  // namespace korvane::run
