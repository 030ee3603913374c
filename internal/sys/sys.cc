#include "internal/sys/sys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace korvane::sys {

const errors::Error ErrExist("file already exists");
const errors::Error ErrNotExist("file does not exist");
const errors::Error ErrTooLarge("file too large");
const errors::Error ErrNotRegular("not a regular file");

errors::Error ErrnoError(int err) {
  std::vector<errors::Error> causes;
  if (err == EEXIST) causes.push_back(ErrExist);
  if (err == ENOENT) causes.push_back(ErrNotExist);
  return errors::Error(std::strerror(err), std::move(causes)).WithDetail(Errno{err});
}

errors::Status FillRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    got += static_cast<size_t>(n);
  }
  return errors::Ok();
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

errors::Status Fd::Close() {
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(release()) != 0) return ErrnoError(errno);
  return errors::Ok();
}

errors::Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return ErrnoError(errno);
  }
}

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

std::string DirOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

errors::Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) {
  return CreateTempAt(AT_FDCWD, dir, prefix);
}

namespace {

// open(2) relative to dirfd; a symbolic link refused by O_NOFOLLOW is told
// as what it is, not as a loop.
errors::Result<Fd> openAt(int dirfd, const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
      return errors::Format("{} (a symbolic link)", ErrNotRegular);
    }
    return ErrnoError(errno);
  }
}

// Reads a regular file of at most limit bytes into out, which offers
// append(string_view) and wipes what it drops when it holds secrets.
template <class Buffer>
errors::Status readBounded(int dirfd, const std::string& path, int flags, size_t limit,
                           Buffer& out) {
  ASSIGN_OR_RETURN(Fd fd, openAt(dirfd, path, O_RDONLY | O_NOCTTY | O_NONBLOCK | flags));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError(EISDIR);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular;
  char buf[16384];
  errors::Status status = errors::Ok();
  for (;;) {
    const size_t want = std::min(sizeof buf, limit + 1 - std::min(limit + 1, out.size()));
    if (want == 0) {
      status = errors::Format("{} (more than {} bytes)", ErrTooLarge, limit);
      break;
    }
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = ErrnoError(errno);
      break;
    }
    if (n == 0) break;
    out.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  explicit_bzero(buf, sizeof buf);
  return status;
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  std::string out;
  RETURN_IF_ERROR(readBounded(AT_FDCWD, path, 0, limit, out));
  return out;
}

errors::Result<secret::Bytes> ReadSecretFile(const std::string& path, size_t limit) {
  secret::Bytes out;
  RETURN_IF_ERROR(readBounded(AT_FDCWD, path, 0, limit, out));
  return out;
}

// --- Inside a directory opened once.

errors::Result<TempFile> CreateTempAt(int dirfd, const std::string& dir, std::string_view prefix) {
  const std::string base = (dir == "/" ? "" : dir) + "/";
  for (int attempt = 0;; ++attempt) {
    uint64_t number = 0;
    RETURN_IF_ERROR(
        FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&number), sizeof number)));
    const std::string name = std::string(prefix) + std::to_string(number);
    // AT_FDCWD takes the whole path, as open(2) would.
    auto fd = openAt(dirfd, dirfd == AT_FDCWD ? base + name : name,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd.ok()) return TempFile{base + name, std::move(*fd)};
    if (!errors::Is(fd.error(), ErrExist) || attempt == 100) {
      return errors::Format("open {}: {}", base + name, fd.error());
    }
  }
}

errors::Result<std::string> ReadFileAt(int dirfd, const std::string& name, size_t limit) {
  std::string out;
  RETURN_IF_ERROR(readBounded(dirfd, name, O_NOFOLLOW, limit, out));
  return out;
}

errors::Result<secret::Bytes> ReadSecretFileAt(int dirfd, const std::string& name, size_t limit) {
  secret::Bytes out;
  RETURN_IF_ERROR(readBounded(dirfd, name, O_NOFOLLOW, limit, out));
  return out;
}

// --- end of the directory-relative calls.

// ---- directories and durable writes ----

namespace {

errors::Error pathError(std::string_view op, std::string_view path, int err) {
  return errors::Format("{} {}: {}", op, path, ErrnoError(err));
}

// pathError carrying the step and the bare reason.
errors::Error stepError(WriteFailure::Step step, std::string_view op, std::string_view path,
                        int err) {
  return pathError(op, path, err).WithDetail(WriteFailure{step, ErrnoError(err)});
}

errors::Status makeDirs(const std::string& dir, mode_t mode, DirMode policy,
                        std::vector<std::string>& made) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return pathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") RETURN_IF_ERROR(makeDirs(parent, mode, policy, made));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process made it meanwhile: it is theirs, and stays as it is.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return errors::Ok();
    }
    return pathError("mkdir", dir, err);
  }
  made.push_back(dir);
  if (policy == DirMode::kExact && ::chmod(dir.c_str(), mode) != 0) {
    return pathError("chmod", dir, errno);
  }
  return errors::Ok();
}

errors::Status syncDirFd(int fd, const std::string& dir) {
  if (::fsync(fd) != 0 && errno != EINVAL) {
    return stepError(WriteFailure::kSyncDir, "sync", dir, errno);
  }
  return errors::Ok();
}

// The name the *at calls take for path.
std::string atName(const DurableTarget& target, const std::string& path) {
  if (target.dirfd == AT_FDCWD) return path;
  return path.substr(path.find_last_of('/') + 1);
}

// The temporary file's name, removed on every way out; once placed by a
// rename nothing is left under it and the removal fails harmlessly.
class tempName {
 public:
  tempName(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  tempName(const tempName&) = delete;
  tempName& operator=(const tempName&) = delete;
  ~tempName() { Remove(); }
  const char* c_str() const { return name_.c_str(); }
  void Remove() {
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
    name_.clear();
  }

 private:
  int dirfd_;
  std::string name_;
};

// Fills the temporary file: mode first while it is empty, then the content,
// synced and closed.
errors::Status fill(Fd fd, const std::string& temp, mode_t mode, std::string_view data) {
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    return stepError(WriteFailure::kChmod, "chmod", temp, errno);
  }
  if (auto written = WriteAll(fd.get(), data); !written.ok()) {
    return errors::Format("write {}: {}", temp, written.error())
        .WithDetail(WriteFailure{WriteFailure::kWrite, written.error()});
  }
  if (::fsync(fd.get()) != 0) return stepError(WriteFailure::kSyncFile, "sync", temp, errno);
  if (auto closed = fd.Close(); !closed.ok()) {
    return errors::Format("close {}: {}", temp, closed.error())
        .WithDetail(WriteFailure{WriteFailure::kClose, closed.error()});
  }
  return errors::Ok();
}

// Moves the temporary file to the target's name without replacing anything
// there. A file system that cannot rename that way gets a hard link, which
// refuses an existing name just the same; neither follows a link at the name.
errors::Status placeNoReplace(const DurableTarget& target, const char* temp_name,
                              const std::string& temp) {
  const std::string to = atName(target, target.path);
  if (::renameat2(target.dirfd, temp_name, target.dirfd, to.c_str(), RENAME_NOREPLACE) == 0) {
    return errors::Ok();
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return stepError(WriteFailure::kPlace, fmt::format("rename {}", temp), target.path, errno);
  }
  int rc;
  while ((rc = ::linkat(target.dirfd, temp_name, target.dirfd, to.c_str(), 0)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) {
    return stepError(WriteFailure::kPlace, fmt::format("link {}", temp), target.path, errno);
  }
  return errors::Ok();
}

errors::Status place(const DurableTarget& target, const char* temp_name, const std::string& temp) {
  switch (target.place) {
    case Place::kReplace:
      // renameat replaces a link or a FIFO at the name itself, never its target.
      if (::renameat(target.dirfd, temp_name, target.dirfd, atName(target, target.path).c_str()) !=
          0) {
        return stepError(WriteFailure::kPlace, fmt::format("rename {}", temp), target.path, errno);
      }
      return errors::Ok();
    case Place::kNoReplace:
      return placeNoReplace(target, temp_name, temp);
    case Place::kNone:
      return errors::Ok();
  }
  return errors::Ok();
}

}  // namespace

errors::Result<std::vector<std::string>> MakeDirs(const std::string& dir, mode_t mode,
                                                  DirMode policy) {
  std::vector<std::string> made;
  RETURN_IF_ERROR(makeDirs(dir, mode, policy, made));
  return made;
}

errors::Status SyncDir(const std::string& dir) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) {
    return errors::Format("open {}: {}", dir, fd.error())
        .WithDetail(WriteFailure{WriteFailure::kOpenDir, fd.error()});
  }
  return syncDirFd(fd->get(), dir);
}

errors::Status WriteDurably(const DurableTarget& target, std::string_view data) {
  auto created = CreateTempAt(target.dirfd, target.dir, target.temp_prefix);
  if (!created.ok()) {
    return created.error().WithDetail(WriteFailure{WriteFailure::kTemp, created.error()});
  }
  tempName temp_name(target.dirfd, atName(target, created->path));
  RETURN_IF_ERROR(fill(std::move(created->fd), created->path, target.mode, data));
  RETURN_IF_ERROR(place(target, temp_name.c_str(), created->path));
  // Before the directory is synced, so that sync covers it too.
  temp_name.Remove();
  if (target.dirfd == AT_FDCWD) return SyncDir(target.dir);
  return syncDirFd(target.dirfd, target.dir);
}

// ---- secrets handed over through a pipe ----

const errors::Error ErrStopped("stopped while waiting for input");

errors::Result<secret::Bytes> ReadSecretStream(const std::string& path, size_t limit, int stop_fd) {
  // Non-blocking: opening a FIFO does not wait for a writer, and a read
  // never stalls past the poll that watches stop_fd.
  ASSIGN_OR_RETURN(Fd fd, Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError(EISDIR);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return ErrNotRegular;
  secret::Bytes out;
  char buf[512];
  errors::Status status = errors::Ok();
  while (status.ok()) {
    if (out.size() > limit) {
      status = errors::Format("{} (more than {} bytes)", ErrTooLarge, limit);
      break;
    }
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno != EINTR) status = ErrnoError(errno);
      continue;
    }
    if (stop_fd >= 0 && fds[1].revents != 0) {
      status = ErrStopped;
      break;
    }
    // A FIFO nobody has opened for writing polls neither readable nor hung
    // up, so a read here has data or the writer's end of input.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) status = ErrnoError(errno);
      continue;
    }
    if (n == 0) break;
    out.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  explicit_bzero(buf, sizeof buf);
  if (!status.ok()) return status.error();
  return out;
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace korvane::sys
