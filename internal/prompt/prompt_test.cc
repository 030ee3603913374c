#include "internal/prompt/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::prompt {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::chrono_literals;

// Only a guard against hanging: every wait below normally ends long before.
constexpr int kHangGuardMs = 10000;

const context::Context& bg() {
  static const context::Context background = context::Context::Background();
  return background;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }
  Fd read_end;
  Fd write_end;
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    ASSERT_GT(n, 0) << strerror(errno);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until want bytes arrived or end of input; a stall is a failure.
std::string readSome(int fd, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kHangGuardMs) != 1) {
      ADD_FAILURE() << "no output; got so far: " << got;
      break;
    }
    const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string readToEnd(int fd) { return readSome(fd, std::string::npos); }

// Standard input and standard error as pipes: the whole input is written and
// closed first, as a script would pipe it.
struct Piped {
  explicit Piped(std::string_view input) {
    writeAll(in.write_end.get(), input);
    in.write_end.Close();
  }
  // What was written to standard error, once nothing more will be.
  std::string Err() {
    err.write_end.Close();
    return readToEnd(err.read_end.get());
  }
  Pipe in;
  Pipe err;
  Terminal terminal{in.read_end.get(), err.write_end.get()};
};

TEST(LineTest, LinesOfPipedInput) {
  const std::string l4094(kMaxLineBytes, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", "plain\n", {"plain"}},
      {"carriage return and line feed", "crlf\r\n", {"crlf"}},
      {"several carriage returns", "a\r\r\r\n", {"a"}},
      {"carriage return after line feed starts the next line", "a\n\r\nb\n", {"a", "", "b"}},
      {"line ends in carriage return at end of input", "a\r\n\r", {"a", ""}},
      {"no line feed at end of input", "last", {"last"}},
      {"blanks kept", "  two blanks \t\n", {"  two blanks \t"}},
      {"inner carriage return kept", "in\rner\n", {"in\rner"}},
      {"empty lines", "\n\nthird\n", {"", "", "third"}},
      {"empty input", "", {}},
      {"longest line", l4094 + "\nnext\n", {l4094, "next"}},
      {"longest line with carriage returns", l4094 + "\r\r\nnext", {l4094, "next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Piped io(c.input);
    for (const std::string& want : c.lines) {
      auto line = io.terminal.Line(bg());
      ASSERT_THAT(line, IsOk());
      EXPECT_EQ(*line, want);
    }
    // An exhausted input keeps giving empty lines, without error.
    for (int i = 0; i < 2; ++i) {
      auto line = io.terminal.Line(bg());
      ASSERT_THAT(line, IsOk());
      EXPECT_EQ(*line, "");
    }
    EXPECT_EQ(io.Err(), "");
  }
}

constexpr std::string_view kSecretPrompt = "Passphrase: ";
constexpr std::string_view kConfirmPrompt = "Sign? [y/N] ";

enum class Op { kLine, kSecret, kConfirm };

struct Step {
  Op op;
  std::string want;  // the value ("yes"/"no" for Confirm) or "error: " and the error's text
};

std::string run(Terminal& terminal, Op op) {
  switch (op) {
    case Op::kLine: {
      auto r = terminal.Line(bg());
      return r.ok() ? *r : "error: " + r.error().Text();
    }
    case Op::kSecret: {
      auto r = terminal.Secret(bg(), kSecretPrompt);
      return r.ok() ? std::string(r->view()) : "error: " + r.error().Text();
    }
    case Op::kConfirm: {
      auto r = terminal.Confirm(bg(), kConfirmPrompt);
      return r.ok() ? (*r ? "yes" : "no") : "error: " + r.error().Text();
    }
  }
  return "";
}

TEST(PipedPromptTest, ConsecutiveAnswersShareTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Step> steps;
  } cases[] = {
      {"passphrase then confirmation",
       "hunter2\ny\n",
       {{Op::kSecret, "hunter2"}, {Op::kConfirm, "yes"}}},
      {"passphrase and its repetition",
       "one two\none two\n",
       {{Op::kSecret, "one two"}, {Op::kSecret, "one two"}}},
      {"secret across the reader's buffer boundary",
       std::string(4090, 'x') + "\n0123456789abcdef\nY\n",
       {{Op::kLine, std::string(4090, 'x')},
        {Op::kSecret, "0123456789abcdef"},
        {Op::kConfirm, "yes"}}},
      {"passphrase ending in carriage return and line feed",
       "pw\r\n\r\nyes\r\n",
       {{Op::kSecret, "pw"}, {Op::kLine, ""}, {Op::kConfirm, "yes"}}},
      {"blank passphrase is kept", "   \n", {{Op::kSecret, "   "}}},
      {"unterminated passphrase", "pw", {{Op::kSecret, "pw"}, {Op::kConfirm, "no"}}},
      {"exhausted input",
       "",
       {{Op::kConfirm, "no"},
        {Op::kSecret, "error: no passphrase on standard input"},
        {Op::kLine, ""}}},
      {"empty passphrase line does not swallow the next line",
       "\nafter\n",
       {{Op::kSecret, "error: no passphrase on standard input"}, {Op::kLine, "after"}}},
      {"declined, then input ends",
       "no\n",
       {{Op::kConfirm, "no"}, {Op::kSecret, "error: no passphrase on standard input"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Piped io(c.input);
    std::string want_err;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(run(io.terminal, c.steps[i].op), c.steps[i].want);
      // Only Confirm prompts; a secret from a pipe is read without one.
      if (c.steps[i].op == Op::kConfirm) want_err += kConfirmPrompt;
    }
    EXPECT_EQ(io.Err(), want_err);
  }
}

TEST(PipedPromptTest, ConfirmAnswers) {
  struct Case {
    std::string answer;
    bool yes;
  } cases[] = {
      {"y\n", true},
      {"Y\n", true},
      {"yes\n", true},
      {"yEs", true},
      {"  YES  \n", true},
      {"\tYes\r\n", true},
      {"\xC2\xA0y\xE3\x80\x80\n", true},  // no-break space, ideographic space
      {"\xE2\x80\x83yes\xE2\x80\xA8", true},
      {"yep\n", false},
      {"\n", false},
      {"", false},
      {"no\n", false},
      {"n\n", false},
      {"ye\n", false},
      {"y es\n", false},
      {"yes please\n", false},
      {"\xE2\x80\x8By\n", false},  // zero-width space is not white space
      {"\xC3\xBD\n", false},       // y with acute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Piped io(c.answer);
    auto yes = io.terminal.Confirm(bg(), kConfirmPrompt);
    ASSERT_THAT(yes, IsOk());
    EXPECT_EQ(*yes, c.yes);
    EXPECT_EQ(io.Err(), kConfirmPrompt);
  }
}

TEST(PipedPromptTest, ReadErrorsAreWrapped) {
  // Reading a directory fails with an error that is neither end of input nor
  // a terminal's.
  Fd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  const std::string cause = strerror(EISDIR);
  struct Case {
    Op op;
    std::string want;
  } cases[] = {
      {Op::kLine, "error: " + cause},
      {Op::kSecret, "error: reading a passphrase from standard input: " + cause},
      {Op::kConfirm, "error: reading the answer: " + cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Pipe err;
    Terminal terminal(dir.get(), err.write_end.get());
    EXPECT_EQ(run(terminal, c.op), c.want);
  }
}

TEST(StandardStreamsTest, AnswersShareOneReaderOverStandardInput) {
  Pipe in, err;
  writeAll(in.write_end.get(), "pw\ny\nrest\n");
  in.write_end.Close();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(in.read_end.get(), STDIN_FILENO);
    dup2(err.write_end.get(), STDERR_FILENO);
    auto secret = Secret(bg(), kSecretPrompt);
    auto yes = Confirm(bg(), kConfirmPrompt);
    auto line = Line(bg());
    const bool want =
        secret.ok() && secret->view() == "pw" && yes.ok() && *yes && line.ok() && *line == "rest";
    _exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  err.write_end.Close();
  EXPECT_EQ(readToEnd(err.read_end.get()), kConfirmPrompt);
}

// A pseudo-terminal as the input; its master side is the person typing and
// the screen they see. Standard error is a pipe so the prompt can be read.
struct Pty {
  Pty() {
    int master_fd = -1, slave_fd = -1;
    EXPECT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0) << strerror(errno);
    master = Fd(master_fd);
    slave = Fd(slave_fd);
    EXPECT_EQ(tcgetattr(slave.get(), &initial), 0);
    EXPECT_TRUE(initial.c_lflag & ECHO);
    // The editing keys the cases type.
    initial.c_cc[VERASE] = 0177;
    initial.c_cc[VKILL] = 025;  // ^U
    initial.c_cc[VEOF] = 004;   // ^D
    EXPECT_EQ(tcsetattr(slave.get(), TCSANOW, &initial), 0);
  }

  void Type(std::string_view keys) { writeAll(master.get(), keys); }

  // Everything the terminal showed up to now: a marker written to the
  // terminal follows any echo in order, so reading up to it needs no timing.
  std::string Screen() {
    const std::string_view marker = "<end of screen>";
    writeAll(slave.get(), marker);
    std::string screen;
    char buf[256];
    while (screen.find(marker) == std::string::npos) {
      pollfd pfd{master.get(), POLLIN, 0};
      if (poll(&pfd, 1, kHangGuardMs) != 1) {
        ADD_FAILURE() << "marker never shown; screen: " << screen;
        return screen;
      }
      const ssize_t n = read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
    return screen.substr(0, screen.find(marker));
  }

  termios Settings() {
    termios t = {};
    EXPECT_EQ(tcgetattr(slave.get(), &t), 0);
    return t;
  }

  void ExpectSettings(const termios& want) {
    const termios now = Settings();
    EXPECT_TRUE(now.c_lflag & ECHO);
    EXPECT_EQ(now.c_lflag, want.c_lflag);
    EXPECT_EQ(now.c_iflag, want.c_iflag);
    EXPECT_EQ(now.c_oflag, want.c_oflag);
  }

  // The prompt, which Secret writes only once echo is off.
  void ExpectPrompt() {
    EXPECT_EQ(readSome(err.read_end.get(), kSecretPrompt.size()), kSecretPrompt);
  }

  // What followed the prompt on standard error.
  std::string ErrAfterPrompt() {
    err.write_end.Close();
    return readToEnd(err.read_end.get());
  }

  Fd master;
  Fd slave;
  termios initial = {};
  Pipe err;
};

// Secret runs on its own thread while the test types.
class SecretReader {
 public:
  explicit SecretReader(Pty& pty) : pty_(pty), terminal_(pty.slave.get(), pty.err.write_end.get()) {
    result_ = std::async(std::launch::async, [this] {
      thread_ = pthread_self();
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      return run(terminal_, Op::kSecret);
    });
  }

  // The outcome; when it never comes, a failure, and the terminal is closed
  // under the reader to free it.
  std::string Result() {
    if (result_.wait_for(std::chrono::milliseconds(kHangGuardMs)) != std::future_status::ready) {
      ADD_FAILURE() << "Secret never returned";
      pty_.master.Close();
    }
    return result_.get();
  }

  // Waits until the reader sits in read(2), where a signal interrupts it.
  void WaitInRead() {
    while (tid_ == 0) std::this_thread::yield();
    const std::string path = "/proc/self/task/" + std::to_string(tid_) + "/syscall";
    // The reader waits in poll(2) for input or its context, then reads.
    const std::string want_read = std::to_string(SYS_read) + " ";
    const std::string want_poll = std::to_string(SYS_poll) + " ";
    const std::string want_ppoll = std::to_string(SYS_ppoll) + " ";
    for (int i = 0; i < kHangGuardMs; ++i) {
      std::ifstream f(path);
      std::string line;
      std::getline(f, line);
      if (line.starts_with(want_read) || line.starts_with(want_poll) ||
          line.starts_with(want_ppoll)) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "reader never blocked in read";
  }

  pthread_t Thread() const { return thread_; }

 private:
  Pty& pty_;
  Terminal terminal_;
  pthread_t thread_{};
  std::atomic<pid_t> tid_{0};
  std::future<std::string> result_;
};

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

TEST(TerminalSecretTest, TypedWithoutEcho) {
  struct Case {
    const char* name;
    tcflag_t clear_lflag;  // taken from the terminal's settings beforehand
    tcflag_t clear_iflag;
    std::string keys;
    std::string want;
  } cases[] = {
      {"line feed ends it", 0, 0, "hunter2\n", "hunter2"},
      {"carriage return ends it", 0, 0, "hunter2\r", "hunter2"},
      {"carriage return ends it where the terminal kept it", 0, ICRNL, "pw\r", "pw"},
      {"erase key", 0, 0, "abX\177c\n", "abc"},
      {"kill key", 0, 0, "wrong\x15right\n", "right"},
      {"line editing even from a raw terminal", ICANON, 0, "ab\177c\n", "ac"},
      {"backspace byte removes the byte before", 0, 0, "ab\bc\n", "ac"},
      {"backspace at the start", 0, 0, "\b\bok\n", "ok"},
      {"empty line is an empty secret", 0, 0, "\n", ""},
      {"end of input after text keeps the text", 0, 0, "abc\x04\x04", "abc"},
      {"end of input at the start", 0, 0, "\x04", "error: reading a passphrase: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    termios before = pty.initial;
    before.c_lflag &= ~c.clear_lflag;
    before.c_iflag &= ~c.clear_iflag;
    ASSERT_EQ(tcsetattr(pty.slave.get(), TCSANOW, &before), 0);
    struct sigaction dispositions[std::size(kFatalSignals)] = {};
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      sigaction(kFatalSignals[i], nullptr, &dispositions[i]);
    }

    SecretReader reader(pty);
    pty.ExpectPrompt();
    EXPECT_FALSE(pty.Settings().c_lflag & ECHO);
    pty.Type(c.keys);
    EXPECT_EQ(reader.Result(), c.want);

    // The line ending goes to standard error, whether or not the read worked.
    EXPECT_EQ(pty.ErrAfterPrompt(), "\n");
    EXPECT_EQ(pty.Screen(), "");
    pty.ExpectSettings(before);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction now = {};
      sigaction(kFatalSignals[i], nullptr, &now);
      EXPECT_EQ(now.sa_handler, dispositions[i].sa_handler) << strsignal(kFatalSignals[i]);
    }
  }
}

TEST(TerminalSecretTest, PlainLineIsEchoed) {
  // The screen check above would see an echo: a plain line shows it.
  Pty pty;
  pty.Type("visible\n");
  Terminal terminal(pty.slave.get(), pty.err.write_end.get());
  auto line = terminal.Line(bg());
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(*line, "visible");
  EXPECT_NE(pty.Screen().find("visible"), std::string::npos);
}

TEST(TerminalSecretTest, FailsWhenTheTerminalGoesAway) {
  Pty pty;
  SecretReader reader(pty);
  pty.ExpectPrompt();
  pty.Type("partial");
  pty.master.Close();
  const std::string got = reader.Result();
  EXPECT_TRUE(got.starts_with("error: reading a passphrase: ")) << got;
  EXPECT_EQ(got.find("partial"), std::string::npos) << got;
  EXPECT_EQ(pty.ErrAfterPrompt(), "\n");
}

std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

TEST(TerminalSecretTest, SignalWithAHandlerLeavesTheReadGoing) {
  // The command's own handler sees the signal and the read goes on, whether
  // the handler restarts interrupted calls or not.
  for (int flags : {SA_RESTART, 0}) {
    SCOPED_TRACE(flags);
    Pty pty;
    struct sigaction handler = {}, previous = {};
    handler.sa_handler = countInterruption;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = flags;
    ASSERT_EQ(sigaction(SIGINT, &handler, &previous), 0);
    interruptions = 0;

    SecretReader reader(pty);
    pty.ExpectPrompt();
    reader.WaitInRead();
    ASSERT_EQ(pthread_kill(reader.Thread(), SIGINT), 0);
    // Typing only after the handler ran, so the signal found the read waiting.
    for (int i = 0; interruptions == 0 && i < kHangGuardMs; ++i) std::this_thread::sleep_for(1ms);
    pty.Type("still here\n");
    EXPECT_EQ(reader.Result(), "still here");
    EXPECT_EQ(interruptions, 1);

    struct sigaction now = {};
    sigaction(SIGINT, &previous, &now);
    EXPECT_EQ(now.sa_handler, countInterruption);
    pty.ExpectSettings(pty.initial);
  }
}

TEST(TerminalSecretTest, FatalSignalRestoresEchoBeforeEnding) {
  for (int signo : kFatalSignals) {
    SCOPED_TRACE(strsignal(signo));
    Pty pty;
    struct sigaction current = {};
    sigaction(signo, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      Terminal terminal(pty.slave.get(), pty.err.write_end.get());
      auto secret = terminal.Secret(bg(), kSecretPrompt);
      _exit(secret.ok() ? 0 : 1);
    }
    pty.ExpectPrompt();
    EXPECT_FALSE(pty.Settings().c_lflag & ECHO);
    ASSERT_EQ(kill(child, signo), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signo);
    pty.ExpectSettings(pty.initial);
  }
}

// Input that never ends a line, or a line past the bound: refused after
// reading a bounded amount, whichever prompt asks.
TEST(BoundedLineTest, LongerLinesAreRefused) {
  const std::string too_long(kMaxLineBytes + 1, 'x');
  const std::string many(3 * 4096 + 7, 'y');
  struct Case {
    const char* name;
    std::string input;  // empty: /dev/zero, which never ends
    Op op;
    std::string want;
  } cases[] = {
      {"line", too_long + "\n", Op::kLine, "error: line longer than 4094 bytes"},
      {"secret", too_long + "\n", Op::kSecret,
       "error: reading a passphrase from standard input: line longer than 4094 bytes"},
      {"answer", too_long + "\n", Op::kConfirm,
       "error: reading the answer: line longer than 4094 bytes"},
      {"secret without a line end", many, Op::kSecret,
       "error: reading a passphrase from standard input: line longer than 4094 bytes"},
      {"endless zero bytes", "", Op::kSecret,
       "error: reading a passphrase from standard input: line longer than 4094 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.input.empty()) {
      Fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
      Pipe err;
      Terminal terminal(zero.get(), err.write_end.get());
      EXPECT_EQ(run(terminal, c.op), c.want);
      continue;
    }
    Piped io(c.input);
    EXPECT_EQ(run(io.terminal, c.op), c.want);
  }
}

// A prompt waiting on input that never comes ends with its context: the
// opening's deadline, or a cancellation (what SIGINT/SIGTERM do).
TEST(ContextTest, WaitingPromptsEndWithTheirContext) {
  struct Case {
    Op op;
    bool deadline;
    std::string want;
  } cases[] = {
      {Op::kSecret, true,
       "error: reading a passphrase from standard input: context deadline exceeded"},
      {Op::kConfirm, false, "error: reading the answer: context canceled"},
      {Op::kLine, false, "error: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Pipe in, err;  // the writer stays open: no input, no end of it
    Terminal terminal(in.read_end.get(), err.write_end.get());
    context::Cancellable ctx =
        c.deadline ? context::WithTimeout(bg(), 50ms) : context::WithCancel(bg());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&ctx] {
        std::this_thread::sleep_for(50ms);
        ctx.Cancel();
      });
    }
    std::string got;
    switch (c.op) {
      case Op::kLine: {
        auto r = terminal.Line(ctx.context());
        got = r.ok() ? *r : "error: " + r.error().Text();
        break;
      }
      case Op::kSecret: {
        auto r = terminal.Secret(ctx.context(), kSecretPrompt);
        got = r.ok() ? std::string(r->view()) : "error: " + r.error().Text();
        break;
      }
      case Op::kConfirm: {
        auto r = terminal.Confirm(ctx.context(), kConfirmPrompt);
        got = r.ok() ? (*r ? "yes" : "no") : "error: " + r.error().Text();
        break;
      }
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(got, c.want);
  }
}

TEST(TerminalSecretTest, LineLongerThanTheTerminalKeepsIsRefused) {
  Pty pty;
  SecretReader reader(pty);
  pty.ExpectPrompt();
  // The terminal keeps 4095 bytes of this and drops the rest unseen.
  pty.Type(std::string(5000, 'p') + "\n");
  EXPECT_EQ(reader.Result(), "error: reading a passphrase: line longer than 4094 bytes");
  pty.ExpectSettings(pty.initial);
}

TEST(TerminalSecretTest, TypedSecretEndsWithItsContext) {
  Pty pty;
  Terminal terminal(pty.slave.get(), pty.err.write_end.get());
  context::Cancellable ctx = context::WithTimeout(bg(), 50ms);
  auto got = terminal.Secret(ctx.context(), kSecretPrompt);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.error().Text(), "reading a passphrase: context deadline exceeded");
  pty.ExpectSettings(pty.initial);
}

// waitpid with a hang guard: on timeout the child is killed and false
// returned.
bool waitChild(pid_t child, int options, int& status) {
  for (int i = 0; i < kHangGuardMs; ++i) {
    const pid_t got = waitpid(child, &status, options | WNOHANG);
    if (got == child) return true;
    if (got < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(1ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// Ctrl-Z at a secret prompt hands the shell a terminal that echoes; once
// continued, echo is off again before anything more is typed.
TEST(TerminalSecretTest, StopRestoresEchoAndContinueTakesItAway) {
  Pty pty;
  struct sigaction current = {};
  sigaction(SIGTSTP, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own whose parent is in another group of the session:
    // never orphaned, so a stop signal stops it wherever the test runs.
    setpgid(0, 0);
    Terminal terminal(pty.slave.get(), pty.err.write_end.get());
    auto secret = terminal.Secret(bg(), kSecretPrompt);
    _exit(secret.ok() && secret->view() == "after the stop" ? 0 : 1);
  }
  pty.ExpectPrompt();
  EXPECT_FALSE(pty.Settings().c_lflag & ECHO);
  ASSERT_EQ(kill(child, SIGTSTP), 0);
  int status = 0;
  ASSERT_TRUE(waitChild(child, WUNTRACED, status)) << "the child never stopped";
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  pty.ExpectSettings(pty.initial);

  ASSERT_EQ(kill(child, SIGCONT), 0);
  bool quiet = false;
  for (int i = 0; !quiet && i < kHangGuardMs; ++i) {
    quiet = !(pty.Settings().c_lflag & ECHO);
    if (!quiet) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(quiet) << "echo stayed on after SIGCONT";
  pty.Type("after the stop\n");
  ASSERT_TRUE(waitChild(child, 0, status)) << "the child never ended";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pty.ExpectSettings(pty.initial);
  EXPECT_EQ(pty.Screen(), "");
}

}  // namespace
}  // namespace korvane::prompt
