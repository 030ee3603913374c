#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/context/context.h"
#include "internal/context/state.h"
#include "internal/sys/sys.h"

namespace korvane::context {
namespace {

// Write end of the installed context's pipe; the handler only writes to it.
std::atomic<int> signal_pipe{-1};
// The installed context's state: the handler marks it so that the very next
// check sees the cancellation, before the watcher gets to run.
std::atomic<Context::State*> signal_state{nullptr};
// The handler may only touch atomics that never take a lock.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<Context::State*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int signo) {
  const int saved = errno;
  if (Context::State* state = signal_state.load()) state->cancel_requested.store(true);
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

// Puts the thread's signal mask back on every way out of a scope.
class maskRestorer {
 public:
  explicit maskRestorer(const sigset_t& previous) : previous_(previous) {}
  maskRestorer(const maskRestorer&) = delete;
  maskRestorer& operator=(const maskRestorer&) = delete;
  ~maskRestorer() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

struct SignalContext::Impl {
  sys::Fd read_fd;
  sys::Fd write_fd;
  struct sigaction previous[2] = {};
  bool handlers_installed = false;
  std::thread watcher;
};

SignalContext::SignalContext(Cancellable cancellable, std::unique_ptr<Impl> impl)
    : cancellable_(std::move(cancellable)), impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<SignalContext>> SignalContext::Install(const Context& parent) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return errors::Format("installing signal handling: {}", sys::ErrnoError(errno));
  }
  impl->read_fd = sys::Fd(fds[0]);
  impl->write_fd = sys::Fd(fds[1]);
  // The handler must never block, even if nobody drains the pipe.
  fcntl(impl->write_fd.get(), F_SETFL, O_NONBLOCK);

  int expected = -1;
  if (!signal_pipe.compare_exchange_strong(expected, impl->write_fd.get())) {
    return errors::Error("installing signal handling: already installed");
  }

  std::unique_ptr<SignalContext> self(new SignalContext(WithCancel(parent), std::move(impl)));
  Impl& state = *self->impl_;
  // The watcher turns a signal into cancellation outside the handler, where
  // taking the context's lock is allowed. A zero byte asks it to stop.
  signal_state.store(self->cancellable_.context().state_.get());
  // The watcher never takes the signals itself: they land on the command's
  // thread, so a read waiting there sees the cancellation before it returns.
  {
    sigset_t block, previous_mask;
    sigemptyset(&block);
    for (int signo : kSignals) sigaddset(&block, signo);
    pthread_sigmask(SIG_BLOCK, &block, &previous_mask);
    const maskRestorer restore(previous_mask);
    try {
      // A zero byte, or the write end closing (end of input), asks the
      // watcher to stop.
      state.watcher = std::thread([&state, ctx = &self->cancellable_] {
        char byte = 0;
        for (;;) {
          const ssize_t n = read(state.read_fd.get(), &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0 || byte == 0) return;
          ctx->Cancel();
        }
      });
    } catch (const std::system_error& e) {
      signal_state.store(nullptr);
      signal_pipe.store(-1);
      return errors::Format("installing signal handling: starting the watcher: {}", e.what());
    }
  }

  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &state.previous[i]);
  }
  state.handlers_installed = true;
  return self;
}

SignalContext::~SignalContext() {
  if (impl_->handlers_installed) {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &impl_->previous[i], nullptr);
    }
  }
  signal_pipe.store(-1);
  signal_state.store(nullptr);
  // Both a zero byte and the close: a pipe full of signal bytes refuses the
  // byte (the write end never blocks), and the watcher drains what is left
  // before it sees the end; a close that failed and left the descriptor
  // open still has the byte stop the watcher.
  const char stop = 0;
  [[maybe_unused]] const ssize_t n = write(impl_->write_fd.get(), &stop, 1);
  impl_->write_fd = sys::Fd();
  if (impl_->watcher.joinable()) impl_->watcher.join();
  impl_->read_fd = sys::Fd();
}

}  // namespace korvane::context
