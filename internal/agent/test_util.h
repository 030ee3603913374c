// Helpers for the agent tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvane::agent::agenttest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  // Under base instead, when it is a writable directory.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The file's content, or nothing when it cannot be read.
std::optional<std::string> Slurp(const std::string& path);
void Put(const std::string& path, const std::string& content, mode_t mode = 0644);
// Permission bits of path itself (not following a link).
mode_t ModeOf(const std::string& path);
// Names in dir that start with ".korvane-".
std::vector<std::string> Leftovers(const std::string& dir);

// Everything written to a temporary stream so far.
std::string Drain(std::FILE* f);

}  // namespace korvane::agent::agenttest
