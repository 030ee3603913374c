#include "internal/agent/fsutil.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/sys/sys.h"

namespace korvane::agent {

errors::Error pathError(std::string_view op, std::string_view path, int err) {
  return errors::Format("{} {}: {}", op, path, sys::ErrnoError(err));
}

errors::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace korvane::agent
