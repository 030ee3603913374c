// Package agent owns what enrolment leaves on a host: durable, atomic file
// writes with their final modes, the one-time exclusive creation, handing
// the state directory to its owner, and the machine-identity hash.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::agent {

// Replaces path's content atomically and durably: afterwards path holds
// exactly data with exactly mode, whatever the umask.
errors::Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

// Creates path with data and mode, atomically and durably, only if it does
// not exist yet. If it does, it is left untouched and the error passes
// errors::Is(err, sys::ErrExist).
errors::Status WriteFileExclusive(std::string_view path, std::string_view data, mode_t mode);

// Flushes a directory so that entries made or moved in it are durable.
errors::Status SyncDir(std::string_view dir);

// Gives each immediate entry of dir (symbolic links themselves, not their
// targets) the owner and group of dir itself.
errors::Status AdoptStateDir(std::string_view dir);

// "sha256:<hex>" of the state directory's salt followed by the trimmed
// /etc/machine-id; the salt is made on first use.
errors::Result<std::string> MachineIDHash(std::string_view state_dir);

}  // namespace korvane::agent
