// Test helpers for HTTPS peers on loopback: certificates from the test CA
// in a directory, a cpp-httplib server on 127.0.0.1 running on its own
// thread, and an `openssl s_server` child. Linked only into tests.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/testing.h"

namespace korvane::http::testing {

// A directory of certificates, removed with its files when this goes away.
// ca.crt/ca.key sign server.crt/server.key (for 127.0.0.1 and localhost)
// and rsa-server.crt/rsa-server.key; other-ca.crt signs other-server.crt/
// other-server.key, a server certificate no test trusts.
class PKI {
 public:
  // Empty path() and a message in error() when making them failed.
  PKI();
  ~PKI();
  PKI(const PKI&) = delete;
  PKI& operator=(const PKI&) = delete;

  const std::string& path() const { return dir_; }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // The content of one of the files.
  std::string read(const std::string& name) const;

 private:
  std::unique_ptr<korvane::testing::TempDir> scratch_;
  std::string dir_;
  std::string error_;
};

// A cpp-httplib server on 127.0.0.1 at a free port, TLS when cert and key are
// given. Register handlers on server() before start(); stop() (or the
// destructor) ends it.
class Server {
 public:
  Server(const std::string& cert, const std::string& key);  // https
  Server();                                                 // plain http
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Server& server() { return *server_; }
  // Routes every path of every common method to one handler, body read.
  void all(httplib::Server::Handler handler);
  // Binds a free port and serves on a thread; false when binding failed.
  bool start();
  void stop();
  int port() const { return port_; }
  // scheme://127.0.0.1:port followed by path.
  std::string url(const std::string& path) const;

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// An `openssl s_server` child on 127.0.0.1 answering every request with a
// small HTTP response (-www), ended when this goes away.
class SServer {
 public:
  // args: extra arguments such as {"-tls1_2", "-cipher", "AES128-SHA"}.
  SServer(const std::string& cert, const std::string& key, const std::vector<std::string>& args);
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  bool ok() const { return child_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  const std::string& log() const { return log_; }

 private:
  korvane::testing::TempDir scratch_;
  std::unique_ptr<korvane::testing::Child> child_;
  int port_ = 0;
  std::string log_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int unusedPort();

}  // namespace korvane::http::testing
