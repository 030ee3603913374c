#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmd/korvane/commands.h"

namespace korvane::cmd {

errors::Status writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    return errors::Error(err != 0 ? std::strerror(err) : "short write");
  }
  return errors::Ok();
}

}  // namespace korvane::cmd
