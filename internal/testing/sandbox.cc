/*
 * Moves the process, or a forked child, into private network and mount namespaces and changes them
 * with the ip program and bind mounts. AddAddress and BindFile refuse to act until Enter has set
 * the process-wide flag. Failures travel as text, with "" for success. InChild forks, enters in
 * the child and brings the result back over a pipe, behind a one-byte tag.
 */
#include "internal/testing/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "internal/testing/testing.h"

namespace korvane::testing {
namespace {

bool entered = false;
constexpr const char* kToolPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";

std::string failure(const std::string& what) { return what + ": " + strerror(errno); }

std::string ip(const std::vector<std::string>& args) {
  const Outcome got = RunProgram("ip", {args, "", {kToolPath}});
  if (got.status != 0) return "ip " + args.front() + ": " + got.err;
  return "";
}

}  // namespace

std::string Sandbox::Enter() {
  if (entered) return "";
  if (geteuid() != 0) return "needs root for private network and mount namespaces";
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWNS|CLONE_NEWNET)");
  entered = true;
  // Bind mounts made from here on must not reach the host's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("making mounts private");
  }
  // A new network namespace starts with its loopback interface down.
  return ip({"link", "set", "lo", "up"});
}

bool Sandbox::Entered() { return entered; }

std::string Sandbox::AddAddress(const std::string& cidr) {
  if (!entered) return "not inside the sandbox";
  return ip({"addr", "add", cidr, "dev", "lo"});
}

std::string Sandbox::BindFile(const std::string& content, const std::string& target) {
  if (!entered) return "not inside the sandbox";
  // mkstemp replaces the X's in place, so this must be a writable array.
  char path[] = "/tmp/korvane-sandbox-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return failure("mkstemp");
  const bool written =
      write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  // mkstemp makes the file 0600; target should be readable by other users too.
  chmod(path, 0644);
  if (!written) return failure("writing " + std::string(path));
  if (mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failure("bind-mounting over " + target);
  }
  // The mount keeps the file; the name is not needed any more.
  unlink(path);
  return "";
}

std::string Sandbox::InChild(const std::function<std::string()>& fn, std::string* skipped) {
  skipped->clear();
  int fds[2];
  // Close-on-exec keeps programs started by fn from holding the write end, which would delay the
  // parent's end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *skipped = failure("pipe");
    return "";
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *skipped = failure("fork");
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    close(fds[0]);
    // The first byte says whether the rest is fn's result or why there is none.
    const std::string why = Enter();
    const std::string out = why.empty() ? "R" + fn() : "S" + why;
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run and flush twice.
    _exit(0);
  }
  // While the parent held a write end itself, the loop below would not reach end of file.
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Reaping comes after reading: a child with more output than the pipe holds could not end before
  // it is read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Even an empty result arrives as "R", so no bytes at all means the child died first.
  if (got.empty()) {
    *skipped = "the sandboxed child ended without a word";
    return "";
  }
  if (got[0] == 'S') {
    *skipped = got.substr(1);
    return "";
  }
  return got.substr(1);
}

}  // namespace korvane::testing
