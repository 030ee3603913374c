// Internal to run and its tests: the sink and the runner over any list.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/run/run.h"

namespace korvane::run {

inline constexpr size_t kOutputLimit = 8 << 20;
inline constexpr std::chrono::seconds kDefaultLimit{120};
inline constexpr std::chrono::seconds kStreamGrace{10};

// Keeps the first limit bytes and takes everything, so a program that
// writes more is never stopped or slowed.
class limitedWriter {
 public:
  explicit limitedWriter(size_t limit) : limit_(limit) {}
  size_t Write(std::string_view data);
  std::string& buffer() { return buf_; }
  bool full() const { return buf_.size() >= limit_; }

 private:
  std::string buf_;
  size_t limit_;
};

// One run as asked for, with the allow-list and grace that CommandWith fixes.
struct Options {
  std::span<const std::string_view> allowed;
  // How long the streams are still read once the child has ended or been
  // killed: a descendant may hold them open.
  std::chrono::nanoseconds grace = kStreamGrace;
  std::chrono::nanoseconds limit{0};  // zero or less: kDefaultLimit
  // Null or holding no list: PATH and LC_ALL only; an empty list: nothing.
  const std::optional<std::vector<std::string>>* env = nullptr;
  std::string_view dir;  // empty: "/"
  Program program;
  std::span<const std::string> args;
  // A program the operator named (CommandNamed): a process group of its
  // own, killed whole whenever the child ends or is ended, and a caller's
  // own end (its shorter deadline, a cancellation) named as such rather than
  // as the limit. stdout_limit: standard output beyond it ends the run (0:
  // kept up to kOutputLimit and the rest dropped).
  bool named = false;
  size_t stdout_limit = 0;
};

Outcome commandWith(const context::Context& ctx, const Options& options);

// A runner over another allow-list and grace period; only tests build one.
class testRunner {
 public:
  testRunner(std::vector<std::string> allowed, std::chrono::nanoseconds grace = kStreamGrace)
      : allowed_(std::move(allowed)), grace_(grace) {
    for (const std::string& p : allowed_) views_.push_back(p);
  }
  Outcome CommandWith(const context::Context& ctx, std::chrono::nanoseconds limit,
                      const std::optional<std::vector<std::string>>& env, std::string_view dir,
                      Program program, const std::vector<std::string>& args) const {
    return commandWith(ctx, {.allowed = views_,
                             .grace = grace_,
                             .limit = limit,
                             .env = &env,
                             .dir = dir,
                             .program = program,
                             .args = args,
                             .named = false,
                             .stdout_limit = 0});
  }

 private:
  std::vector<std::string> allowed_;
  std::vector<std::string_view> views_;
  std::chrono::nanoseconds grace_;
};

}  // namespace korvane::run
