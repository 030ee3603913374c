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

// Where a write happens: the descriptor of a directory opened once, with
// names relative to it, or AT_FDCWD with names that are whole paths.
struct place {
  int dirfd;
  std::string dir;  // for messages

  // The name the *at calls take for the file shown as path.
  std::string at(const std::string& path) const {
    if (dirfd == AT_FDCWD) return path;
    return path.substr(path.find_last_of('/') + 1);
  }
};

// A temporary file holding the complete content with its final mode; its
// name is removed when this goes away, whatever happened meanwhile.
class preparedTemp {
 public:
  preparedTemp(int dirfd, std::string name, std::string path)
      : dirfd_(dirfd), name_(std::move(name)), path_(std::move(path)) {}
  preparedTemp(preparedTemp&& o) noexcept
      : dirfd_(o.dirfd_), name_(std::exchange(o.name_, "")), path_(std::move(o.path_)) {}
  preparedTemp& operator=(preparedTemp&&) = delete;
  ~preparedTemp() {
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  int dirfd_;
  std::string name_;  // relative to dirfd_
  std::string path_;  // for messages
};

// Everything up to the rename or link: a new name in the target's own
// directory, created exclusively, mode set while empty, content written and
// flushed. path is the target as messages name it.
errors::Result<preparedTemp> prepare(const place& where, const std::string& path,
                                     std::string_view data, mode_t mode) {
  auto created = sys::CreateTempAt(where.dirfd, where.dir, ".korvane-");
  if (!created.ok()) {
    return errors::Format("agent: creating a temporary file in {}: {}", where.dir, created.error());
  }
  const std::string temp_path = created->path;
  sys::Fd fd = std::move(created->fd);
  preparedTemp temp(where.dirfd, where.at(temp_path), temp_path);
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

errors::Status syncPlace(const place& where) {
  if (where.dirfd == AT_FDCWD) return SyncDir(where.dir);
  if (::fsync(where.dirfd) != 0) {
    return errors::Format("agent: syncing {}: {}", where.dir, pathError("sync", where.dir, errno));
  }
  return errors::Ok();
}

errors::Status writeAtomic(const place& where, const std::string& path, std::string_view data,
                           mode_t mode) {
  ASSIGN_OR_RETURN(preparedTemp temp, prepare(where, path, data, mode));
  // renameat replaces a link or a FIFO at the name itself, never its target.
  if (::renameat(where.dirfd, temp.name().c_str(), where.dirfd, where.at(path).c_str()) != 0) {
    return errors::Format(
        "agent: renaming into place at {}: {}", path,
        errors::Format("rename {} {}: {}", temp.path(), path, sys::ErrnoError(errno)));
  }
  return syncPlace(where);
}

errors::Status writeExclusive(const place& where, const std::string& path, std::string_view data,
                              mode_t mode) {
  ASSIGN_OR_RETURN(preparedTemp temp, prepare(where, path, data, mode));
  int rc;
  // linkat never follows a link at the new name: an existing one, dangling
  // or not, is an existing name.
  while ((rc = ::linkat(where.dirfd, temp.name().c_str(), where.dirfd, where.at(path).c_str(),
                        0)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EEXIST) return errors::Format("agent: {} already exists: {}", path, sys::ErrExist);
    return errors::Format(
        "agent: linking into place at {}: {}", path,
        errors::Format("link {} {}: {}", temp.path(), path, sys::ErrnoError(errno)));
  }
  return syncPlace(where);
}

place placeOf(const openDir& dir) { return place{dir.fd(), dir.path()}; }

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
  return writeAtomic(place{AT_FDCWD, sys::DirOf(path)}, path, data, mode);
}

errors::Status WriteFileExclusive(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  return writeExclusive(place{AT_FDCWD, sys::DirOf(path)}, path, data, mode);
}

errors::Status writeFileAtomicIn(const openDir& dir, std::string_view name, std::string_view data,
                                 mode_t mode) {
  return writeAtomic(placeOf(dir), dir.Path(name), data, mode);
}

errors::Status writeFileExclusiveIn(const openDir& dir, std::string_view name,
                                    std::string_view data, mode_t mode) {
  return writeExclusive(placeOf(dir), dir.Path(name), data, mode);
}

errors::Status probeWritable(const openDir& dir) {
  ASSIGN_OR_RETURN(preparedTemp probe, prepare(placeOf(dir), dir.Path(".korvane-probe"),
                                               "korvane write probe\n", 0600));
  return syncPlace(placeOf(dir));
}

errors::Status AdoptStateDir(std::string_view dir_view) {
  const std::string dir(dir_view);
  auto opened = openDir::Open(dir);
  if (!opened.ok()) {
    return errors::Format("agent: reading the state directory {}: {}", dir, opened.error());
  }
  struct stat st;
  if (::fstat(opened->fd(), &st) != 0) {
    return errors::Format("agent: reading the state directory {}: {}", dir,
                          pathError("stat", dir, errno));
  }
  // Only what enrolment writes: a state directory named carelessly (say
  // /var/lib) keeps the owners of everything else in it.
  for (std::string_view name : kStateDirFiles) {
    const std::string entry = joinPath(dir, name);
    int rc;
    while ((rc = ::fchownat(opened->fd(), std::string(name).c_str(), st.st_uid, st.st_gid,
                            AT_SYMLINK_NOFOLLOW)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0 && errno != ENOENT) {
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
  ASSIGN_OR_RETURN(openDir opened, openStateDir(dir_));
  return writeFileAtomicIn(opened, kStateFile, *encoded, 0600);
}

std::string State::Path(std::string_view name) const { return joinPath(dir_, name); }

}  // namespace korvane::agent
