// Internal to agent: the system-call helpers its files share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::agent {

// "<op> <path>: <reason>", wrapping the errno's error.
errors::Error pathError(std::string_view op, std::string_view path, int err);

errors::Result<std::string> randomBytes(size_t n);

// Makes dir and its missing ancestors; each directory made here gets exactly
// mode, whatever the umask. Existing directories are left as they are.
errors::Status makeDirs(const std::string& dir, mode_t mode);

// name inside dir, with one "/" between them.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace korvane::agent
