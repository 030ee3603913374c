// Real processes killed at random moments, and real races between two.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "internal/agent/internal.h"
#include "internal/agent/test_util.h"
#include "internal/sys/sys.h"
#include "internal/testing/testing.h"

namespace korvane::agent {
namespace {

using agenttest::Leftovers;
using agenttest::Slurp;
using korvane::testing::Mode;
using korvane::testing::TempDir;
using namespace std::chrono_literals;

constexpr int kRounds = 300;

// What a kill can tear does not depend on the disk, and a memory file system
// keeps the hundreds of rounds within seconds; elsewhere the system's
// temporary directory serves.
constexpr const char* kFastDir = "/dev/shm";

// Two contents of different sizes, so a torn write or a mix shows.
const std::string kSmall(100, 'a');
const std::string kLarge(20000, 'b');

// Aborts on failure so that -1 never reaches a caller: kill(-1, SIGKILL) in killAndReap would
// signal every process this user may signal.
pid_t forkOrDie() {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  return pid;
}

// How long one child takes, from fork to reaped, to write path once: kills
// land anywhere in that span, however slow the machine is today.
std::chrono::microseconds oneWriteSpan(const std::string& path) {
  std::chrono::microseconds longest{0};
  for (int i = 0; i < 3; ++i) {
    ::unlink(path.c_str());
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = forkOrDie();
    // The child leaves through _exit, which skips the atexit handlers and stdio buffers it
    // inherited from the test process.
    if (pid == 0) ::_exit(WriteFileExclusive(path, kLarge, 0600).ok() ? 0 : 1);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start));
  }
  ::unlink(path.c_str());
  // The path is gone again here: the atomic test starts with existed false and counts on an absent
  // target.
  return longest;
}

// A child that has already exited stays a zombie until waitpid, so its pid cannot have been reused
// and the kill is harmless. waitpid is retried when a signal interrupts it.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

TEST(CrashConsistency, WriteFileAtomicKilledAtRandomMoments) {
  TempDir dir(kFastDir);
  const std::string path = dir / "agent.pem";
  std::mt19937 rng(12345);
  // Up to twice one span, so the kill can land in a later write that replaces an existing file as
  // well as in the first one. With a span of 800 us the delay is drawn from 0 to 1600 us.
  std::uniform_int_distribution<int64_t> delay_us(0, 2 * oneWriteSpan(path).count());
  // Carries over between rounds because the path is not unlinked: once one round has seen the
  // file, no later kill may make it disappear.
  bool existed = false;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = forkOrDie();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        // Adding round swaps which content comes first: round 0 writes small, large, small; round
        // 1 starts with large.
        const std::string& content = (i + round) % 2 ? kLarge : kSmall;
        if (!WriteFileAtomic(path, content, 0600).ok()) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    killAndReap(pid);
    const std::optional<std::string> got = Slurp(path);
    if (!got) {
      ASSERT_FALSE(existed) << "round " << round << ": the target vanished";
      continue;
    }
    existed = true;
    ASSERT_TRUE(*got == kSmall || *got == kLarge)
        << "round " << round << ": torn content of " << got->size() << " bytes";
    ASSERT_EQ(Mode(path), 0600u) << "round " << round;
  }
  EXPECT_TRUE(existed) << "no round lasted long enough to write once";
}

TEST(CrashConsistency, WriteFileExclusiveKilledAtRandomMoments) {
  TempDir dir(kFastDir);
  const std::string path = dir / "bootstrap-applied.json";
  std::mt19937 rng(54321);
  std::uniform_int_distribution<int64_t> delay_us(0, oneWriteSpan(path).count());
  int complete = 0;
  for (int round = 0; round < kRounds; ++round) {
    ::unlink(path.c_str());
    const pid_t pid = forkOrDie();
    if (pid == 0) {
      ::_exit(WriteFileExclusive(path, kLarge, 0600).ok() ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    killAndReap(pid);
    const std::optional<std::string> got = Slurp(path);
    // A kill before the name appeared is a legitimate outcome; a file that is present must be
    // complete.
    if (!got) continue;
    ++complete;
    ASSERT_EQ(*got, kLarge) << "round " << round << ": torn content of " << got->size() << " bytes";
    ASSERT_EQ(Mode(path), 0600u) << "round " << round;
  }
  EXPECT_GT(complete, 0) << "no round lasted long enough to write once";
}

TEST(WriteFileExclusive, TwoProcessesRaceExactlyOneWins) {
  TempDir dir(kFastDir);
  const std::string path = dir / "bootstrap-applied.json";
  for (int round = 0; round < 100; ++round) {
    ::unlink(path.c_str());
    // The pipe is the starting gate: nothing is written to it, and read returns 0 once every write
    // end is closed. A child therefore closes its own copy of gate[1] first, or its read would
    // never end.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pids[2];
    for (int who = 0; who < 2; ++who) {
      pids[who] = forkOrDie();
      if (pids[who] == 0) {
        ::close(gate[1]);
        char byte;
        // Both start when the parent closes the gate.
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        auto written = WriteFileExclusive(path, fmt::format("writer {}\n", who), 0600);
        if (written.ok()) ::_exit(0);
        // Exit codes: 0 for the winner, 17 for a loser refused with exactly the expected error, 1
        // for anything else.
        if (errors::Is(written.error(), sys::ErrExist) &&
            written.error().Text() ==
                fmt::format("agent: {} already exists: file already exists", path)) {
          ::_exit(17);
        }
        ::_exit(1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int codes[2];
    for (int who = 0; who < 2; ++who) {
      int status;
      ASSERT_EQ(::waitpid(pids[who], &status, 0), pids[who]);
      ASSERT_TRUE(WIFEXITED(status));
      codes[who] = WEXITSTATUS(status);
    }
    SCOPED_TRACE(fmt::format("round {}: exit codes {} and {}", round, codes[0], codes[1]));
    ASSERT_TRUE((codes[0] == 0 && codes[1] == 17) || (codes[0] == 17 && codes[1] == 0));
    // The file must hold the text of whichever process reported success: codes 17 and 0 give
    // winner 1 and the content "writer 1".
    const int winner = codes[0] == 0 ? 0 : 1;
    ASSERT_EQ(Slurp(path), fmt::format("writer {}\n", winner));
    ASSERT_THAT(Leftovers(dir.path()), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace korvane::agent
