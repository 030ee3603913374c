#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/signing/backend/file/internal.h"
#include "internal/sys/sys.h"

namespace korvane::signing::backend::file {
namespace {

// Removes the temporary name on every way out; after the move into place
// there is nothing left under it and the unlink fails harmlessly.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;
  ~removeOnExit() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// Creates dir and its missing parents with mode 0700 (less what the umask
// takes away); existing ones keep their mode. Appends the directories it
// made, outermost first.
errors::Status mkdirAll(const std::string& dir, std::vector<std::string>& made) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Error(fmt::format("mkdir {}: {}", dir, std::strerror(ENOTDIR)));
  }
  if (errno != ENOENT) return errors::Error(fmt::format("stat {}: {}", dir, std::strerror(errno)));
  const std::string parent = sys::DirOf(dir);
  if (parent != dir && parent != ".") RETURN_IF_ERROR(mkdirAll(parent, made));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Error(fmt::format("mkdir {}: {}", dir, std::strerror(err)));
  }
  made.push_back(dir);
  return errors::Ok();
}

errors::Status syncDir(const std::string& dir) {
  ASSIGN_OR_RETURN(sys::Fd fd, sys::Open(dir, O_RDONLY | O_DIRECTORY));
  // Some file systems cannot sync a directory at all; there is nothing more
  // to do on them.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return sys::ErrnoError(errno);
  return errors::Ok();
}

}  // namespace

errors::Error alreadyExists(std::string_view path) {
  return errors::Error(fmt::format(
      "file: {} already exists; refusing to replace a signing key. Move it aside if you mean to "
      "generate a new one — every host trusting the old key would need its trusted-signers "
      "edited by hand",
      path));
}

errors::Status placeNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return errors::Ok();
  }
  if (errno == EEXIST) return alreadyExists(to);
  if (errno != EINVAL && errno != ENOSYS) {
    return errors::Error(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  // The file system cannot rename without replacing; a hard link refuses an
  // existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return alreadyExists(to);
    return errors::Error(fmt::format("link {} {}: {}", from, to, std::strerror(errno)));
  }
  ::unlink(from.c_str());
  return errors::Ok();
}

errors::Status writeAtomic(std::string_view path_view, const envelope& env) {
  const std::string path(path_view);
  ASSIGN_OR_RETURN(std::string text, encodeEnvelope(env));
  const std::string dir = sys::DirOf(path);
  std::vector<std::string> made;
  if (auto status = mkdirAll(dir, made); !status.ok()) {
    return errors::Format("file: creating {}: {}", dir, status.error());
  }
  auto temp = sys::CreateTemp(dir, ".korvane-key-");
  if (!temp.ok()) {
    return errors::Format("file: creating a temporary file in {}: {}", dir, temp.error());
  }
  removeOnExit remove(temp->path);
  sys::Fd fd = std::move(temp->fd);
  // The mode goes on while the file is still empty, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) {
    return errors::Format("file: setting permissions: {}", sys::ErrnoError(errno));
  }
  if (auto status = sys::WriteAll(fd.get(), text); !status.ok()) {
    return errors::Format("file: writing key: {}", status.error());
  }
  if (::fsync(fd.get()) != 0) {
    return errors::Format("file: syncing key: {}", sys::ErrnoError(errno));
  }
  if (auto closed = fd.Close(); !closed.ok()) {
    return errors::Format("file: closing key: {}", closed.error());
  }
  RETURN_IF_ERROR(placeNoReplace(temp->path, path));
  // The operator is told to distribute this key's line next: its name has to
  // survive a power loss too, and so do the directories made for it.
  std::vector<std::string> dirs{dir};
  for (const std::string& d : made) dirs.push_back(sys::DirOf(d));
  for (const std::string& d : dirs) {
    if (auto status = syncDir(d); !status.ok()) {
      ::unlink(path.c_str());
      return errors::Format("file: syncing {}: {}", d, status.error());
    }
  }
  return errors::Ok();
}

}  // namespace korvane::signing::backend::file
