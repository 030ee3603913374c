/*
 * Starts real programs, mostly /bin/sh with short scripts, and compares exit code, captured
 * streams, error text and duration with what is expected. The AllowList and Named cases call the
 * public CommandWith and CommandNamed, while the RunnerTest cases go through a testRunner that
 * admits the shell and a few other paths. Where a run must be cut short, the script sleeps for 30
 * s and the test asks at most for less than 10 s, so a slow machine still passes but a runner that
 * waits for the script does not.
 */
#include "internal/run/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/run/internal.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::run {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kSh = "/bin/sh";

using korvane::testing::TempDir;

// With -c the shell takes body as its script; further arguments become $0, $1 and so on, which the
// descriptor test relies on.
std::vector<std::string> script(std::string body) { return {"-c", std::move(body)}; }

// Every case must leave no child behind, reaped or not.
class RunnerTest : public ::testing::Test {
 protected:
  // waitpid gives 0 while a child still runs and a pid for one that ended unreaped; only -1 with
  // ECHILD means there is none. Clearing errno first keeps an older value from satisfying the
  // check.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child of the test process was left";
  }

  Outcome sh(std::string body, std::chrono::nanoseconds limit = 30s) {
    return runner_.CommandWith(context::Context::Background(), limit, std::nullopt, "", kSh,
                               script(std::move(body)));
  }

  // The nonexistent path is listed so that it passes the list and fails at the start itself. The
  // 500 ms is the grace for streams still held after the program ended.
  testRunner runner_{{"/bin/sh", "/usr/bin/env", "/bin/pwd", "/nonexistent/program"}, 500ms};
};

TEST(AllowList, RefusesAnythingNotWrittenExactly) {
  struct Case {
    std::string program;
  };
  // The first entry is a real program that is not listed. The others are near misses of
  // /usr/bin/cloud-init, which a PATH search, path clean-up or trimming would wrongly let through.
  const Case cases[] = {{"/bin/sh"},
                        {"cloud-init"},
                        {"/usr/bin/../bin/cloud-init"},
                        {"/usr//bin/cloud-init"},
                        {"/usr/bin/cloud-init "},
                        {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Outcome out = CommandWith(context::Context::Background(), 1s, std::nullopt, "", c.program, {});
    EXPECT_FALSE(out.result.has_value());
    ASSERT_THAT(out.status, Not(IsOk()));
    EXPECT_TRUE(errors::Is(out.status.error(), ErrProgramNotAllowed));
    EXPECT_EQ(out.status.error().Text(),
              fmt::format("run: program is not in the allowlist: \"{}\"", c.program));
  }
}

TEST(AllowList, ListedProgramIsStarted) {
  // With the program installed the call would really run it, and the start error expected below
  // would not come.
  if (::access("/usr/bin/cloud-init", F_OK) == 0) GTEST_SKIP() << "cloud-init is installed here";
  // Absent on this machine, so the start fails, but it was let through.
  Outcome out =
      CommandWith(context::Context::Background(), 1s, std::nullopt, "", "/usr/bin/cloud-init", {});
  // A present result tells a failed start from a refusal, which gives none.
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->ExitCode, -1);
  ASSERT_THAT(out.status, Not(IsOk()));
  EXPECT_FALSE(errors::Is(out.status.error(), ErrProgramNotAllowed));
  EXPECT_EQ(out.status.error().Text(), "run: /usr/bin/cloud-init: No such file or directory");
}

// A program the operator named runs only by an absolute path, with the
// environment given and the same limit.
TEST(Named, AbsolutePathOnly) {
  for (const char* program : {"sh", "bin/sh", ""}) {
    SCOPED_TRACE(program);
    Outcome out = CommandNamed(context::Context::Background(), 1s, std::nullopt, program, {});
    EXPECT_FALSE(out.result.has_value());
    ASSERT_THAT(out.status, Not(IsOk()));
    EXPECT_TRUE(errors::Is(out.status.error(), ErrProgramNotAllowed));
  }
  // The greeting can only be printed if the given list reached the child; echo is built into the
  // shell, so no PATH is needed.
  Outcome ran =
      CommandNamed(context::Context::Background(), 5s, std::vector<std::string>{"GREETING=hi"},
                   "/bin/sh", {"-c", "echo \"$GREETING\""});
  ASSERT_THAT(ran.status, IsOk());
  EXPECT_EQ(ran.result->Stdout, "hi\n");
  Outcome slow = CommandNamed(context::Context::Background(), 200ms, std::nullopt, "/bin/sh",
                              {"-c", "exec sleep 5"});
  ASSERT_THAT(slow.status, Not(IsOk()));
  // rfind from position 0 can match only at the very start, so this is a prefix test that leaves
  // the cause after the colon open.
  EXPECT_EQ(slow.status.error().Text().rfind("run: /bin/sh timed out after 200ms: ", 0), 0u)
      << slow.status.error().Text();
}

// A named program's output beyond its bound ends it at once, even while a
// child of its own holds the stream; the caller's own end is named as such.
TEST(Named, BoundsAndEnds) {
  const auto start = std::chrono::steady_clock::now();
  // cat writes zeros without end, and the background sleep inherits standard output. A reader that
  // waited for end of file after cat was gone would last the full 30 s.
  Outcome flood = CommandNamed(context::Context::Background(), 30s, std::nullopt, "/bin/sh",
                               {"-c", "sleep 30 & exec cat /dev/zero"}, 1000);
  ASSERT_THAT(flood.status, Not(IsOk()));
  EXPECT_EQ(flood.status.error().Text(),
            "run: /bin/sh printed more than 1000 bytes on standard output");
  ASSERT_TRUE(flood.result.has_value());
  // One byte past the bound of 1000, since exactly 1000 bytes would still be allowed.
  EXPECT_EQ(flood.result->Stdout.size(), 1001u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The caller's 200 ms run out long before the 30 s limit, so the error must lack the "timed out
  // after" wording that CommandWith uses even for a caller's deadline.
  context::Cancellable caller = context::WithTimeout(context::Context::Background(), 200ms);
  Outcome hang =
      CommandNamed(caller.context(), 30s, std::nullopt, "/bin/sh", {"-c", "exec sleep 30"});
  ASSERT_THAT(hang.status, Not(IsOk()));
  EXPECT_EQ(hang.status.error().Text(), "run: /bin/sh: context deadline exceeded");
}

TEST(LimitedWriter, KeepsTheFirstBytesAndTakesEverything) {
  // With a bound of 5, "ab" leaves room for 3, so "cde" is kept from "cdef" and the rest is
  // dropped. Each Write still reports the full length, so its caller sees no short write.
  limitedWriter w(5);
  const std::string_view writes[] = {"ab", "cdef", "", "ghijk"};
  for (std::string_view data : writes) EXPECT_EQ(w.Write(data), data.size());
  EXPECT_EQ(w.buffer(), "abcde");
}

TEST_F(RunnerTest, ExitStatusAndStreams) {
  struct Case {
    std::string body;
    int exit_code;
    std::string out, err, error;
  };
  // The shell that signals itself has no exit status, hence -1. In the last case cat ends at once
  // because the null device reads as end of file; with an open input it would wait.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n", ""},
      {"echo out; exit 2", 2, "out\n", "", "run: /bin/sh: exit status 2"},
      {"kill -TERM $$", -1, "", "", "run: /bin/sh: signal: Terminated"},
      {"cat; echo stdin closed", 0, "stdin closed\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome out = sh(c.body);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->ExitCode, c.exit_code);
    EXPECT_EQ(out.result->Stdout, c.out);
    EXPECT_EQ(out.result->Stderr, c.err);
    // An ok status is mapped to the empty string, so one column covers both success and failure.
    EXPECT_EQ(out.status.ok() ? "" : out.status.error().Text(), c.error);
    EXPECT_GT(out.result->Duration, 0ns);
  }
}

TEST_F(RunnerTest, StartFailureHasAResult) {
  Outcome out = runner_.CommandWith(context::Context::Background(), 1s, std::nullopt, "",
                                    "/nonexistent/program", {});
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->ExitCode, -1);
  ASSERT_THAT(out.status, Not(IsOk()));
  EXPECT_EQ(out.status.error().Text(), "run: /nonexistent/program: No such file or directory");
}

// Each stream gets 10485760 bytes (10 MiB), 2 MiB more than is kept.
TEST_F(RunnerTest, OutputBeyondTheLimitIsDroppedWithoutStallingTheChild) {
  // Both streams at once: a sink that stopped reading one would deadlock.
  Outcome out =
      sh("head -c 10485760 /dev/zero & head -c 10485760 /dev/zero >&2; wait; echo done >&2");
  ASSERT_THAT(out.status, IsOk());
  // The final "done" comes after 10 MiB on standard error, so it is dropped too; the ok status is
  // what shows that the shell got to its end.
  EXPECT_EQ(out.result->Stdout, std::string(kOutputLimit, '\0'));
  EXPECT_EQ(out.result->Stderr, std::string(kOutputLimit, '\0'));
}

TEST_F(RunnerTest, TimeLimitKillsTheProgram) {
  // exec puts sleep in the shell's own process, so the kill hits it directly and no grandchild
  // keeps the streams open. The echo before it shows that output from before the kill is kept.
  Outcome out = sh("echo partial; exec sleep 30", 200ms);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_EQ(out.result->Stdout, "partial\n");
  ASSERT_THAT(out.status, Not(IsOk()));
  EXPECT_EQ(out.status.error().Text(),
            "run: /bin/sh timed out after 200ms: context deadline exceeded");
  EXPECT_TRUE(errors::Is(out.status.error(), context::ErrDeadlineExceeded));
  EXPECT_LT(out.result->Duration, 10s);
}

TEST_F(RunnerTest, ZeroLimitMeansTwoMinutes) {
  // The parent's 300 ms spare the test the real two minutes; the default shows only in the
  // message, as 2m0s.
  context::Cancellable parent = context::WithTimeout(context::Context::Background(), 300ms);
  Outcome out =
      runner_.CommandWith(parent.context(), 0s, std::nullopt, "", kSh, script("exec sleep 30"));
  ASSERT_THAT(out.status, Not(IsOk()));
  // The caller's deadline came first; the message names the runner's own limit.
  EXPECT_EQ(out.status.error().Text(),
            "run: /bin/sh timed out after 2m0s: context deadline exceeded");
}

TEST_F(RunnerTest, EndedContextStartsNothing) {
  TempDir dir;
  context::Cancellable parent = context::WithCancel(context::Context::Background());
  parent.Cancel();
  // The script's sole effect is to create this file, so its absence afterwards proves that the
  // shell never ran.
  const std::string marker = dir.path() + "/started";
  Outcome out =
      runner_.CommandWith(parent.context(), 10s, std::nullopt, "", kSh, script("touch " + marker));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->ExitCode, -1);
  ASSERT_THAT(out.status, Not(IsOk()));
  EXPECT_EQ(out.status.error().Text(), "run: /bin/sh timed out after 10s: context canceled");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(RunnerTest, GrandchildHoldingTheStreamsIsWaitedForOnlyTheGrace) {
  struct Case {
    std::string name, body;
    std::chrono::nanoseconds limit;
    std::string error;
  };
  // The background sleep inherits both streams and holds them open after the shell is gone.
  // Printing $! hands its pid to the test. The first case expects no error: a stream still held
  // after a normal exit is not a failure.
  const Case cases[] = {
      {"program exits", "sleep 30 & echo $!", 30s, ""},
      {"program killed", "sleep 30 & echo $!; exec sleep 30", 200ms,
       "run: /bin/sh timed out after 200ms: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = sh(c.body, c.limit);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.status.ok() ? "" : out.status.error().Text(), c.error);
    // The grace is 500 ms; without it this would last the grandchild's 30 s.
    EXPECT_LT(out.result->Duration, 10s);
    // The grandchild is no child of this process, so TearDown would not notice it and the test has
    // to kill it. The pid must be positive, because kill with 0 would signal the test's own
    // process group.
    const pid_t grandchild = std::atoi(out.result->Stdout.c_str());
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(RunnerTest, Environment) {
  ::setenv("KORVANE_RUN_TEST_LEAK", "1", 1);
  // The variable set above must show up in no case, which the exact comparison of the output
  // ensures. env is started directly because a shell may add variables of its own.
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"none given", std::nullopt, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C.UTF-8\n"},
      {"empty list", std::vector<std::string>{}, ""},
      {"given", std::vector<std::string>{"A=1", "B=two words"}, "A=1\nB=two words\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out =
        runner_.CommandWith(context::Context::Background(), 10s, c.env, "", "/usr/bin/env", {});
    ASSERT_THAT(out.status, IsOk());
    EXPECT_EQ(out.result->Stdout, c.want);
  }
  ::unsetenv("KORVANE_RUN_TEST_LEAK");
}

TEST_F(RunnerTest, WorkingDirectory) {
  struct Case {
    std::string dir, want;
  };
  // The default environment has no PWD, so pwd must find out the directory the child really runs
  // in.
  const Case cases[] = {{"", "/\n"}, {"/tmp", "/tmp\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Outcome out = runner_.CommandWith(context::Context::Background(), 10s, std::nullopt, c.dir,
                                      "/bin/pwd", {});
    ASSERT_THAT(out.status, IsOk());
    EXPECT_EQ(out.result->Stdout, c.want);
  }
}

TEST_F(RunnerTest, NoDescriptorOfTheParentReachesTheChild) {
  // One descriptor as a careless library would open it, without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Prints what standard input points to, then each number from the arguments that is open in the
  // shell. The closing true keeps the exit status 0 when the last number tested is not open.
  std::vector<std::string> args = script(
      "readlink /proc/self/fd/0; for f in \"$@\"; do [ -e /proc/$$/fd/$f ] && echo $f; done; "
      "true");
  // Fills $0; without it the first descriptor number would land there and be missing from "$@".
  args.push_back("sh");
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // Skips the child's own three streams, and also "." and "..", which atoi turns into 0.
    if (fd > 2) args.push_back(e->d_name);
  }
  ::closedir(dir);
  Outcome out =
      runner_.CommandWith(context::Context::Background(), 10s, std::nullopt, "", kSh, args);
  ::close(leaky);
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result->Stdout, "/dev/null\n");
}

TEST_F(RunnerTest, SignalToTheParentCancels) {
  // The handler must be in place before the thread sends SIGTERM, whose default action would end
  // the test process.
  auto installed = context::SignalContext::Install(context::Context::Background());
  ASSERT_THAT(installed, IsOk());
  std::unique_ptr<context::SignalContext> signals = std::move(installed).value();
  std::thread sender([] {
    // The delay lets the shell start first, so that the signal meets a running program.
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), SIGTERM);
  });
  Outcome out =
      runner_.CommandWith(signals->context(), 60s, std::nullopt, "", kSh, script("exec sleep 30"));
  // Joined ahead of the ASSERT lines, which return on failure: destroying a thread that is still
  // joinable terminates the process.
  sender.join();
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->ExitCode, -1);
  ASSERT_THAT(out.status, Not(IsOk()));
  EXPECT_EQ(out.status.error().Text(), "run: /bin/sh timed out after 1m0s: context canceled");
  EXPECT_LT(out.result->Duration, 10s);
}

}  // namespace
}  // namespace korvane::run
