#include "internal/http/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::http::testing {

std::string runCommand(const std::string& command) {
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status == 0) return "";
  return out.empty() ? "command failed: " + command : out;
}

namespace {

std::string makeTempDir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return "";
  return templ;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

PKI::PKI() {
  std::string dir = makeTempDir("korvane-pki-");
  if (dir.empty()) {
    error_ = "mkdtemp failed";
    return;
  }
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  auto ca = [&](const std::string& name) {
    return "openssl req -x509 " + ec + " -keyout " + name + ".key -out " + name +
           ".crt -days 2 -subj /CN=" + name +
           " -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign";
  };
  auto leaf = [&](const std::string& name, const std::string& newkey, const std::string& issuer,
                  int serial) {
    return "openssl req " + newkey + " -keyout " + name + ".key -out " + name +
           ".csr -subj /CN=localhost && openssl x509 -req -in " + name + ".csr -CA " + issuer +
           ".crt -CAkey " + issuer + ".key -set_serial " + std::to_string(serial) +
           " -days 2 -extfile server.ext -out " + name + ".crt";
  };
  std::string script = "cd " + dir + " && " + ca("ca") + " && " + ca("other-ca") + " && " +
                       leaf("server", ec, "ca", 2) + " && " +
                       leaf("rsa-server", "-newkey rsa:2048 -nodes", "ca", 3) + " && " +
                       leaf("other-server", ec, "other-ca", 4);
  error_ = runCommand(script);
  dir_ = dir;
  if (!error_.empty()) {
    std::filesystem::remove_all(dir_);
    dir_.clear();
  }
}

PKI::~PKI() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PKI::read(const std::string& name) const { return readAll(file(name)); }

Server::Server(const std::string& cert, const std::string& key)
    : tls_(true), server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}

Server::Server() : tls_(false), server_(std::make_unique<httplib::Server>()) {}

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
    server_->stop();
    thread_.join();
  }
}

std::string Server::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

SServer::SServer(const std::string& cert, const std::string& key,
                 const std::vector<std::string>& args) {
  std::string log_path = (std::filesystem::temp_directory_path() / "korvane-sserver-").string();
  log_path += "XXXXXX";
  int log_fd = mkstemp(log_path.data());
  if (log_fd < 0) return;
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   cert,      "-key",     key,       "-www"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp("openssl", cargv.data());
    _exit(127);
  }
  close(log_fd);
  // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    log_ = readAll(log_path);
    if (auto at = log_.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
      auto end = log_.find('\n', at);
      if (end != std::string::npos) {
        port_ = std::atoi(log_.c_str() + at + 17);
        break;
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(20 * 1000);
  }
  unlink(log_path.c_str());
}

SServer::~SServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace korvane::http::testing
