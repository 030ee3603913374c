// Internal to agent: the system-call helpers its files share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/sys/sys.h"

namespace korvane::agent {

// "<op> <path>: <reason>", wrapping the errno's error.
errors::Error pathError(std::string_view op, std::string_view path, int err);

errors::Result<std::string> randomBytes(size_t n);

// Makes dir and its missing ancestors; each directory made here gets exactly
// mode, whatever the umask. Existing directories are left as they are.
errors::Status makeDirs(const std::string& dir, mode_t mode);

// name inside dir, with one "/" between them.
std::string joinPath(std::string_view dir, std::string_view name);

// A directory opened once. What is read, written or handed over in it goes
// through the descriptor and never follows a symbolic link inside it: the
// state directory belongs to the agent's user, who could plant one there to
// make root read or give away a file of its choosing.
class openDir {
 public:
  // Opens path itself (following a link there: the operator named it).
  static errors::Result<openDir> Open(std::string_view path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // name inside the directory, for messages.
  std::string Path(std::string_view name) const { return joinPath(path_, name); }

 private:
  openDir(std::string path, sys::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  sys::Fd fd_;
};

}  // namespace korvane::agent
