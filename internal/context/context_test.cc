#include "internal/context/context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::context {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::chrono_literals;

bool handleReadable(const Context& ctx) {
  pollfd pfd{ctx.WaitHandle(), POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.WaitHandle(), -1);
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(ContextTest, CancelReachesChildrenAndTheHandle) {
  Cancellable parent = WithCancel(Context::Background());
  Cancellable child = WithTimeout(parent.context(), 1h);
  EXPECT_THAT(child.context().Err(), IsOk());
  EXPECT_FALSE(handleReadable(child.context()));

  parent.Cancel();
  ASSERT_THAT(child.context().Err(), Not(IsOk()));
  EXPECT_EQ(child.context().Err().error().Text(), "context canceled");
  EXPECT_TRUE(errors::Is(child.context().Err().error(), ErrCanceled));
  EXPECT_TRUE(handleReadable(parent.context()));
  EXPECT_TRUE(handleReadable(child.context()));
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  Cancellable parent = WithCancel(Context::Background());
  parent.Cancel();
  Cancellable child = WithCancel(parent.context());
  EXPECT_TRUE(child.context().Done());
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  Cancellable ctx = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.context().Wait(5s));
  EXPECT_EQ(ctx.context().Err().error().Text(), "context deadline exceeded");
  EXPECT_TRUE(errors::Is(ctx.context().Err().error(), ErrDeadlineExceeded));
  // A later cancel does not replace the first error.
  ctx.Cancel();
  EXPECT_TRUE(errors::Is(ctx.context().Err().error(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  Cancellable parent = WithTimeout(Context::Background(), 20ms);
  Cancellable child = WithTimeout(parent.context(), 1h);
  ASSERT_TRUE(child.context().Deadline().has_value());
  EXPECT_EQ(*child.context().Deadline(), *parent.context().Deadline());
  // The child's own handle fires at the inherited deadline.
  pollfd pfd{child.context().WaitHandle(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 5000), 1);
  EXPECT_TRUE(errors::Is(child.context().Err().error(), ErrDeadlineExceeded));
}

int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

// The handle is made when first asked for; one made after the context ended
// (by its deadline, unseen by any check, or through its parent) must still
// poll readable, or a late waiter would wait for ever.
TEST(ContextTest, HandleMadeLateIsReadyAtOnce) {
  Cancellable expired = WithTimeout(Context::Background(), 1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(handleReadable(expired.context()));

  Cancellable parent = WithCancel(Context::Background());
  Cancellable child = WithTimeout(parent.context(), 1h);
  parent.Cancel();
  EXPECT_TRUE(handleReadable(child.context()));
}

// A signature bounded by its own deadline but never waited on (a key file)
// must not cost a descriptor and timer calls each time.
TEST(ContextTest, ContextsNeverWaitedOnHoldNoDescriptor) {
  Cancellable batch = WithCancel(Context::Background());
  const int before = openDescriptors();
  {
    std::vector<Cancellable> each;
    for (int i = 0; i < 50; ++i) each.push_back(WithTimeout(batch.context(), 30s));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_GE(each.back().context().WaitHandle(), 0);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ContextTest, DestroyingTheOwnerCancels) {
  std::optional<Context> kept;
  {
    Cancellable owner = WithCancel(Context::Background());
    kept = owner.context();
  }
  EXPECT_TRUE(kept->Done());
}

TEST(SignalContextTest, SignalCancelsAndHandlingIsRestored) {
  struct sigaction before = {};
  sigaction(SIGTERM, nullptr, &before);
  {
    auto installed = SignalContext::Install(Context::Background());
    ASSERT_THAT(installed, IsOk());
    EXPECT_THAT(SignalContext::Install(Context::Background()), Not(IsOk()))
        << "a second installation must be refused";
    const Context& ctx = (*installed)->context();
    EXPECT_FALSE(ctx.Done());
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(ctx.Wait(5s));
    EXPECT_TRUE(errors::Is(ctx.Err().error(), ErrCanceled));
  }
  struct sigaction after = {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
  // Installable again once released.
  EXPECT_THAT(SignalContext::Install(Context::Background()), IsOk());
}

// More signals than the pipe to the watcher holds: the handler never
// blocks, and releasing the context still ends promptly.
TEST(SignalContextTest, ReleasedPromptlyAfterAFloodOfSignals) {
  auto released = std::async(std::launch::async, [] {
    auto installed = SignalContext::Install(Context::Background());
    if (!installed.ok()) return installed.error().Text();
    // Signals land on this thread: the watcher keeps them blocked.
    for (int i = 0; i < 100000; ++i) raise(SIGINT);
    if (!(*installed)->context().Done()) return std::string("not cancelled");
    installed->reset();
    return std::string("released");
  });
  ASSERT_EQ(released.wait_for(30s), std::future_status::ready) << "the release hangs";
  EXPECT_EQ(released.get(), "released");
}

}  // namespace
}  // namespace korvane::context
