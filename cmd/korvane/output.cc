/*
 * Writes a command's result to standard output and flushes it, so that output lost in buffering is
 * reported as an error.
 */
#include <cerrno>
#include <cstdio>

#include "cmd/korvane/commands.h"
#include "internal/sys/sys.h"

namespace korvane::cmd {

errors::Status writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    return err != 0 ? sys::ErrnoError(err) : errors::Error("short write");
  }
  return errors::Ok();
}

}  // namespace korvane::cmd
