/*
 * Writes files durably into the state directory or at a path, hands the directory's files to its
 * owner and saves the enrolment state. The four write functions and probeWritable differ only in
 * the sys::DurableTarget they build, through inDir for an open directory or byPath for a path;
 * writeDurably then runs it and writeError turns the failed step into a message. AdoptStateDir
 * works on its own, taking the owner from the opened directory and applying it to the names in
 * kStateDirFiles.
 */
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
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"
#include "internal/text/rfc3339.h"

namespace korvane::agent {
namespace {

// Each step of a durable write told in the agent's words; path is the
// target as messages name it.
errors::Error writeError(const sys::DurableTarget& target, const errors::Error& err) {
  const sys::WriteFailure* failed = errors::As<sys::WriteFailure>(err);
  // An error that carries no failed step is returned as it came.
  if (failed == nullptr) return err;
  const std::string& path = target.path;
  switch (failed->step) {
    case sys::WriteFailure::kTemp:
      return errors::Format("agent: creating a temporary file in {}: {}", target.dir, err);
    case sys::WriteFailure::kChmod:
      return errors::Format("agent: setting permissions on {}: {}", path, err);
    case sys::WriteFailure::kWrite:
      return errors::Format("agent: writing {}: {}", path, err);
    case sys::WriteFailure::kSyncFile:
      return errors::Format("agent: syncing {}: {}", path, err);
    case sys::WriteFailure::kClose:
      return errors::Format("agent: closing {}: {}", path, err);
    case sys::WriteFailure::kPlace:
      // kPlace covers both ways of putting the file in position, so the message follows
      // target.place: a rename for kReplace, a link otherwise.
      if (target.place == sys::Place::kReplace) {
        return errors::Format("agent: renaming into place at {}: {}", path, err);
      }
      // sys::ErrExist is formatted in place of err: the text ends in the plain reason, and callers
      // can still test for it with errors::Is.
      if (errors::Is(err, sys::ErrExist)) {
        return errors::Format("agent: {} already exists: {}", path, sys::ErrExist);
      }
      return errors::Format("agent: linking into place at {}: {}", path, err);
    case sys::WriteFailure::kOpenDir:
      return errors::Format("agent: opening {} to sync: {}", target.dir, err);
    case sys::WriteFailure::kSyncDir:
      return errors::Format("agent: syncing {}: {}", target.dir, err);
  }
  // Each case above returns, so only a step the switch does not list gets here.
  return err;
}

errors::Status writeDurably(const sys::DurableTarget& target, std::string_view data) {
  if (auto written = sys::WriteDurably(target, data); !written.ok()) {
    return writeError(target, written.error());
  }
  return errors::Ok();
}

// The target path inside the directory open as dir.
sys::DurableTarget inDir(const openDir& dir, std::string_view name, mode_t mode, sys::Place place) {
  return {
      .dirfd = dir.fd(), .dir = dir.path(), .path = dir.Path(name), .mode = mode, .place = place};
}

// path itself, by path.
sys::DurableTarget byPath(std::string_view path_view, mode_t mode, sys::Place place) {
  std::string path(path_view);
  // Worked out before the return below moves path away.
  std::string dir = sys::DirOf(path);
  return {.dir = std::move(dir), .path = std::move(path), .mode = mode, .place = place};
}

}  // namespace

errors::Status SyncDir(std::string_view dir) {
  // The target exists only for writeError, whose messages for opening and syncing a directory use
  // target.dir; path can therefore stay empty.
  const sys::DurableTarget target{.dir = std::string(dir), .path = ""};
  if (auto synced = sys::SyncDir(target.dir); !synced.ok()) {
    return writeError(target, synced.error());
  }
  return errors::Ok();
}

errors::Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  return writeDurably(byPath(path, mode, sys::Place::kReplace), data);
}

errors::Status WriteFileExclusive(std::string_view path, std::string_view data, mode_t mode) {
  return writeDurably(byPath(path, mode, sys::Place::kNoReplace), data);
}

errors::Status writeFileAtomicIn(const openDir& dir, std::string_view name, std::string_view data,
                                 mode_t mode) {
  return writeDurably(inDir(dir, name, mode, sys::Place::kReplace), data);
}

errors::Status writeFileExclusiveIn(const openDir& dir, std::string_view name,
                                    std::string_view data, mode_t mode) {
  return writeDurably(inDir(dir, name, mode, sys::Place::kNoReplace), data);
}

errors::Status probeWritable(const openDir& dir) {
  // Takes the same route as the real writes, so a problem with the directory is reported in the
  // same words.
  return writeDurably(inDir(dir, ".korvane-probe", 0600, sys::Place::kNone),
                      "korvane write probe\n");
}

errors::Status AdoptStateDir(std::string_view dir_view) {
  const std::string dir(dir_view);
  // openDir::Open is called directly because openStateDir would word the failure as "opening" and
  // not "reading".
  auto opened = openDir::Open(dir);
  if (!opened.ok()) {
    return errors::Format("agent: reading the state directory {}: {}", dir, opened.error());
  }
  struct stat st;
  // The owner comes from the descriptor that fchownat uses below, so both concern the same
  // directory even if the path is pointed elsewhere meanwhile. When dir is a link, this is the
  // owner of the directory it leads to.
  if (::fstat(opened->fd(), &st) != 0) {
    return errors::Format("agent: reading the state directory {}: {}", dir,
                          pathError("stat", dir, errno));
  }
  // Only what enrolment writes: a state directory named carelessly (say
  // /var/lib) keeps the owners of everything else in it.
  for (std::string_view name : kStateDirFiles) {
    const std::string entry = joinPath(dir, name);
    int rc;
    // AT_SYMLINK_NOFOLLOW changes a link itself and leaves its target's owner alone. The name is
    // copied because a string_view need not end in a null byte, and a call interrupted by a signal
    // is repeated.
    while ((rc = ::fchownat(opened->fd(), std::string(name).c_str(), st.st_uid, st.st_gid,
                            AT_SYMLINK_NOFOLLOW)) != 0 &&
           errno == EINTR) {
    }
    // Not every name need exist, so an absent one is skipped. Any other failure ends the loop, and
    // the entries before it keep their new owner.
    if (rc != 0 && errno != ENOENT) {
      return errors::Format("agent: giving {} to uid {}: {}", entry, st.st_uid,
                            pathError("lchown", entry, errno));
    }
  }
  return errors::Ok();
}

errors::Status State::Save(std::string_view dir) {
  // Set before anything can fail, so Path refers to this directory even when the save does not
  // succeed.
  dir_ = std::string(dir);
  jsonio::Value v = jsonio::Value::object();
  // The keys are written in the order they are set here.
  v["serverUrl"] = server_url;
  v["hostId"] = host_id;
  v["enrolledAt"] = text::FormatRFC3339NanoLocal(enrolled_at);
  // Encoding comes before the directory is opened, so a failure here leaves the stored file as it
  // was. Unlike jsonRecord, no newline is added at the end.
  auto encoded = jsonio::Write(v, jsonio::Style::kIndented);
  if (!encoded.ok()) return errors::Format("agent: encoding enrolment state: {}", encoded.error());
  ASSIGN_OR_RETURN(openDir opened, openStateDir(dir_));
  return writeFileAtomicIn(opened, kStateFile, *encoded, 0600);
}

// Depends on dir_, which Save sets; with an empty dir_ the result is "/name".
std::string State::Path(std::string_view name) const { return joinPath(dir_, name); }

}  // namespace korvane::agent
