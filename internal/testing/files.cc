/*
 * Reads and writes whole files through raw descriptors and turns hex text into bytes. Failures are
 * thrown as std::runtime_error. For system calls the text is built from errno, so the exception is
 * made before the descriptor is closed, which could change errno.
 */
#include "internal/testing/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::testing {
namespace {

std::runtime_error failure(const char* what, const std::string& path) {
  return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error(std::string("not a hex digit: ") + c);
}

}  // namespace

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt the call before a byte arrived; that is retried, not reported.
      if (errno == EINTR) continue;
      const std::runtime_error err = failure("read", path);
      ::close(fd);
      throw err;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw failure("open", path);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::runtime_error err = failure("write", path);
      ::close(fd);
      throw err;
    }
    // write may take fewer bytes than it was given; the rest goes round again.
    content.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that came late, so its result counts here.
  if (::close(fd) != 0) throw failure("close", path);
}

std::string FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "7F" gives 7 * 16 + 15 = 127.
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

}  // namespace korvane::testing
