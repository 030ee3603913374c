/*
 * Implements contexts as thin handles on a shared State, which makeChild links to its parent. The
 * link up is strong, so a child can always ask its parent; the link down is weak, so a cancel
 * reaches live children without keeping them alive. Cancellable cancels its child when destroyed
 * or assigned over.
 */
#include "internal/context/context.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/context/state.h"

namespace korvane::context {

const errors::Error ErrCanceled("context canceled");
const errors::Error ErrDeadlineExceeded("context deadline exceeded");

Context Context::Background() {
  // Never deleted, so it stays valid for code that runs during static destruction.
  static const auto* background = new std::shared_ptr<State>([] {
    auto state = std::make_shared<State>();
    state->waitable = false;
    return state;
  }());
  return Context(*background);
}

errors::Status Context::Err() const { return state_->check(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

int Context::WaitHandle() const { return state_->handle(); }

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (Done()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    // Round up so that a wake-up never comes just before the timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd pfd{WaitHandle(), POLLIN, 0};
    // The result is ignored because the loop checks everything again, be it after a wake-up, a
    // signal or a capped wait. Without a handle, poll just sleeps.
    poll(&pfd, pfd.fd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
  }
}

Cancellable makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<Context::State>();
  state->deadline = deadline;
  state->parent = parent.state_;
  // The earlier deadline wins: a child given one hour under a parent with 20 ms left gets the
  // parent's.
  if (auto parent_deadline = parent.state_->deadline;
      parent_deadline && (!deadline || *parent_deadline < *deadline)) {
    state->deadline = parent_deadline;
  }
  std::optional<errors::Error> inherited;
  {
    // State::cancel sets the error and takes the children under this same lock, so a concurrent
    // cancel is either seen here or finds the new child in the list.
    std::lock_guard lock(parent.state_->mu);
    if (parent.state_->err) {
      inherited = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      std::erase_if(kids, [](const auto& weak) { return weak.expired(); });
      kids.push_back(state);
    }
  }
  if (inherited) state->cancel(*inherited);
  return Cancellable(Context(std::move(state)));
}

Cancellable WithDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

Cancellable WithCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

Cancellable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

Cancellable& Cancellable::operator=(Cancellable&& other) noexcept {
  if (this != &other) {
    Cancel();
    context_ = std::move(other.context_);
  }
  return *this;
}

Cancellable::~Cancellable() { Cancel(); }

void Cancellable::Cancel() {
  // A moved-from Cancellable has no state, so destroying it cancels nothing.
  if (context_.state_) context_.state_->cancel(ErrCanceled);
}

}  // namespace korvane::context
