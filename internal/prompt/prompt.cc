#include "internal/prompt/prompt.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::prompt {

const errors::Error ErrEOF("EOF");
const errors::Error ErrLineTooLong(fmt::format("line longer than {} bytes", kMaxLineBytes));

namespace {

constexpr size_t kReaderSize = 4096;

// Waits until fd has input (or its end, or an error that read will report)
// or ctx is done, whichever comes first.
errors::Status waitReadable(int fd, const context::Context& ctx) {
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.WaitHandle(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, -1);
    if (ready < 0 && errno != EINTR) return sys::ErrnoError(errno);
    // A signal handled meanwhile (SIGINT/SIGTERM under a signal context)
    // shows here, even when input or its end came in the same moment.
    RETURN_IF_ERROR(ctx.Err());
    if (ready > 0 && fds[0].revents != 0) return errors::Ok();
  }
}

// Prompts are best effort: failing to show one must not fail the read of the
// answer, which may come from a script.
void writeAll(int fd, std::string_view s) { (void)sys::WriteAll(fd, s); }

// "y" or "yes" in any case.
bool isYes(std::string_view answer) {
  if (answer.size() != 1 && answer.size() != 3) return false;
  return text::EqualsIgnoreCase(answer, std::string_view("yes").substr(0, answer.size()));
}

// Signals whose default action would end the process with echo still off.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handlers put back and take again; set only while echo is off.
std::atomic<int> echo_off_fd{-1};
termios echo_saved;
termios echo_quiet;
static_assert(std::atomic<int>::is_always_lock_free);

void restoreEchoAndReraise(int signo) {
  const int saved_errno = errno;
  const int fd = echo_off_fd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &echo_saved);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  // Pending until this handler returns, then the default action runs.
  raise(signo);
  errno = saved_errno;
}

// Ctrl-Z at a secret prompt: the shell gets its terminal back as it was, the
// process stops, and once continued echo goes off again before the read
// resumes.
void restoreEchoAndStop(int signo) {
  const int saved_errno = errno;
  const int fd = echo_off_fd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &echo_saved);
  struct sigaction dfl = {}, mine = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, &mine);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signo);
  // Blocked while its handler runs; the stop happens inside raise.
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signo);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  sigaction(signo, &mine, nullptr);
  if (echo_off_fd.load() >= 0) tcsetattr(fd, TCSANOW, &echo_quiet);
  errno = saved_errno;
}

int setTermios(int fd, const termios& t) {
  int rc;
  do {
    rc = tcsetattr(fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Switches echo off on a terminal for its lifetime. A signal that would kill
// the process meanwhile restores the terminal first; signals with handlers of
// their own are left to them.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() { Restore(); }

  errors::Status Begin() {
    if (tcgetattr(fd_, &saved_) != 0) return sys::ErrnoError(errno);
    echo_saved = saved_;
    echo_off_fd = fd_;
    installHandlers();
    active_ = true;

    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The terminal's own line editing (erase, kill) stays in force.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    echo_quiet = quiet;
    if (setTermios(fd_, quiet) != 0) {
      const int err = errno;
      Restore();
      return sys::ErrnoError(err);
    }
    return errors::Ok();
  }

  void Restore() {
    if (!active_) return;
    active_ = false;
    // The terminal before the handlers: a signal in between still finds
    // the handler that restores it.
    setTermios(fd_, saved_);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      if (installed_[i]) sigaction(kFatalSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
    if (stop_installed_) sigaction(SIGTSTP, &previous_stop_, nullptr);
    stop_installed_ = false;
    echo_off_fd = -1;
  }

 private:
  void installHandlers() {
    struct sigaction action = {};
    action.sa_handler = restoreEchoAndReraise;
    sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals) sigaddset(&action.sa_mask, signo);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction current = {};
      if (sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      if (sigaction(kFatalSignals[i], &action, &previous_[i]) == 0) installed_[i] = true;
    }
    struct sigaction current = {};
    if (sigaction(SIGTSTP, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    action.sa_handler = restoreEchoAndStop;
    sigaddset(&action.sa_mask, SIGTSTP);
    if (sigaction(SIGTSTP, &action, &previous_stop_) == 0) stop_installed_ = true;
  }

  int fd_;
  termios saved_ = {};
  bool active_ = false;
  struct sigaction previous_[std::size(kFatalSignals)] = {};
  bool installed_[std::size(kFatalSignals)] = {};
  struct sigaction previous_stop_ = {};
  bool stop_installed_ = false;
};

// One line typed without echo, read byte by byte straight from the terminal
// so nothing after the line is taken from it.
errors::Status readTerminalLine(const context::Context& ctx, int fd, secret::Bytes& out) {
  char c = 0;
  errors::Status status = errors::Ok();
  // A longer line is read to its end, so no part of it is left for the
  // shell to take as a command, and then refused.
  bool too_long = false;
  for (;;) {
    if (out.size() > kMaxLineBytes) {
      too_long = true;
      out.clear();
    }
    if (status = waitReadable(fd, ctx); !status.ok()) break;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = sys::ErrnoError(errno);
      break;
    }
    if (n == 0) {
      if (out.empty() && !too_long) status = ErrEOF;
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b') {
      out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  explicit_bzero(&c, sizeof c);
  if (status.ok() && too_long) status = ErrLineTooLong;
  if (!status.ok()) out.clear();
  return status;
}

}  // namespace

struct Terminal::Reader {
  Reader() : buf(new char[kReaderSize]) {}
  ~Reader() { explicit_bzero(buf.get(), kReaderSize); }
  std::unique_ptr<char[]> buf;
  size_t start = 0;
  size_t end = 0;
};

Terminal::Terminal(int in_fd, int err_fd) : in_fd_(in_fd), err_fd_(err_fd) {}

Terminal::~Terminal() = default;

errors::Status Terminal::readLine(const context::Context& ctx, secret::Bytes& out,
                                  bool wipe_consumed) {
  if (!reader_) reader_ = std::make_unique<Reader>();
  Reader& r = *reader_;
  for (;;) {
    if (r.start < r.end) {
      char* begin = r.buf.get() + r.start;
      const size_t available = r.end - r.start;
      const void* newline = memchr(begin, '\n', available);
      const size_t n = newline != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(newline) - begin) + 1
                           : available;
      out.append(std::string_view(begin, n));
      if (wipe_consumed) explicit_bzero(begin, n);
      r.start += n;
      if (newline != nullptr) break;
      // Generous: carriage returns before the line feed are not counted, and
      // the exact bound is checked once they are gone.
      if (out.size() > kMaxLineBytes + kReaderSize) return ErrLineTooLong;
    }
    r.start = r.end = 0;
    RETURN_IF_ERROR(waitReadable(in_fd_, ctx));
    const ssize_t got = read(in_fd_, r.buf.get(), kReaderSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno);
    }
    if (got == 0) break;  // end of input ends the line
    r.end = static_cast<size_t>(got);
  }
  while (!out.empty() && (out.view().back() == '\n' || out.view().back() == '\r')) out.pop_back();
  if (out.size() > kMaxLineBytes) return ErrLineTooLong;
  return errors::Ok();
}

errors::Result<std::string> Terminal::Line(const context::Context& ctx) {
  secret::Bytes line;
  RETURN_IF_ERROR(readLine(ctx, line, false));
  return std::string(line.view());
}

errors::Result<secret::Bytes> Terminal::secretFromTerminal(const context::Context& ctx,
                                                           std::string_view prompt) {
  secret::Bytes typed;
  errors::Status status = errors::Ok();
  {
    EchoOff echo_off(in_fd_);
    status = echo_off.Begin();
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    writeAll(err_fd_, prompt);
    if (status.ok()) status = readTerminalLine(ctx, in_fd_, typed);
  }
  writeAll(err_fd_, "\n");
  if (!status.ok()) return errors::Format("reading a passphrase: {}", status.error());
  return typed;
}

errors::Result<secret::Bytes> Terminal::Secret(const context::Context& ctx,
                                               std::string_view prompt) {
  if (isatty(in_fd_) == 1) return secretFromTerminal(ctx, prompt);
  secret::Bytes line;
  if (errors::Status status = readLine(ctx, line, true); !status.ok()) {
    return errors::Format("reading a passphrase from standard input: {}", status.error());
  }
  if (line.empty()) return errors::Error("no passphrase on standard input");
  return line;
}

errors::Result<bool> Terminal::Confirm(const context::Context& ctx, std::string_view prompt) {
  writeAll(err_fd_, prompt);
  errors::Result<std::string> line = Line(ctx);
  if (!line.ok()) return errors::Format("reading the answer: {}", line.error());
  return isYes(text::TrimSpace(*line));
}

namespace {

// Kept for the whole process so read-ahead survives between prompts.
Terminal& standardTerminal() {
  static Terminal* const terminal = new Terminal(STDIN_FILENO, STDERR_FILENO);
  return *terminal;
}

}  // namespace

errors::Result<std::string> Line(const context::Context& ctx) {
  return standardTerminal().Line(ctx);
}

errors::Result<secret::Bytes> Secret(const context::Context& ctx, std::string_view prompt) {
  return standardTerminal().Secret(ctx, prompt);
}

errors::Result<bool> Confirm(const context::Context& ctx, std::string_view prompt) {
  return standardTerminal().Confirm(ctx, prompt);
}

}  // namespace korvane::prompt
