#include "internal/signing/batch/batch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::signing::batch {
namespace {

errors::Result<std::string> signWithin(const context::Context& ctx, Signer& signer,
                                       std::string_view payload, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return signer.Sign(ctx, payload);
  context::Cancellable limited = context::WithTimeout(ctx, limit);
  return signer.Sign(limited.context(), payload);
}

std::optional<Stop> runInTurn(const context::Context& ctx, Signer& signer, size_t count,
                              const Prepare& prepare, const Options& options) {
  for (size_t i = 0; i < count; ++i) {
    auto item = prepare(i);
    if (!item.ok()) return Stop{i, Stage::kPrepare, item.error()};
    // A key in this process signs without waiting, so a signal is looked at
    // here too.
    if (auto done = ctx.Err(); !done.ok()) return Stop{i, Stage::kSign, done.error()};
    auto signature = signWithin(ctx, signer, item->payload, options.sign_timeout);
    if (!signature.ok()) return Stop{i, Stage::kSign, signature.error()};
    if (auto out = item->deliver(*signature); !out.ok()) {
      return Stop{i, Stage::kDeliver, out.error()};
    }
  }
  return std::nullopt;
}

// One item between its making and its delivery.
struct slot {
  Item item;
  bool done = false;
  errors::Result<std::string> signature = std::string();
};

// Worker threads that sign queued slots. Destroying the pool cancels the
// calls still in flight and waits for them to return.
class workerPool {
 public:
  workerPool(const context::Context& ctx, Signer& signer, size_t workers,
             std::chrono::nanoseconds sign_timeout)
      : batch_(context::WithCancel(ctx)), signer_(signer), sign_timeout_(sign_timeout) {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~workerPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    batch_.Cancel();
    wake_workers_.notify_all();
    for (auto& w : workers_) w.join();
  }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void Submit(std::shared_ptr<slot> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(s));
    }
    wake_workers_.notify_one();
  }

  // Blocks until s is signed or has failed.
  void Await(const slot& s) {
    std::unique_lock lock(mu_);
    wake_waiter_.wait(lock, [&] { return s.done; });
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<slot> s;
      {
        std::unique_lock lock(mu_);
        wake_workers_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        s = std::move(queue_.front());
        queue_.pop_front();
      }
      auto signature = signWithin(batch_.context(), signer_, s->item.payload, sign_timeout_);
      {
        std::lock_guard lock(mu_);
        s->signature = std::move(signature);
        s->done = true;
      }
      wake_waiter_.notify_all();
    }
  }

  context::Cancellable batch_;
  Signer& signer_;
  const std::chrono::nanoseconds sign_timeout_;
  std::mutex mu_;
  std::condition_variable wake_workers_;
  std::condition_variable wake_waiter_;
  std::deque<std::shared_ptr<slot>> queue_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

std::optional<Stop> runTogether(const context::Context& ctx, Signer& signer, size_t count,
                                const Prepare& prepare, const Options& options, size_t workers) {
  workerPool pool(ctx, signer, workers, options.sign_timeout);
  // Items made ahead of delivery: enough to keep every worker busy while the
  // oldest is awaited, few enough that a long list is not held at once.
  const size_t ahead = 2 * workers;
  std::deque<std::shared_ptr<slot>> pending;
  std::optional<Stop> unprepared;  // the first item that could not be made
  size_t made = 0;
  for (size_t delivered = 0; delivered < count; ++delivered) {
    while (!unprepared && made < count && made < delivered + ahead) {
      auto item = prepare(made);
      if (!item.ok()) {
        unprepared = Stop{made, Stage::kPrepare, item.error()};
        break;
      }
      auto s = std::make_shared<slot>();
      s->item = std::move(*item);
      pool.Submit(s);
      pending.push_back(std::move(s));
      ++made;
    }
    // Whatever was made before an item that could not be goes out first.
    if (pending.empty()) return unprepared;
    std::shared_ptr<slot> s = std::move(pending.front());
    pending.pop_front();
    pool.Await(*s);
    if (!s->signature.ok()) return Stop{delivered, Stage::kSign, s->signature.error()};
    if (auto out = s->item.deliver(*s->signature); !out.ok()) {
      return Stop{delivered, Stage::kDeliver, out.error()};
    }
  }
  return std::nullopt;
}

}  // namespace

size_t InFlight(const Signer& signer, size_t requested, size_t count) {
  return std::max<size_t>(1, std::min({requested, signer.MaxInFlight(), count}));
}

std::optional<Stop> Run(const context::Context& ctx, Signer& signer, size_t count,
                        const Prepare& prepare, const Options& options) {
  const size_t in_flight = InFlight(signer, options.in_flight, count);
  if (in_flight == 1) return runInTurn(ctx, signer, count, prepare, options);
  return runTogether(ctx, signer, count, prepare, options, in_flight);
}

}  // namespace korvane::signing::batch
