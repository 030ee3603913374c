#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/signing/backend/file/internal.h"

namespace korvane::signing::backend::file {
namespace {

errors::Error errnoError(int err) { return errors::Error(std::strerror(err)); }

class uniqueFd {
 public:
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own failure.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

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

// The directory part of path, as the file's parent: "k" is in ".", "/k" in
// "/", "a//b/k" in "a//b".
std::string dirOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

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
  const std::string parent = dirOf(dir);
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

errors::Result<std::string> randomSuffix() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += kAlphabet[c % kAlphabet.size()];
  return out;
}

struct tempFile {
  std::string path;
  int fd;
};

errors::Result<tempFile> createTemp(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::string suffix, randomSuffix());
    std::string path = (dir == "/" ? "" : dir) + "/.korvane-key-" + suffix;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return tempFile{std::move(path), fd};
    if (errno != EEXIST || attempt == 100) return errnoError(errno);
  }
}

errors::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

errors::Status syncDir(const std::string& dir) {
  uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errnoError(errno);
  // Some file systems cannot sync a directory at all; there is nothing more
  // to do on them.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errnoError(errno);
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
  const std::string dir = dirOf(path);
  std::vector<std::string> made;
  if (auto status = mkdirAll(dir, made); !status.ok()) {
    return errors::Format("file: creating {}: {}", dir, status.error());
  }
  auto temp = createTemp(dir);
  if (!temp.ok()) {
    return errors::Format("file: creating a temporary file in {}: {}", dir, temp.error());
  }
  removeOnExit remove(temp->path);
  uniqueFd fd(temp->fd);
  // The mode goes on while the file is still empty, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) {
    return errors::Format("file: setting permissions: {}", errnoError(errno));
  }
  if (auto status = writeAll(fd.get(), text); !status.ok()) {
    return errors::Format("file: writing key: {}", status.error());
  }
  if (::fsync(fd.get()) != 0) return errors::Format("file: syncing key: {}", errnoError(errno));
  if (fd.Close() != 0) return errors::Format("file: closing key: {}", errnoError(errno));
  RETURN_IF_ERROR(placeNoReplace(temp->path, path));
  // The operator is told to distribute this key's line next: its name has to
  // survive a power loss too, and so do the directories made for it.
  std::vector<std::string> dirs{dir};
  for (const std::string& d : made) dirs.push_back(dirOf(d));
  for (const std::string& d : dirs) {
    if (auto status = syncDir(d); !status.ok()) {
      ::unlink(path.c_str());
      return errors::Format("file: syncing {}: {}", d, status.error());
    }
  }
  return errors::Ok();
}

}  // namespace korvane::signing::backend::file
