// Package context owns cancellation: a chain of contexts with deadlines that
// slow steps observe, a waitable handle that polls readable once a context is
// done, and the SIGINT/SIGTERM context of the commands that wait on something.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "internal/errors/result.h"

namespace korvane::context {

extern const errors::Error ErrCanceled;          // "context canceled"
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Cancellable;

class Context {
 public:
  // The root: never done, no deadline.
  static Context Background();

  // Ok while the context lives; ErrCanceled or ErrDeadlineExceeded once done.
  errors::Status Err() const;
  bool Done() const { return !Err().ok(); }

  std::optional<Clock::time_point> Deadline() const;

  // A file descriptor that polls readable once the context is done (by
  // cancellation or deadline); -1 for a context that can never end. Made on
  // the first call, so a context that is only checked costs no descriptor.
  // Owned by the context: poll it, never read or close it.
  int WaitHandle() const;

  // Blocks until the context is done or the timeout passes; true when done.
  bool Wait(std::chrono::nanoseconds timeout) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend class Cancellable;
  friend class SignalContext;
  friend Cancellable makeChild(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

// Owns a child context and cancels it when cancelled or destroyed, so a
// child never outlives the scope that made it.
class Cancellable {
 public:
  Cancellable(Cancellable&&) noexcept = default;
  Cancellable& operator=(Cancellable&&) noexcept;
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable();

  const Context& context() const { return context_; }
  void Cancel();

 private:
  friend Cancellable makeChild(const Context& parent, std::optional<Clock::time_point> deadline);
  explicit Cancellable(Context context) : context_(std::move(context)) {}
  Context context_;
};

// The one way children are made; the three below are its spellings.
Cancellable makeChild(const Context& parent, std::optional<Clock::time_point> deadline);

Cancellable WithCancel(const Context& parent);
Cancellable WithDeadline(const Context& parent, Clock::time_point deadline);
Cancellable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// While alive, SIGINT and SIGTERM cancel context() instead of ending the
// process; the previous handling is restored on destruction. Handlers use
// SA_RESTART so that a read waiting for input is not interrupted. Only one
// may be installed at a time.
class SignalContext {
 public:
  static errors::Result<std::unique_ptr<SignalContext>> Install(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return cancellable_.context(); }

  struct Impl;

 private:
  SignalContext(Cancellable cancellable, std::unique_ptr<Impl> impl);
  Cancellable cancellable_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::context
