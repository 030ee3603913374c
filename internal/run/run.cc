#include "internal/run/run.h"

#include <fcntl.h>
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
  explicit child(pid_t pid) : pid_(pid) {}
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  void kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  void reaped(int status) {
    status_ = status;
    reaped_ = true;
  }
  void reap() {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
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

// Starts the program with the null device as input and the two pipes as
// output. Returns the error number of a failed start.
int spawn(const std::string& path, const std::vector<std::string>& argv,
          const std::vector<std::string>& envp, const std::string& dir, int null_fd, int out_fd,
          int err_fd, pid_t* pid) {
  spawnSetup s;
  int rc = posix_spawn_file_actions_adddup2(&s.actions, null_fd, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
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
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return rc;
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(envp);
  return posix_spawn(pid, path.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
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

}  // namespace

size_t limitedWriter::Write(std::string_view data) {
  const size_t room = limit_ - std::min(limit_, buf_.size());
  buf_.append(data.substr(0, std::min(room, data.size())));
  return data.size();
}

Outcome commandWith(std::span<const std::string_view> allowed, std::chrono::nanoseconds grace,
                    const context::Context& ctx, std::chrono::nanoseconds limit,
                    const std::optional<std::vector<std::string>>& env, std::string_view dir,
                    Program program, const std::vector<std::string>& args) {
  if (std::find(allowed.begin(), allowed.end(), program) == allowed.end()) {
    return {std::nullopt, errors::Format("{}: {}", ErrProgramNotAllowed, text::Quote(program))};
  }
  if (limit <= std::chrono::nanoseconds::zero()) limit = kDefaultLimit;
  const context::Cancellable derived = context::WithTimeout(ctx, limit);
  const context::Context& run_ctx = derived.context();

  const std::string path(program);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string work_dir = dir.empty() ? "/" : std::string(dir);

  Result result;
  const auto fail = [&](errors::Error cause) {
    if (!run_ctx.Err().ok()) {
      return Outcome{std::move(result),
                     errors::Format("run: {} timed out after {}: {}", program,
                                    text::FormatDuration(limit), run_ctx.Err().error())};
    }
    return Outcome{std::move(result), errors::Format("run: {}: {}", program, cause)};
  };

  const auto start = Clock::now();
  const auto elapsed = [&] { result.Duration = Clock::now() - start; };
  sys::Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd.valid()) return fail(sys::ErrnoError(errno));
  auto out = makePipe();
  if (!out.ok()) return fail(out.error());
  auto err = makePipe();
  if (!err.ok()) return fail(err.error());

  // A context that has already ended starts nothing.
  if (!run_ctx.Err().ok()) {
    elapsed();
    return fail(run_ctx.Err().error());
  }
  pid_t pid = -1;
  if (const int rc = spawn(path, argv, env ? *env : kDefaultEnv, work_dir, null_fd.get(),
                           out->write.get(), err->write.get(), &pid);
      rc != 0) {
    elapsed();
    return fail(sys::ErrnoError(rc));
  }
  child proc(pid);
  // Only the child holds the write ends now, so its exit (and its
  // descendants') is what ends the streams.
  out->write = sys::Fd();
  err->write = sys::Fd();
  null_fd = sys::Fd();
  sys::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  limitedWriter sinks[2] = {limitedWriter(kOutputLimit), limitedWriter(kOutputLimit)};
  sys::Fd* streams[2] = {&out->read, &err->read};
  std::optional<Clock::time_point> grace_end;
  bool killed = false;
  const auto ended = [&] {
    if (!grace_end) grace_end = Clock::now() + grace;
  };
  std::array<char, 64 * 1024> buf;
  errors::Status loop_error;

  for (;;) {
    if (!proc.reaped() && !pidfd.valid()) {
      // No pidfd on this kernel: look for the exit between polls.
      int status;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        proc.reaped(status);
        ended();
      }
    }
    if (proc.reaped() && !streams[0]->valid() && !streams[1]->valid()) break;
    if (grace_end && Clock::now() >= *grace_end) break;

    pollfd fds[4];
    int n = 0;
    int idx_stream[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->valid()) {
        idx_stream[i] = n;
        fds[n++] = {streams[i]->get(), POLLIN, 0};
      }
    }
    int idx_pid = -1, idx_ctx = -1;
    if (!proc.reaped() && pidfd.valid()) {
      idx_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!killed && !proc.reaped() && run_ctx.WaitHandle() >= 0) {
      idx_ctx = n;
      fds[n++] = {run_ctx.WaitHandle(), POLLIN, 0};
    }
    int timeout = -1;
    if (grace_end) timeout = msUntil(*grace_end);
    if (!killed && !proc.reaped()) {
      if (auto deadline = run_ctx.Deadline()) {
        const int until = msUntil(*deadline);
        timeout = timeout < 0 ? until : std::min(timeout, until);
      }
      if (!pidfd.valid()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) {
      loop_error = sys::ErrnoError(errno);
      break;
    }
    if (!killed && !proc.reaped() &&
        ((idx_ctx >= 0 && ready > 0 && fds[idx_ctx].revents) || run_ctx.Done())) {
      proc.kill();
      killed = true;
      ended();
    }
    if (ready <= 0) continue;
    if (idx_pid >= 0 && fds[idx_pid].revents) {
      proc.reap();
      ended();
    }
    for (int i = 0; i < 2; ++i) {
      if (idx_stream[i] < 0 || fds[idx_stream[i]].revents == 0) continue;
      const ssize_t got = ::read(streams[i]->get(), buf.data(), buf.size());
      if (got > 0) {
        sinks[i].Write(std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        *streams[i] = sys::Fd();
      }
    }
  }
  // The grace is over or the loop failed: whatever still holds the streams
  // is no longer waited for, but the child itself always is.
  proc.kill();
  if (!proc.reaped()) proc.reap();
  elapsed();

  result.Stdout = std::move(sinks[0].buffer());
  result.Stderr = std::move(sinks[1].buffer());
  const int status = proc.status();
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (!loop_error.ok()) return fail(loop_error.error());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(result), errors::Ok()};
  return fail(waitError(status));
}

Outcome CommandWith(const context::Context& ctx, std::chrono::nanoseconds limit,
                    const std::optional<std::vector<std::string>>& env, std::string_view dir,
                    Program program, const std::vector<std::string>& args) {
  return commandWith(kAllowList, kStreamGrace, ctx, limit, env, dir, program, args);
}

}  // namespace korvane::run
