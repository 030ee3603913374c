// Internal to agent and its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/jsonio/jsonio.h"

namespace korvane::agent {

inline constexpr std::string_view kSaltFile = "machine-id-salt";

// Copies source to destination with mode 0644, unless destination already
// holds different content, which is never replaced.
errors::Status installLocalFile(std::string_view source, std::string_view destination);

// The record as two-space-indented JSON in declared order, plus a newline.
errors::Result<std::string> jsonRecord(const jsonio::Value& record);

errors::Result<std::string> loadOrCreateSalt(std::string_view path);

}  // namespace korvane::agent
