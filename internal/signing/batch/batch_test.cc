#include "internal/signing/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/error.h"

namespace korvane::signing::batch {
namespace {

using namespace std::chrono_literals;

// A signer whose calls behave as the test says, counting how many overlap
// and on which threads they run.
class scriptedSigner final : public Signer {
 public:
  using Behaviour =
      std::function<errors::Result<std::string>(const context::Context&, std::string_view)>;

  scriptedSigner(size_t max_in_flight, Behaviour behaviour)
      : max_in_flight_(max_in_flight), behaviour_(std::move(behaviour)) {}

  signing::Algorithm Algorithm() const override { return kEd25519; }
  std::string Backend() const override { return "test"; }
  errors::Status Close() override { return errors::Ok(); }
  std::string KeyID() const override { return "test"; }
  Key Public() const override { return {}; }
  size_t MaxInFlight() const override { return max_in_flight_; }

  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    {
      std::lock_guard lock(mu_);
      peak_ = std::max(peak_, ++in_flight_);
      threads_.insert(std::this_thread::get_id());
      ++calls_;
    }
    peak_changed_.notify_all();
    auto out = behaviour_(ctx, payload);
    std::lock_guard lock(mu_);
    --in_flight_;
    return out;
  }

  // Blocks until n calls overlap or a generous bound passes, so that a
  // pool able to reach n is seen reaching it.
  void AwaitPeak(size_t n) {
    std::unique_lock lock(mu_);
    peak_changed_.wait_for(lock, 5s, [&] { return peak_ >= n; });
  }

  size_t Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  const size_t max_in_flight_;
  Behaviour behaviour_;
  std::mutex mu_;
  std::condition_variable peak_changed_;
  size_t in_flight_ = 0;
  size_t peak_ = 0;
  size_t calls_ = 0;
  std::set<std::thread::id> threads_;
};

std::string payloadOf(size_t i) { return "payload-" + std::to_string(i); }
std::string signatureOf(std::string_view payload) { return "sig(" + std::string(payload) + ")"; }

// What the batch handed on, in the order it did.
struct delivered {
  std::mutex mu;
  std::vector<std::string> signatures;
  std::vector<std::thread::id> threads;
};

Prepare itemsInto(delivered& out) {
  return [&out](size_t i) -> errors::Result<Item> {
    return Item{payloadOf(i), [&out](std::string_view signature) {
                  std::lock_guard lock(out.mu);
                  out.signatures.emplace_back(signature);
                  out.threads.push_back(std::this_thread::get_id());
                  return errors::Ok();
                }};
  };
}

std::vector<std::string> expectedUpTo(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(signatureOf(payloadOf(i)));
  return out;
}

size_t indexOf(std::string_view payload) {
  return std::stoul(std::string(payload.substr(payload.find('-') + 1)));
}

TEST(Batch, InFlightIsTheLeastOfCallerSignerAndList) {
  struct row {
    size_t signer, requested, count, want;
  };
  const row rows[] = {
      {1, 8, 100, 1}, {64, 8, 100, 8}, {4, 8, 100, 4}, {64, 8, 3, 3},
      {64, 8, 1, 1},  {64, 8, 0, 1},   {0, 8, 100, 1}, {64, 0, 100, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.signer << " " << r.requested << " " << r.count);
    scriptedSigner signer(r.signer, nullptr);
    EXPECT_EQ(InFlight(signer, r.requested, r.count), r.want);
  }
}

// Later items finish first, yet every signature goes out in list order, on
// the calling thread, and no more calls overlap than both sides allow.
TEST(Batch, DeliversInListOrderWithinTheDeclaredCapability) {
  struct row {
    size_t signer, requested, want_peak;
  };
  const row rows[] = {{1, 8, 1}, {64, 1, 1}, {64, 4, 4}, {3, 8, 3}};
  constexpr size_t kItems = 40;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "signer " << r.signer << ", requested " << r.requested);
    scriptedSigner* self = nullptr;
    scriptedSigner signer(r.signer, [&](const context::Context&, std::string_view payload) {
      // Each call waits for the pool to fill, then the earlier the item the
      // longer it takes.
      self->AwaitPeak(r.want_peak);
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (kItems - indexOf(payload))));
      return errors::Result<std::string>(signatureOf(payload));
    });
    self = &signer;
    delivered out;
    auto stop = batch::Run(context::Context::Background(), signer, kItems, itemsInto(out),
                           Options{.in_flight = r.requested, .sign_timeout = 30s});
    EXPECT_FALSE(stop.has_value()) << stop->error.Text();
    EXPECT_EQ(out.signatures, expectedUpTo(kItems));
    EXPECT_EQ(std::set<std::thread::id>(out.threads.begin(), out.threads.end()),
              std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(signer.Peak(), r.want_peak);
    if (r.want_peak == 1) {
      // One at a time means on the caller's own thread: a token session or
      // agent connection never changes threads.
      EXPECT_EQ(signer.Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// The batch stops at the first item in list order that fails, whichever
// step failed and however late that item's failure arrives.
TEST(Batch, StopsAtTheFirstFailureInListOrder) {
  struct row {
    const char* name;
    std::set<size_t> unpreparable, unsignable, undeliverable;
    size_t slow;  // an item whose signing takes longest
    size_t want_index;
    Stage want_stage;
  };
  const row rows[] = {
      {"sign fails late, a later one fast", {}, {3, 7}, {}, 3, 3, Stage::kSign},
      {"prepare fails, a later sign too", {5}, {6}, {}, 0, 5, Stage::kPrepare},
      {"a sign before a prepare failure", {6}, {4}, {}, 4, 4, Stage::kSign},
      {"delivery fails", {}, {9}, {2}, 0, 2, Stage::kDeliver},
      {"the first item", {}, {0}, {}, 0, 0, Stage::kSign},
      {"the last item cannot be made", {19}, {}, {}, 0, 19, Stage::kPrepare},
  };
  constexpr size_t kItems = 20;
  for (const row& r : rows) {
    for (size_t in_flight : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(testing::Message() << r.name << ", in flight " << in_flight);
      scriptedSigner signer(64, [&](const context::Context&, std::string_view payload) {
        const size_t i = indexOf(payload);
        if (i == r.slow) std::this_thread::sleep_for(20ms);
        if (r.unsignable.contains(i)) return errors::Result<std::string>(errors::Error("refused"));
        return errors::Result<std::string>(signatureOf(payload));
      });
      delivered out;
      std::vector<size_t> prepared;
      const Prepare prepare = [&](size_t i) -> errors::Result<Item> {
        prepared.push_back(i);
        if (r.unpreparable.contains(i)) return errors::Error("unmade");
        return Item{payloadOf(i), [&out, &r, i](std::string_view signature) {
                      if (r.undeliverable.contains(i)) return errors::Status(errors::Error("full"));
                      out.signatures.emplace_back(signature);
                      return errors::Ok();
                    }};
      };
      auto stop = batch::Run(context::Context::Background(), signer, kItems, prepare,
                             Options{.in_flight = in_flight});
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->index, r.want_index);
      EXPECT_EQ(stop->stage, r.want_stage);
      EXPECT_EQ(out.signatures, expectedUpTo(r.want_index));
      for (size_t k = 0; k < prepared.size(); ++k) EXPECT_EQ(prepared[k], k) << "made out of order";
      // Nothing is made after an item that could not be.
      if (r.want_stage == Stage::kPrepare) {
        EXPECT_EQ(prepared.back(), r.want_index);
      }
      // Never more made than the window ahead of delivery.
      EXPECT_LE(prepared.size(), r.want_index + 1 + 2 * in_flight);
    }
  }
}

// Cancelling the context ends a batch whose calls wait on the signer: the
// calls in flight return, the items before them are out, and the stop
// carries the cancellation.
TEST(Batch, CancellationEndsTheBatch) {
  for (size_t in_flight : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(testing::Message() << "in flight " << in_flight);
    context::Cancellable parent = context::WithCancel(context::Context::Background());
    scriptedSigner signer(
        64,
        [](const context::Context& ctx, std::string_view payload) -> errors::Result<std::string> {
          // Item 0 signs at once; every later one waits for its context.
          if (indexOf(payload) == 0) return errors::Result<std::string>(signatureOf(payload));
          ctx.Wait(60s);
          RETURN_IF_ERROR(ctx.Err());
          return errors::Result<std::string>(signatureOf(payload));
        });
    delivered out;
    std::thread canceller;
    const Prepare prepare = [&](size_t i) -> errors::Result<Item> {
      return Item{payloadOf(i), [&](std::string_view signature) {
                    out.signatures.emplace_back(signature);
                    canceller = std::thread([&] { parent.Cancel(); });
                    return errors::Ok();
                  }};
    };
    auto stop = batch::Run(parent.context(), signer, 1000, prepare,
                           Options{.in_flight = in_flight, .sign_timeout = 60s});
    canceller.join();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->index, 1u);
    EXPECT_EQ(stop->stage, Stage::kSign);
    EXPECT_TRUE(errors::Is(stop->error, context::ErrCanceled)) << stop->error.Text();
    EXPECT_EQ(out.signatures, expectedUpTo(1));
  }
}

// One at a time, a context already done stops the batch before the signer
// is asked: a key in this process would not look at it.
TEST(Batch, ADoneContextIsSeenBeforeSigningInTurn) {
  context::Cancellable parent = context::WithCancel(context::Context::Background());
  parent.Cancel();
  std::atomic<size_t> calls = 0;
  scriptedSigner signer(1, [&](const context::Context&, std::string_view payload) {
    ++calls;
    return errors::Result<std::string>(signatureOf(payload));
  });
  delivered out;
  auto stop = batch::Run(parent.context(), signer, 5, itemsInto(out), Options{});
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->index, 0u);
  EXPECT_EQ(stop->stage, Stage::kSign);
  EXPECT_TRUE(errors::Is(stop->error, context::ErrCanceled));
  EXPECT_EQ(calls.load(), 0u);
}

// Each call gets its own limit, under the batch's context.
TEST(Batch, EachCallHasItsOwnTimeLimit) {
  for (size_t in_flight : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << "in flight " << in_flight);
    scriptedSigner signer(
        64,
        [](const context::Context& ctx, std::string_view payload) -> errors::Result<std::string> {
          if (indexOf(payload) == 2) {
            ctx.Wait(60s);
            RETURN_IF_ERROR(ctx.Err());
          }
          return errors::Result<std::string>(signatureOf(payload));
        });
    delivered out;
    auto stop = batch::Run(context::Context::Background(), signer, 4, itemsInto(out),
                           Options{.in_flight = in_flight, .sign_timeout = 50ms});
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->index, 2u);
    EXPECT_TRUE(errors::Is(stop->error, context::ErrDeadlineExceeded)) << stop->error.Text();
    EXPECT_EQ(out.signatures, expectedUpTo(2));
  }
}

TEST(Batch, AnEmptyListSignsNothing) {
  scriptedSigner signer(64, nullptr);
  delivered out;
  EXPECT_FALSE(
      batch::Run(context::Context::Background(), signer, 0, itemsInto(out), Options{.in_flight = 8})
          .has_value());
  EXPECT_EQ(signer.Calls(), 0u);
}

}  // namespace
}  // namespace korvane::signing::batch
