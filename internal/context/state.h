// The shared state behind a Context; internal to the package.
#pragma once

#include <sys/timerfd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/context/context.h"
#include "internal/sys/sys.h"

namespace korvane::context {

struct Context::State {
  std::optional<Clock::time_point> deadline;  // the earliest along the chain
  mutable std::mutex mu;
  std::optional<errors::Error> err;
  std::vector<std::weak_ptr<State>> children;
  // timerfd: made on the first WaitHandle, armed at the deadline, fired at
  // once on cancel. Most contexts are only ever checked, never waited on, so
  // they never pay for one.
  mutable sys::Fd fd;
  mutable bool fd_made = false;
  bool waitable = true;  // false for the background context, which never ends
  // Kept alive by its children: a child asks it synchronously, so a
  // cancellation that has not yet been pushed down is still seen.
  std::shared_ptr<State> parent;
  // Set from a signal handler, where taking mu is not allowed; the next
  // check turns it into cancellation.
  std::atomic<bool> cancel_requested{false};

  void arm(Clock::time_point at) const {
    if (!fd.valid()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // Zero would disarm the timer; anything in the past fires immediately.
    if (ns <= 0) ns = 1;
    itimerspec spec{};
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    timerfd_settime(fd.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // The wait handle, made on first use; -1 when this context cannot be
  // waited on, or when no handle could be made (the context then ends with
  // the reason, and every later check reports it).
  int handle() {
    std::optional<errors::Error> failed;
    {
      std::lock_guard lock(mu);
      if (!waitable) return -1;
      if (!fd_made) {
        fd_made = true;
        fd = sys::Fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!fd.valid()) {
          failed = errors::Format("context: creating a wait handle: {}", sys::ErrnoError(errno));
        } else if (err) {
          arm(Clock::time_point{});
        } else if (deadline) {
          arm(*deadline);
        }
      }
      if (!failed) return fd.get();
    }
    cancel(*failed);
    return -1;
  }

  // Records err (first one wins) and passes it down to every live child.
  void cancel(const errors::Error& cause) {
    std::vector<std::shared_ptr<State>> live;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      arm(Clock::time_point{});
      for (auto& weak : children) {
        if (auto child = weak.lock()) live.push_back(std::move(child));
      }
      children.clear();
    }
    for (auto& child : live) child->cancel(cause);
  }

  errors::Status check() {
    if (cancel_requested.load()) cancel(ErrCanceled);
    {
      std::lock_guard lock(mu);
      if (err) return *err;
    }
    if (parent) {
      if (auto up = parent->check(); !up.ok()) cancel(up.error());
    }
    {
      std::lock_guard lock(mu);
      if (err) return *err;
      if (!deadline || Clock::now() < *deadline) return errors::Ok();
    }
    cancel(ErrDeadlineExceeded);
    std::lock_guard lock(mu);
    return *err;
  }
};

}  // namespace korvane::context
