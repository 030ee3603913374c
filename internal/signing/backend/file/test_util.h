// Scratch directories, files and outside tools for the key-file tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::signing::backend::file::filetest {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names in the directory (not recursive), sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);
// Permission bits of path (lstat), or -1 when it does not exist.
int Mode(const std::string& path);

std::string Hex(std::string_view hex);  // hex digits to bytes

struct ToolResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// True when name is an executable in /usr/bin or /bin.
bool OnPath(const std::string& name);

// Runs argv[0] from /usr/bin:/bin without a shell, with PATH as its whole
// environment, input on standard input; reaped on every path.
ToolResult Run(const std::vector<std::string>& argv, std::string_view input = {});

// The vectors directory of the shared test data.
std::string VectorsDir();

// Sets the umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace korvane::signing::backend::file::filetest
