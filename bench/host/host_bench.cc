// WriteFileAtomic against the same steps as bare system calls, and
// CommandWith against bare posix_spawn + waitpid, each pair measured side by
// side in every iteration (alternating which goes first), so the ratio holds
// on a busy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/agent/agent.h"
#include "internal/context/context.h"
#include "internal/run/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures two library operations against hand-written system calls that do comparable work.
// sideBySide runs both in every iteration, swaps their order each time and publishes mean times
// and their ratio as counters. The framework's own time column covers both sides together, so the
// counters are what to read. Any failed step aborts the process through check, so no figure comes
// from a partly failed run.
std::string makeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// open O_EXCL, fchmod, write, fsync, close, rename, open dir, fsync dir.
void floorWrite(const std::string& dir, const std::string& path, const std::string& data) {
  // The temporary file shares the target's directory because rename cannot cross file systems. Its
  // fixed name is free again after each rename, which O_EXCL relies on in the next iteration.
  const std::string temp = dir + "/.floor-temp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0);
  // The umask can strip bits from the mode given to open; fchmod sets it exactly.
  check(::fchmod(fd, 0600) == 0);
  check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  // Data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  check(::fsync(fd) == 0);
  check(::close(fd) == 0);
  check(::rename(temp.c_str(), path.c_str()) == 0);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  check(dfd >= 0);
  // Makes the rename itself durable, since the new name lives in the directory.
  check(::fsync(dfd) == 0);
  ::close(dfd);
}

template <class Ours, class Floor>
void sideBySide(benchmark::State& state, Ours ours, Floor floor) {
  Clock::duration ours_total{}, floor_total{};
  int64_t n = 0;
  for (auto _ : state) {
    for (int first = 0; first < 2; ++first) {
      // For n = 0 ours runs first and then the floor; for n = 1 the floor goes first.
      const bool ours_first = (n + first) % 2 == 0;
      const auto t0 = Clock::now();
      ours_first ? ours() : floor();
      const auto t1 = Clock::now();
      (ours_first ? ours_total : floor_total) += t1 - t0;
    }
    ++n;
  }
  const double o = std::chrono::duration<double, std::micro>(ours_total).count() / double(n);
  const double f = std::chrono::duration<double, std::micro>(floor_total).count() / double(n);
  state.counters["ours_us"] = o;
  state.counters["floor_us"] = f;
  // A ratio of 1.2 means ours took 20% longer than the floor.
  state.counters["ratio"] = o / f;
}

void BM_Ratio_WriteFileAtomic4KiB(benchmark::State& state) {
  const std::string dir = makeDir();
  const std::string data(4096, 'k');
  const std::string ours_path = dir + "/ours", floor_path = dir + "/floor";
  sideBySide(
      state, [&] { check(korvane::agent::WriteFileAtomic(ours_path, data, 0600).ok()); },
      [&] { floorWrite(dir, floor_path, data); });
  std::filesystem::remove_all(dir);
}
// Wall time sets the iteration count, as waiting on the disk hardly shows in CPU time.
BENCHMARK(BM_Ratio_WriteFileAtomic4KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Ratio_CommandWithTrue(benchmark::State& state) {
  const korvane::run::testRunner runner({"/bin/true"});
  const auto ctx = korvane::context::Context::Background();
  sideBySide(
      state,
      [&] {
        auto out =
            runner.CommandWith(ctx, std::chrono::seconds(10), std::nullopt, "", "/bin/true", {});
        check(out.status.ok());
      },
      [] {
        pid_t pid;
        char arg0[] = "/bin/true";
        char* argv[] = {arg0, nullptr};
        char* envp[] = {nullptr};
        // posix_spawn returns an error number rather than -1, so success is exactly 0.
        check(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) == 0);
        int status;
        check(::waitpid(pid, &status, 0) == pid && WIFEXITED(status));
      });
}
BENCHMARK(BM_Ratio_CommandWithTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
