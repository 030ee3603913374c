// Helpers for the agent tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvane::agent::agenttest {

// The file's content, or nothing when it cannot be read.
std::optional<std::string> Slurp(const std::string& path);
void Put(const std::string& path, const std::string& content, mode_t mode = 0644);
// Names in dir that start with ".korvane-".
std::vector<std::string> Leftovers(const std::string& dir);

// Everything written to a temporary stream so far.
std::string Drain(std::FILE* f);

}  // namespace korvane::agent::agenttest
