/*
 * Gives HTTP tests their loopback peers. PKI writes certificates and keys into a scratch
 * directory, and their paths can be passed to Server, which runs cpp-httplib on its own thread, or
 * to SServer, which runs an openssl child process. The constructors report failure through state,
 * so callers check error(), start() or ok() before they use a file or a port.
 */
#include "internal/http/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "internal/testing/ca.h"

namespace korvane::http::testing {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that does not exist reads as an empty string, which lets SServer poll for a log before
  // it is there.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

PKI::PKI() {
  try {
    scratch_ = std::make_unique<korvane::testing::TempDir>();
    const std::string& dir = scratch_->path();
    const korvane::testing::TestCA ca("ca");
    const korvane::testing::TestCA other("other-ca");
    korvane::testing::LeafOptions server{.common_name = "localhost",
                                         .dns = {"localhost"},
                                         .ips = {"127.0.0.1"},
                                         .client = false,
                                         .key = korvane::testing::KeyKind::kP256};
    ca.CA().Write(dir, "ca");
    other.CA().Write(dir, "other-ca");
    ca.Issue(server).Write(dir, "server");
    other.Issue(server).Write(dir, "other-server");
    server.key = korvane::testing::KeyKind::kRSA2048;
    ca.Issue(server).Write(dir, "rsa-server");
    // Set last, so path() stays empty if any certificate above threw.
    dir_ = dir;
  } catch (const std::exception& e) {
    error_ = e.what();
    // Drops the directory with whatever was already written to it.
    scratch_.reset();
  }
}

PKI::~PKI() = default;

std::string PKI::read(const std::string& name) const { return readAll(file(name)); }

Server::Server(const std::string& cert, const std::string& key)
    : tls_(true), server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}

Server::Server() : tls_(false), server_(std::make_unique<httplib::Server>()) {}

// Destroying a std::thread that is still joinable would terminate the process.
Server::~Server() { stop(); }

void Server::all(httplib::Server::Handler handler) {
  const char* any = R"(/.*)";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
}

bool Server::start() {
  // A certificate or key that did not load shows up here, not in the constructor.
  if (!server_->is_valid()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and leave the thread serving.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) usleep(1000);
  return server_->is_running();
}

void Server::stop() {
  if (thread_.joinable()) {
    // Must come before join(), which waits for listen_after_bind() to return.
    server_->stop();
    thread_.join();
  }
}

std::string Server::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

SServer::SServer(const std::string& cert, const std::string& key,
                 const std::vector<std::string>& args) {
  const std::string log_path = scratch_.Path("log");
  // Port 0 lets the kernel choose; the real number is read back from the log.
  std::vector<std::string> argv = {"s_server", "-accept", "127.0.0.1:0", "-cert",
                                   cert,       "-key",    key,           "-www"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<korvane::testing::Child>(
      "openssl", korvane::testing::Invocation{argv, "", {}}, log_path);
  // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    log_ = readAll(log_path);
    if (auto at = log_.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
      // Without the newline the port may be half written, such as 43 of 43210.
      if (log_.find('\n', at) != std::string::npos) {
        port_ = std::atoi(log_.c_str() + at + 17);
        return;
      }
    }
    usleep(20 * 1000);
  }
  log_ += child_->Finish(std::chrono::milliseconds(0)).err;
  // A null child makes ok() false; log() keeps the output collected so far.
  child_.reset();
}

SServer::~SServer() = default;

int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // sin_port is still 0 here, so bind() picks a free port and getsockname() writes it into addr.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace korvane::http::testing
