/*
 * Opens a directory once and reads files through its descriptor, naming the path concerned in each
 * read or open failure. openStateDir goes through openDir::Open, and the openDir it returns is
 * what readFileIn and readSecretFileIn take: they pass dir.fd() and a bare name down to sys, and
 * use dir.Path only to word errors. The other helpers build paths and errors, make directories and
 * draw random bytes.
 */
#include "internal/agent/fsutil.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/agent/internal.h"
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

errors::Status makeDirs(const std::string& dir, mode_t mode) {
  auto made = sys::MakeDirs(dir, mode, sys::DirMode::kExact);
  if (!made.ok()) return made.error();
  return errors::Ok();
}

errors::Result<openDir> openDir::Open(std::string_view path_view) {
  std::string path(path_view);
  auto fd = sys::Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return errors::Format("open {}: {}", path, fd.error());
  // path is moved only here, after its last use in the error above.
  return openDir(std::move(path), std::move(fd).value());
}

errors::Result<openDir> openStateDir(std::string_view dir) {
  auto opened = openDir::Open(dir);
  if (!opened.ok()) {
    return errors::Format("agent: opening the state directory {}: {}", dir, opened.error());
  }
  return opened;
}

errors::Result<std::string> readFileIn(const openDir& dir, std::string_view name, size_t limit) {
  auto content = sys::ReadFileAt(dir.fd(), std::string(name), limit);
  // Wrapping keeps the cause testable: loadOrCreateSalt relies on errors::Is still finding
  // sys::ErrNotExist.
  if (!content.ok()) return errors::Wrap(dir.Path(name), content.error());
  return content;
}

errors::Result<secret::Bytes> readSecretFileIn(const openDir& dir, std::string_view name,
                                               size_t limit) {
  auto content = sys::ReadSecretFileAt(dir.fd(), std::string(name), limit);
  if (!content.ok()) return errors::Wrap(dir.Path(name), content.error());
  return content;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // "/a" and "/a/" both give "/a/name"; an empty dir gives "/name".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace korvane::agent
