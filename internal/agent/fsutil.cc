#include "internal/agent/fsutil.h"

#include "internal/crypto/crypto.h"
#include "internal/sys/sys.h"

namespace korvane::agent {

errors::Error pathError(std::string_view op, std::string_view path, int err) {
  return errors::Format("{} {}: {}", op, path, sys::ErrnoError(err));
}

errors::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  RETURN_IF_ERROR(crypto::RandomBytes(std::span<char>(out)));
  return out;
}

}  // namespace korvane::agent
