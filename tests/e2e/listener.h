// A cpp-httplib server on a fixed address inside the sandbox (a cloud's
// well-known port on a private loopback address), serving on its own thread
// until it goes away.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvane::e2e {

class Listener {
 public:
  // mount registers the handlers before the server starts.
  Listener(std::unique_ptr<httplib::Server> server,
           const std::function<void(httplib::Server&)>& mount, const std::string& host, int port)
      : server_(std::move(server)) {
    mount(*server_);
    ok_ = server_->bind_to_port(host, port);
    if (!ok_) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) usleep(1000);
    ok_ = server_->is_running();
  }
  ~Listener() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace korvane::e2e
