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

Outcome RunKorvane(const Invocation& invocation);

}  // namespace korvane::e2e
