/*
 * Puts a sealed envelope on disk so that it lasts through a power loss or the call fails, without
 * replacing a key already there. writeAtomic encodes the envelope, makes the missing directories,
 * hands the text to sys::WriteDurably and then syncs the parents of the directories it made.
 * Failures of the write and of those syncs go through writeError, which picks the message by the
 * step that failed.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/signing/backend/file/internal.h"
#include "internal/sys/sys.h"

namespace korvane::signing::backend::file {
namespace {

// Each step of the durable write told in the key file's words.
errors::Error writeError(const std::string& path, const std::string& dir,
                         const errors::Error& err) {
  const sys::WriteFailure* failed = errors::As<sys::WriteFailure>(err);
  // An error that carries no WriteFailure names no step, so it passes through unchanged.
  if (failed == nullptr) return err;
  switch (failed->step) {
    case sys::WriteFailure::kTemp:
      return errors::Format("file: creating a temporary file in {}: {}", dir, err);
    case sys::WriteFailure::kChmod:
      return errors::Format("file: setting permissions: {}", failed->reason);
    case sys::WriteFailure::kWrite:
      return errors::Format("file: writing key: {}", failed->reason);
    case sys::WriteFailure::kSyncFile:
      return errors::Format("file: syncing key: {}", failed->reason);
    case sys::WriteFailure::kClose:
      return errors::Format("file: closing key: {}", failed->reason);
    case sys::WriteFailure::kPlace:
      // A name already taken gets the long refusal; other placement failures keep their own text.
      if (errors::Is(err, sys::ErrExist)) return alreadyExists(path);
      return err;
    case sys::WriteFailure::kOpenDir:
    case sys::WriteFailure::kSyncDir:
      return errors::Format("file: syncing {}: {}", dir, failed->reason);
  }
  return err;
}

}  // namespace

errors::Error alreadyExists(std::string_view path) {
  return errors::Error(fmt::format(
      "file: {} already exists; refusing to replace a signing key. Move it aside if you mean to "
      "generate a new one — every host trusting the old key would need its trusted-signers "
      "edited by hand",
      path));
}

errors::Status writeAtomic(std::string_view path_view, const envelope& env) {
  const std::string path(path_view);
  // Encoding comes first, so an envelope that cannot be encoded leaves no directory or file
  // behind.
  ASSIGN_OR_RETURN(std::string text, encodeEnvelope(env));
  const std::string dir = sys::DirOf(path);
  auto made = sys::MakeDirs(dir, 0700, sys::DirMode::kUmask);
  if (!made.ok()) return errors::Format("file: creating {}: {}", dir, made.error());
  const sys::DurableTarget target{.dir = dir,
                                  .path = path,
                                  .mode = 0600,
                                  .place = sys::Place::kNoReplace,
                                  .temp_prefix = ".korvane-key-"};
  if (auto written = sys::WriteDurably(target, text); !written.ok()) {
    // Placed but not synced: the key is not there to stay, so it goes.
    const sys::WriteFailure* failed = errors::As<sys::WriteFailure>(written.error());
    // Limited to the steps after placement: when kPlace fails because the path exists, the file
    // there is an older key, and unlinking it would destroy that key.
    if (failed != nullptr && (failed->step == sys::WriteFailure::kOpenDir ||
                              failed->step == sys::WriteFailure::kSyncDir)) {
      ::unlink(path.c_str());
    }
    return writeError(path, dir, written.error());
  }
  // The operator is told to distribute this key's line next: its name has to
  // survive a power loss too, and so do the directories made for it.
  for (const std::string& d : *made) {
    // A directory's name is stored in its parent, so the parent is synced: for a new /a/b it is
    // /a.
    if (auto synced = sys::SyncDir(sys::DirOf(d)); !synced.ok()) {
      ::unlink(path.c_str());
      return writeError(path, sys::DirOf(d), synced.error());
    }
  }
  return errors::Ok();
}

}  // namespace korvane::signing::backend::file
