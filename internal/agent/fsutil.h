// Internal to agent: the system-call helpers its files share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::agent {

// "<op> <path>: <reason>", wrapping the errno's error.
errors::Error pathError(std::string_view op, std::string_view path, int err);

errors::Result<std::string> randomBytes(size_t n);

}  // namespace korvane::agent
