#include "internal/agent/fsutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace korvane::agent {

const errors::Error ErrExist("file already exists");
const errors::Error ErrNotExist("file does not exist");
const errors::Error errTooLarge("file is too large");

errors::Error errnoError(int e) {
  if (e == EEXIST) return errors::Error(std::strerror(e), {ErrExist});
  if (e == ENOENT) return errors::Error(std::strerror(e), {ErrNotExist});
  return errors::Error(std::strerror(e));
}

errors::Error pathError(std::string_view op, std::string_view path, int e) {
  return errors::Format("{} {}: {}", op, path, errnoError(e));
}

errors::Result<std::string> readFile(std::string_view path_view, size_t limit) {
  const std::string path(path_view);
  ownedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return errors::Format("read {}: {} (more than {} bytes)", path, errTooLarge, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

errors::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

errors::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace korvane::agent
