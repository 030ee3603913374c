// A private network and mount namespace for a whole test binary or a child,
// so the real korvane can meet fakes at the fixed addresses and host names
// it uses in production without a packet leaving the machine: loopback is
// brought up, extra addresses (such as the link-local metadata address) are
// put on it, and host files (/etc/hosts, the CA bundle) are replaced by
// bind mounts that vanish with the namespace. Needs root.
//
// Enter it first thing in SetUpTestSuite, before any thread exists: the
// namespaces are the calling thread's, and threads and children made
// afterwards inherit them.
#pragma once

#include <functional>
#include <string>

namespace korvane::testing {

class Sandbox {
 public:
  // Moves the process into fresh network and mount namespaces (mounts made
  // private, so nothing propagates to the host) and brings lo up. Returns ""
  // on success, else why it cannot (for GTEST_SKIP): no root, no
  // namespaces. Once it succeeded it stays entered for the process's life.
  static std::string Enter();
  static bool Entered();

  // "ip addr add <cidr> dev lo"; "" or the failure.
  static std::string AddAddress(const std::string& cidr);

  // Writes content to a private file and bind-mounts it over target (a file
  // that must exist); "" or the failure.
  static std::string BindFile(const std::string& content, const std::string& target);

  // Runs fn in a forked child that entered a sandbox of its own, for a test
  // whose other parts must stay outside. Returns what fn returned, or sets
  // *skipped to why the sandbox could not be entered. fn must not throw.
  static std::string InChild(const std::function<std::string()>& fn, std::string* skipped);
};

}  // namespace korvane::testing
