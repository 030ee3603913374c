// A private network and mount namespace for a whole end-to-end test binary,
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

#include <string>

namespace korvane::e2e {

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
};

}  // namespace korvane::e2e
