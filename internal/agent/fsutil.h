// Internal to agent: the system-call helpers its files share.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/result.h"

namespace korvane::agent {

extern const errors::Error ErrExist;     // "file already exists"
extern const errors::Error ErrNotExist;  // "file does not exist"
// readFile met more than its limit.
extern const errors::Error errTooLarge;

// The error for errno e; EEXIST and ENOENT wrap the two sentinels.
errors::Error errnoError(int e);
// "<op> <path>: <reason>"
errors::Error pathError(std::string_view op, std::string_view path, int e);

class ownedFd {
 public:
  explicit ownedFd(int fd = -1) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~ownedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole file, refused when it holds more than limit bytes.
errors::Result<std::string> readFile(std::string_view path, size_t limit);

errors::Status writeAll(int fd, std::string_view data);

errors::Result<std::string> randomBytes(size_t n);

}  // namespace korvane::agent
