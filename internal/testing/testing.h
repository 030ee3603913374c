// Test support shared by every test binary: scratch directories, the umask
// and permission bits, and child processes run without a shell with what
// they print captured. Linked only into tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// A fresh directory, removed with everything in it when this goes away.
class TempDir {
 public:
  // Under the system's temporary directory (TMPDIR, else /tmp).
  TempDir();
  // Under base instead, when a directory can be made there.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return Path(name); }
  // Writes name (relative to the directory) with content, mode 0666 less
  // the umask.
  void WriteFile(std::string_view name, std::string_view content) const;
  // Every entry below the directory, relative to it, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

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

// Permission bits of path itself (a link is not followed), or -1 when it
// does not exist.
int Mode(const std::string& path);

// What a child printed, and how it ended.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;          // exit status, or 128 + signal number
  std::string screen = {};  // with Invocation::terminal: what the terminal showed
};

struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::string input;              // written to standard input
  std::vector<std::string> env;   // NAME=value; empty means PATH=/usr/bin:/bin only
  // Standard input is a fresh terminal instead of a pipe: Write types on it,
  // and Finish reads back what it showed (echo, text written to it).
  bool terminal = false;
};

// A child run without a shell and driven step by step: write to its
// standard input, wait for text on its standard error, signal it, then
// collect the outcome. Killed and reaped when this goes away.
class Child {
 public:
  // Starts program (searched on PATH when it holds no slash); input is
  // written at once and standard input stays open. With stdout_file,
  // standard output goes to that file (made 0600) instead of a pipe. Throws
  // when the program cannot be started.
  Child(const std::string& program, const Invocation& invocation,
        const std::string& stdout_file = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Write(const std::string& text);
  // Reads standard error until it holds text; false if the child ended or
  // nothing came for 30 s (a hang guard, not a timing check).
  bool WaitForErr(const std::string& text);
  void Signal(int signo);
  // Waits until the child catches signo (its handler is installed), so a
  // signal sent next is handled rather than fatal; false if the child ended
  // or 30 s passed (a hang guard, not a timing check).
  bool WaitForHandler(int signo);
  // Closes standard input, drains both streams and reaps the child; a child
  // still running after limit is killed (status 128 + SIGKILL).
  Outcome Finish(std::chrono::milliseconds limit = std::chrono::seconds(300));

 private:
  // One poll round over the open descriptors, waiting at most wait_ms;
  // false when nothing happened.
  bool pump(bool want_write, const std::string& pending, size_t& written, int wait_ms);
  // Everything the terminal showed up to now, read from its other end.
  void readScreen();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int terminal_ = -1;  // the child's end of the terminal, kept to mark the end of the screen
  Outcome outcome_;
};

// Runs program to its end with invocation's input, then standard input
// closed; killed after limit.
Outcome RunProgram(const std::string& program, const Invocation& invocation,
                   std::chrono::milliseconds limit = std::chrono::seconds(300));

// The same with argv[0] as the program, PATH=/usr/bin:/bin as the whole
// environment and input on standard input.
Outcome RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// True when name is an executable in /usr/bin or /bin.
bool OnPath(const std::string& name);

}  // namespace korvane::testing
