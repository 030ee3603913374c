// Package run owns the one way the host side starts another program: only
// paths on a fixed allow-list, never through a shell, with an explicit
// environment, a time limit, and output captured up to a bound without ever
// stalling the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace korvane::run {

// The absolute path of an executable, compared exactly against the list.
using Program = std::string_view;

// "run: program is not in the allowlist"
extern const errors::Error ErrProgramNotAllowed;

// One finished run.
struct Result {
  std::string Stdout;  // the first 8 MiB of standard output
  std::string Stderr;  // the first 8 MiB of standard error
  int ExitCode = -1;   // -1 when the program did not start or a signal ended it
  std::chrono::nanoseconds Duration{0};
};

// What CommandWith gives back: no result only when the program was refused.
struct Outcome {
  std::optional<Result> result;
  errors::Status status;
};

// Runs program with args under the limit (120 s when zero or less). A null
// env gives the child PATH and LC_ALL only; an empty list gives it nothing.
// An empty dir means "/". Standard input is the null device.
Outcome CommandWith(const context::Context& ctx, std::chrono::nanoseconds limit,
                    const std::optional<std::vector<std::string>>& env, std::string_view dir,
                    Program program, const std::vector<std::string>& args);

// CommandWith for a program the operator named in their own settings (a
// credential helper), which no fixed list can know: an absolute path, the
// same pipes, limits and reaping, and a grace of one second for streams a
// descendant still holds. It runs in a process group of its own, which ends
// with it (on success, at the limit, on cancellation), so nothing it started
// outlives it. Standard output beyond stdout_limit bytes ends the run at
// once with "run: <program> printed more than <stdout_limit> bytes on standard
// output" (the result keeps stdout_limit + 1 bytes). A
// context that ends before the limit is reported as its own error, not as
// the limit.
Outcome CommandNamed(const context::Context& ctx, std::chrono::nanoseconds limit,
                     const std::optional<std::vector<std::string>>& env, Program program,
                     const std::vector<std::string>& args, size_t stdout_limit = 8 << 20);

}  // namespace korvane::run
