// Runs the built korvane as a person would: arguments, piped standard input,
// and what lands on standard output and standard error, with its status.
#pragma once

#include <string>
#include <vector>

namespace korvane::e2e {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::string input;              // written to standard input, then closed
  std::vector<std::string> env;   // NAME=value; empty means a minimal PATH-only environment
};

// Path of the korvane binary under test.
const char* BinaryPath();

// With stdout_file, standard output goes to that file instead of a pipe.
Outcome RunKorvane(const Invocation& invocation, const std::string& stdout_file = "");

// Runs another program (found on PATH when it holds no slash) the same way.
Outcome RunProgram(const std::string& program, const Invocation& invocation);

// A korvane run driven step by step: answer prompts as they appear, send a
// signal at a chosen moment, then collect the outcome.
class Child {
 public:
  // Starts program (korvane when empty); input is written at once and
  // standard input stays open.
  explicit Child(const Invocation& invocation, const std::string& program = "",
                 const std::string& stdout_file = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Write(const std::string& text);
  // Reads standard error until it holds text; false if the child ended or
  // nothing came for 30 s (a hang guard, not a timing check).
  bool WaitForErr(const std::string& text);
  void Signal(int signo);
  // Waits until the child catches signo (its handler is installed), so a
  // signal sent next is handled rather than fatal; false if the child ended
  // or 30 s passed (a hang guard, not a timing check).
  bool WaitForHandler(int signo);
  // Closes standard input, drains both streams and reaps the child.
  Outcome Finish();

 private:
  // One poll round over the open descriptors; false when nothing happened.
  bool pump(bool want_write, const std::string& pending, size_t& written);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  Outcome outcome_;
};

// A private directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& content) const;
  // Every entry below the directory, relative to it, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

}  // namespace korvane::e2e
