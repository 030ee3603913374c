/*
 * Moves the process into its own network and mount namespaces, then puts addresses on the private
 * loopback and lays files over existing paths. Each step returns an empty string on success and a
 * reason otherwise. The flag set once unshare succeeds is shared by all of them: addresses and
 * files are refused without it, so they cannot touch the host by mistake.
 */
#include "tests/e2e/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

bool entered = false;
constexpr const char* kToolPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";

std::string failure(const std::string& what) { return what + ": " + strerror(errno); }

// The tool runs as a child, which inherits the network namespace and so configures the private
// loopback.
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
  return ip({"link", "set", "lo", "up"});
}

bool Sandbox::Entered() { return entered; }

std::string Sandbox::AddAddress(const std::string& cidr) {
  if (!entered) return "not inside the sandbox";
  return ip({"addr", "add", cidr, "dev", "lo"});
}

std::string Sandbox::BindFile(const std::string& content, const std::string& target) {
  if (!entered) return "not inside the sandbox";
  char path[] = "/tmp/korvane-sandbox-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return failure("mkstemp");
  const bool written =
      write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  // mkstemp creates the file readable by its owner only; the wider mode lets processes of other
  // users read the replaced file too.
  chmod(path, 0644);
  if (!written) return failure("writing " + std::string(path));
  if (mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failure("bind-mounting over " + target);
  }
  // The mount keeps the file; the name is not needed any more.
  unlink(path);
  return "";
}

}  // namespace korvane::e2e
