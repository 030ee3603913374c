#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvane::e2e {

const char* BinaryPath() { return KORVANE_BINARY; }

namespace {

constexpr int kHangGuardMs = 30000;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const Invocation& invocation, const std::string& program_or_empty,
             const std::string& stdout_file) {
  const std::string program = program_or_empty.empty() ? BinaryPath() : program_or_empty;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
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
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = invocation.env;
  if (env_storage.empty()) env_storage.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    throw std::runtime_error(std::string("spawn ") + program + ": " + std::strerror(rc));
  }
  signal(SIGPIPE, SIG_IGN);
  if (!invocation.input.empty()) Write(invocation.input);
}

Child::~Child() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::pump(bool want_write, const std::string& pending, size_t& written) {
  pollfd pfds[3];
  nfds_t n = 0;
  if (want_write && in_ >= 0) pfds[n++] = pollfd{in_, POLLOUT, 0};
  if (out_ >= 0) pfds[n++] = pollfd{out_, POLLIN, 0};
  if (err_ >= 0) pfds[n++] = pollfd{err_, POLLIN, 0};
  if (n == 0 || poll(pfds, n, kHangGuardMs) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (pfds[i].revents == 0) continue;
    const int fd = pfds[i].fd;
    if (fd == in_) {
      ssize_t w = write(fd, pending.data() + written, pending.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0) closeFd(in_);  // the child stopped reading
      continue;
    }
    char buf[65536];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) {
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
    if (!pump(true, text, written)) break;
  }
}

bool Child::WaitForErr(const std::string& text) {
  size_t none = 0;
  while (outcome_.err.find(text) == std::string::npos) {
    if (err_ < 0 || !pump(false, "", none)) return false;
  }
  return true;
}

void Child::Signal(int signo) { kill(pid_, signo); }

bool Child::WaitForHandler(int signo) {
  const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
  for (int i = 0; i < 3000; ++i) {
    std::ifstream status(status_path);
    if (!status) return false;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if ((caught >> (signo - 1)) & 1) return true;
    }
    usleep(10000);
  }
  return false;
}

Outcome Child::Finish() {
  closeFd(in_);
  size_t none = 0;
  while ((out_ >= 0 || err_ >= 0) && pump(false, "", none)) {
  }
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  outcome_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return outcome_;
}

Outcome RunProgram(const std::string& program, const Invocation& invocation) {
  Child child(invocation, program);
  return child.Finish();
}

Outcome RunKorvane(const Invocation& invocation, const std::string& stdout_file) {
  Child child(invocation, BinaryPath(), stdout_file);
  return child.Finish();
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/korvane-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream f(Path(name), std::ios::binary);
  f << content;
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
    names.push_back(entry.path().lexically_relative(path_).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::e2e
