/*
 * Gives tests small helpers to create files, read files and streams back, and list specially
 * prefixed names in a directory.
 */
#include "internal/agent/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvane::agent::agenttest {

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Put(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // chmod applies the mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(".korvane-", 0) == 0) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::string Drain(std::FILE* f) {
  // C streams need a flush or a reposition between writing and reading.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace korvane::agent::agenttest
