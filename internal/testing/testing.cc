/*
 * Gives tests scratch directories, umask and mode helpers, and child processes started with
 * posix_spawn. A Child keeps the parent's ends of the pipes or terminal, where -1 stands for
 * closed. Its pump does the polling for Write, WaitForErr and Finish and appends what it reads to
 * outcome_, so output that arrives during an earlier step is still there at the end. Finish
 * drains, reaps and clears pid_, which leaves the destructor nothing to kill. RunProgram is a
 * Child that is finished at once.
 */
#include "internal/testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/testing/files.h"

namespace korvane::testing {
namespace {

constexpr int kHangGuardMs = 30000;

// Returns "" on failure, so that the constructor can try another base; errno is left for its
// message. mkdtemp fills in the X's in place and makes the directory 0700.
std::string makeTemp(const std::string& base) {
  std::string pattern = base + "/korvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// Resets the caller's variable, so a second call does nothing and pump leaves the descriptor out.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int statusOf(int wstatus) {
  // A child ended by SIGKILL (9) gives 128 + 9 = 137, the number a shell would show.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  path_ = makeTemp(base);
  // An unusable base is not an error by itself; the constructor throws only when the system
  // directory fails too.
  if (path_.empty()) path_ = makeTemp(std::filesystem::temp_directory_path().string());
  if (path_.empty()) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(std::string_view name, std::string_view content) const {
  // Qualified, because the bare name would find this method instead of the free function.
  testing::WriteFile(Path(name), content, 0666);
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
    names.push_back(entry.path().lexically_relative(path_).string());
  }
  // The iterator promises no order, so sorting is what makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
// whole process, so other threads are affected as well.
ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(previous_); }

int Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Drops the file type but keeps the set-user-ID, set-group-ID and sticky bits next to the nine
  // permission bits.
  return static_cast<int>(st.st_mode & 07777);
}

Child::Child(const std::string& program, const Invocation& invocation,
             const std::string& stdout_file) {
  // The pipe descriptors are close-on-exec, and dup2 clears that flag on its copies. The program
  // therefore gets just 0, 1 and 2, and sees end of input once the parent closes in_.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (invocation.terminal) {
    // The program reads its typing from the terminal; in[] stays unused.
    int master = -1;
    if (::openpty(&master, &terminal_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    ::close(in[1]);
    // The terminal's master end takes the place of the pipe's write end, so Write and pump need no
    // case of their own for terminals.
    in[1] = master;
    posix_spawn_file_actions_adddup2(&actions, terminal_, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (stdout_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_storage, which must not grow or go away before the spawn.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = invocation.env;
  if (env_storage.empty()) env_storage.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc =
      program.find('/') == std::string::npos
          ? posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data())
          : posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // When a constructor throws, the destructor does not run, so the descriptors are closed here.
  // The spawn functions return the error number, hence strerror(rc) and not errno.
  if (rc != 0) {
    pid_ = -1;
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    closeFd(terminal_);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  // A child that stops reading must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (!invocation.input.empty()) Write(invocation.input);
}

Child::~Child() {
  closeFd(in_);
  closeFd(terminal_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::pump(bool want_write, const std::string& pending, size_t& written, int wait_ms) {
  pollfd pfds[3];
  nfds_t n = 0;
  if (want_write && in_ >= 0) pfds[n++] = pollfd{in_, POLLOUT, 0};
  if (out_ >= 0) pfds[n++] = pollfd{out_, POLLIN, 0};
  if (err_ >= 0) pfds[n++] = pollfd{err_, POLLIN, 0};
  // Nothing open, a timeout and a failed poll all give false, which ends the callers' loops.
  if (n == 0 || ::poll(pfds, n, wait_ms) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    // revents can also hold a hang-up or an error that was not asked for; the read or write below
    // then meets it.
    if (pfds[i].revents == 0) continue;
    // Closed descriptors are left out of pfds, so an entry is told by its descriptor and not by
    // its position.
    const int fd = pfds[i].fd;
    if (fd == in_) {
      const ssize_t w = ::write(fd, pending.data() + written, pending.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0) closeFd(in_);  // the child stopped reading
      continue;
    }
    char buf[65536];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) {
      // End of file and a read error both close the stream; with both streams closed, the drain
      // loop in Finish ends.
      closeFd(fd == out_ ? out_ : err_);
      continue;
    }
    (fd == out_ ? outcome_.out : outcome_.err).append(buf, static_cast<size_t>(r));
  }
  return true;
}

void Child::Write(const std::string& text) {
  size_t written = 0;
  while (in_ >= 0 && written < text.size()) {
    if (!pump(true, text, written, kHangGuardMs)) break;
  }
}

bool Child::WaitForErr(const std::string& text) {
  size_t none = 0;
  // The search covers all standard error collected so far, so text that came in during an earlier
  // Write counts too.
  while (outcome_.err.find(text) == std::string::npos) {
    if (err_ < 0 || !pump(false, "", none, kHangGuardMs)) return false;
  }
  return true;
}

void Child::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

bool Child::WaitForHandler(int signo) {
  const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
  // 3000 rounds of 10 ms make the 30 s.
  for (int i = 0; i < 3000; ++i) {
    std::ifstream status(status_path);
    if (!status) return false;
    std::string line;
    while (std::getline(status, line)) {
      // A child that ended but was not reaped keeps its /proc entry, so a missing file alone would
      // not show the end.
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // A hex mask with signal n at bit n - 1: SIGTERM is 15, so a handler for it sets bit 14,
      // which is 4000.
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if ((caught >> (signo - 1)) & 1) return true;
    }
    ::usleep(10000);
  }
  return false;
}

void Child::readScreen() {
  // A marker written to the terminal follows any echo, so reading up to it
  // shows everything the screen got without waiting on time.
  const std::string marker = "<end of screen>";
  if (::write(terminal_, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) {
    return;
  }
  std::string& screen = outcome_.screen;
  // The marker may be split over two reads, so the end of the whole text is tested rather than the
  // last piece.
  while (!screen.ends_with(marker)) {
    pollfd pfd{in_, POLLIN, 0};
    char buf[4096];
    if (::poll(&pfd, 1, kHangGuardMs) != 1) return;
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n <= 0) return;
    screen.append(buf, static_cast<size_t>(n));
  }
  screen.resize(screen.size() - marker.size());
}

Outcome Child::Finish(std::chrono::milliseconds limit) {
  // Closing a terminal's other end would hang it up under the program.
  if (terminal_ < 0) closeFd(in_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Not below 0, because poll takes a negative timeout as waiting without end.
    return static_cast<int>(std::clamp<long long>(ms.count(), 0, kHangGuardMs));
  };
  size_t none = 0;
  while ((out_ >= 0 || err_ >= 0) && pump(false, "", none, left())) {
  }
  int wstatus = 0;
  for (;;) {
    // Polling without blocking keeps the limit in force for a child that closed its output but
    // still runs.
    const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) break;
    if (got == 0 && left() == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(1000);
  }
  // Once reaped, the number may pass to another process, which Signal and the destructor must not
  // hit.
  pid_ = -1;
  outcome_.status = statusOf(wstatus);
  if (terminal_ >= 0) {
    // Comes after the child's end, so that its last terminal output stands before the marker.
    readScreen();
    closeFd(in_);
    closeFd(terminal_);
  }
  return outcome_;
}

Outcome RunProgram(const std::string& program, const Invocation& invocation,
                   std::chrono::milliseconds limit) {
  Child child(program, invocation);
  return child.Finish(limit);
}

Outcome RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  return RunProgram(argv.at(0), Invocation{{argv.begin() + 1, argv.end()}, input, {}});
}

bool OnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace korvane::testing
