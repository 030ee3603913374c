#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/agent/enroll_internal.h"
#include "internal/agent/fsutil.h"
#include "internal/agent/internal.h"
#include "internal/jsonio/jsonio.h"
#include "internal/sys/sys.h"
#include "internal/text/rfc3339.h"

namespace korvane::agent {
namespace {

// A temporary file holding the complete content with its final mode; its
// name is removed when this goes away, whatever happened meanwhile.
class preparedTemp {
 public:
  explicit preparedTemp(std::string path) : path_(std::move(path)) {}
  preparedTemp(preparedTemp&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  preparedTemp& operator=(preparedTemp&&) = delete;
  ~preparedTemp() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Everything up to the rename or link: a new name in path's own directory,
// created exclusively, mode set while empty, content written and flushed.
errors::Result<preparedTemp> prepare(std::string_view path, std::string_view data, mode_t mode) {
  const std::string dir = sys::DirOf(path);
  auto created = sys::CreateTemp(dir, ".korvane-");
  if (!created.ok()) {
    return errors::Format("agent: creating a temporary file in {}: {}", dir, created.error());
  }
  const std::string temp_path = created->path;
  sys::Fd fd = std::move(created->fd);
  preparedTemp temp(temp_path);
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    return errors::Format("agent: setting permissions on {}: {}", path,
                          pathError("chmod", temp_path, errno));
  }
  if (auto written = sys::WriteAll(fd.get(), data); !written.ok()) {
    return errors::Format("agent: writing {}: {}", path,
                          errors::Format("write {}: {}", temp_path, written.error()));
  }
  if (::fsync(fd.get()) != 0) {
    return errors::Format("agent: syncing {}: {}", path, pathError("sync", temp_path, errno));
  }
  if (auto closed = fd.Close(); !closed.ok()) {
    return errors::Format("agent: closing {}: {}", path,
                          errors::Format("close {}: {}", temp_path, closed.error()));
  }
  return temp;
}

}  // namespace

errors::Status SyncDir(std::string_view dir_view) {
  const std::string dir(dir_view);
  auto fd = sys::Open(dir, O_RDONLY);
  if (!fd.ok()) {
    return errors::Format("agent: opening {} to sync: {}", dir,
                          errors::Format("open {}: {}", dir, fd.error()));
  }
  if (::fsync(fd->get()) != 0) {
    return errors::Format("agent: syncing {}: {}", dir, pathError("sync", dir, errno));
  }
  return errors::Ok();
}

errors::Status WriteFileAtomic(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  ASSIGN_OR_RETURN(preparedTemp temp, prepare(path, data, mode));
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return errors::Format(
        "agent: renaming into place at {}: {}", path,
        errors::Format("rename {} {}: {}", temp.path(), path, sys::ErrnoError(errno)));
  }
  return SyncDir(sys::DirOf(path));
}

errors::Status WriteFileExclusive(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  ASSIGN_OR_RETURN(preparedTemp temp, prepare(path, data, mode));
  int rc;
  while ((rc = ::link(temp.path().c_str(), path.c_str())) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EEXIST) return errors::Format("agent: {} already exists: {}", path, sys::ErrExist);
    return errors::Format(
        "agent: linking into place at {}: {}", path,
        errors::Format("link {} {}: {}", temp.path(), path, sys::ErrnoError(errno)));
  }
  return SyncDir(sys::DirOf(path));
}

errors::Status AdoptStateDir(std::string_view dir_view) {
  const std::string dir(dir_view);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return errors::Format("agent: reading the state directory {}: {}", dir,
                          pathError("stat", dir, errno));
  }
  std::vector<std::string> names;
  {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return errors::Format("agent: reading the state directory {}: {}", dir,
                            pathError("open", dir, err));
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
      return errors::Format("agent: reading the state directory {}: {}", dir,
                            pathError("readdirent", dir, err));
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = joinPath(dir, name);
    int rc;
    while ((rc = ::lchown(entry.c_str(), st.st_uid, st.st_gid)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      return errors::Format("agent: giving {} to uid {}: {}", entry, st.st_uid,
                            pathError("lchown", entry, errno));
    }
  }
  return errors::Ok();
}

errors::Status State::Save(std::string_view dir) {
  dir_ = std::string(dir);
  jsonio::Value v = jsonio::Value::object();
  v["serverUrl"] = server_url;
  v["hostId"] = host_id;
  v["enrolledAt"] = text::FormatRFC3339NanoLocal(enrolled_at);
  auto encoded = jsonio::Write(v, jsonio::Style::kIndented);
  if (!encoded.ok()) return errors::Format("agent: encoding enrolment state: {}", encoded.error());
  return WriteFileAtomic(Path(kStateFile), *encoded, 0600);
}

std::string State::Path(std::string_view name) const { return joinPath(dir_, name); }

}  // namespace korvane::agent
