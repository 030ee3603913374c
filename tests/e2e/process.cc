#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::e2e {

const char* BinaryPath() { return KORVANE_BINARY; }

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

Outcome RunKorvane(const Invocation& invocation) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  std::vector<std::string> argv_storage{"korvane"};
  argv_storage.insert(argv_storage.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = invocation.env;
  if (env_storage.empty()) env_storage.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, BinaryPath(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  // Feed standard input and drain both outputs together, so that neither
  // side can block the other.
  signal(SIGPIPE, SIG_IGN);
  Outcome outcome;
  size_t written = 0;
  if (invocation.input.empty()) in.closeEnd(1);
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    pollfd pfds[3];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) pfds[n++] = pollfd{fd, events, 0};
    };
    add(in.fds[1], POLLOUT);
    add(out.fds[0], POLLIN);
    add(err.fds[0], POLLIN);
    if (poll(pfds, n, 30000) <= 0) break;  // a hang guard, not a timing check
    for (int i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      int fd = pfds[i].fd;
      if (fd == in.fds[1]) {
        ssize_t w = write(fd, invocation.input.data() + written, invocation.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == invocation.input.size()) in.closeEnd(1);
        continue;
      }
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        (fd == out.fds[0] ? out : err).closeEnd(0);
        continue;
      }
      (fd == out.fds[0] ? outcome.out : outcome.err).append(buf, static_cast<size_t>(r));
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return outcome;
}

}  // namespace korvane::e2e
