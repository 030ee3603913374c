// Package sys owns the operating-system calls the other packages share: an
// owned file descriptor, the one mapping of errno to an Error, the system's
// random source, a write that survives interruptions and short writes, a
// bounded read of a whole file that never blocks on a FIFO or a device, and
// the only code that makes directories and puts files on disk.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::sys {

// Sentinels that errno values map to, so callers test with errors::Is.
extern const errors::Error ErrExist;     // EEXIST
extern const errors::Error ErrNotExist;  // ENOENT
// A file larger than the caller's bound.
extern const errors::Error ErrTooLarge;
// Something other than a regular file where one is meant.
extern const errors::Error ErrNotRegular;

// The errno value behind an error made by ErrnoError; found with errors::As.
struct Errno {
  int value;
};

// The system's text for err ("No such file or directory"), carrying Errno and
// wrapping ErrExist or ErrNotExist where err is EEXIST or ENOENT.
errors::Error ErrnoError(int err);

// Fills out from the system's cryptographic random source (getrandom(2));
// fails only when that source does, with the system's reason.
errors::Status FillRandom(std::span<uint8_t> out);

// Owns one open descriptor and closes it when destroyed.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes now and reports close's own failure (a lost write on some file
  // systems shows only here).
  errors::Status Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried when a signal interrupts it.
errors::Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

// Writes all of data, retrying after interruptions and short writes.
errors::Status WriteAll(int fd, std::string_view data);

// The directory part of a path, lexically: "k" is in ".", "/k" in "/",
// "a//b/k" in "a//b".
std::string DirOf(std::string_view path);

// A temporary file made by CreateTemp.
struct TempFile {
  std::string path;
  Fd fd;
};

// Creates "<dir>/<prefix><random decimal number>" for writing, exclusively
// (an existing name, a symbolic link included, is never opened; a taken name
// is retried with a fresh number), with mode 0600 before the umask. A
// failure reads "open <path>: <reason>".
errors::Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix);

// The whole content of a regular file of at most limit bytes. The file is
// opened without blocking (a FIFO or a device cannot stall the caller) and
// refused unless regular; a longer file fails with ErrTooLarge after reading
// at most limit + 1 bytes.
errors::Result<std::string> ReadFile(const std::string& path, size_t limit);

// The same into wiped memory, for files that hold secrets.
errors::Result<secret::Bytes> ReadSecretFile(const std::string& path, size_t limit);

// --- Inside a directory opened once, never following a symbolic link there.
// A directory another user can write to may hold links planted to redirect
// what a privileged caller reads or writes; these work relative to the
// directory's descriptor and refuse a link as the last component.

// CreateTemp inside the directory open as dirfd; dir is for the returned
// path and messages, and is what is opened in when dirfd is AT_FDCWD.
errors::Result<TempFile> CreateTempAt(int dirfd, const std::string& dir, std::string_view prefix);

// ReadFile of the entry name in the directory open as dirfd, opened with
// O_NOFOLLOW: a symbolic link there (dangling or not) fails with
// ErrNotRegular ("not a regular file (a symbolic link)").
errors::Result<std::string> ReadFileAt(int dirfd, const std::string& name, size_t limit);
errors::Result<secret::Bytes> ReadSecretFileAt(int dirfd, const std::string& name, size_t limit);

// --- end of the directory-relative calls.

// ---- directories and durable writes ----

// How MakeDirs sets the mode of a directory it makes.
enum class DirMode {
  kUmask,  // mode less the process's umask, as mkdir(2) gives it
  kExact,  // exactly mode, whatever the umask
};

// Makes dir and its missing ancestors and returns the ones it made,
// outermost first. Existing directories, and one another process makes
// meanwhile, are left as they are. A failure names the first directory that
// could not be made: "mkdir <dir>: <reason>" (a file in the way: "Not a
// directory"; a dangling link: "File exists"), or "chmod <dir>: <reason>".
errors::Result<std::vector<std::string>> MakeDirs(const std::string& dir, mode_t mode,
                                                  DirMode policy);

// Flushes the directory's entries to disk. A file system that cannot sync a
// directory at all (EINVAL) has nothing more to do, and that counts as done.
// A failure reads "open <dir>: <reason>" or "sync <dir>: <reason>".
errors::Status SyncDir(const std::string& dir);

// What WriteDurably does once the temporary file holds the content.
enum class Place {
  kReplace,    // renamed over the name, whatever is there (a link itself, never its target)
  kNoReplace,  // moved to the name only if nothing is there, a dangling link included
  kNone,       // nothing: the write only proves the directory takes a file
};

// Where WriteDurably writes.
struct DurableTarget {
  // A directory the caller opened, written in relative to its descriptor and
  // never through a symbolic link in it; AT_FDCWD works by path.
  int dirfd = AT_FDCWD;
  std::string dir;   // its path: for messages, and synced by path with AT_FDCWD
  std::string path;  // the file as messages name it; with AT_FDCWD, the path used
  mode_t mode = 0600;
  Place place = Place::kReplace;
  std::string_view temp_prefix = ".korvane-";
};

// The step of WriteDurably (or SyncDir) that failed, found on its error with
// errors::As, for callers that tell each step in their own words.
struct WriteFailure {
  enum Step { kTemp, kChmod, kWrite, kSyncFile, kClose, kPlace, kOpenDir, kSyncDir } step;
  // The reason alone, without operation and path (for kTemp, the whole error).
  errors::Error reason;
};

// Writes data so that after a crash the name holds either what it held
// before or all of data, never part of it: a temporary file created
// exclusively in the same directory, given exactly the target's mode while
// still empty, written, synced and closed, then placed, and the directory
// synced. The temporary name never outlives the call. A failure reads
// "<op> <path>: <reason>" ("write <temporary>: …", "rename <temporary>
// <path>: …") and carries WriteFailure; an existing name under kNoReplace
// wraps ErrExist.
errors::Status WriteDurably(const DurableTarget& target, std::string_view data);

// ---- secrets handed over through a pipe ----

// What ReadSecretStream returns once stop_fd polls readable.
extern const errors::Error ErrStopped;

// ReadSecretFile that also takes a FIFO: a named pipe, or a pipe given as
// /dev/fd/N, read up to its end of input (at most limit bytes, else
// ErrTooLarge). Waiting for the writer and its data ends when stop_fd (a
// context's wait handle; -1 for none) polls readable, with ErrStopped.
// Anything but a regular file or a FIFO fails with ErrNotRegular.
errors::Result<secret::Bytes> ReadSecretStream(const std::string& path, size_t limit, int stop_fd);

// Makes sure descriptors 0, 1 and 2 are open, so no descriptor the process
// opens later lands there and is mistaken for a standard stream. A closed one
// gets /dev/null opened the other way round (standard input write-only, the
// outputs read-only): any use of it then fails with "Bad file descriptor"
// instead of reading nothing or writing into nothing. Call first in main.
void ReserveStandardDescriptors();

}  // namespace korvane::sys
