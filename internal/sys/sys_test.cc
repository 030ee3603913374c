/*
 * Drives the descriptor, read, write, directory and durable-write calls against real files, pipes
 * and forked processes, and compares error texts as well as sentinels. Tables of cases carry much
 * of the work: a setup step prepares a fresh scratch directory, the call runs under a known umask
 * or stop handle, and the disk is then inspected with modeOf and contentOf. Some steps touch
 * process-wide state (the umask, the SIGPIPE disposition, descriptors 0 to 2), so their order
 * matters, and the last of these is changed in a child process alone.
 */
#include "internal/sys/sys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::sys {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using korvane::testing::TempDir;

// Returns void because gtest's ASSERT macros need that. A failed assertion leaves this helper but
// not the calling test, which runs on with the failure recorded. The descriptor closes when fd
// goes out of scope.
void writeFile(const std::string& path, const std::string& content) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_THAT(fd, IsOk());
  ASSERT_THAT(WriteAll(fd->get(), content), IsOk());
}

// The permission bits of path itself, or -1 when there is nothing there.
int modeOf(const std::string& path) {
  struct stat st;
  // lstat, not stat: a dangling link counts as present here and reports the link's own mode, which
  // the tests of links rely on.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Any failure becomes nullopt, whether the name is absent, is no regular file or holds more than 1
// MiB. Two calls can thus be compared directly, and "no content" stays distinct from an empty
// file.
std::optional<std::string> contentOf(const std::string& path) {
  auto content = ReadFile(path, 1 << 20);
  if (!content.ok()) return std::nullopt;
  return *content;
}

TEST(ErrnoErrorTest, TextDetailAndSentinels) {
  const errors::Error exist = ErrnoError(EEXIST);
  EXPECT_EQ(exist.Text(), std::strerror(EEXIST));
  EXPECT_TRUE(errors::Is(exist, ErrExist));
  EXPECT_FALSE(errors::Is(exist, ErrNotExist));
  ASSERT_NE(errors::As<Errno>(exist), nullptr);
  // Errno keeps the raw number, so a caller can still tell apart errors that have no sentinel of
  // their own.
  EXPECT_EQ(errors::As<Errno>(exist)->value, EEXIST);
  // Recognisable through wrapping, as callers add their prefixes.
  EXPECT_TRUE(errors::Is(errors::Wrap("agent: writing x", ErrnoError(ENOENT)), ErrNotExist));
  EXPECT_FALSE(errors::Is(ErrnoError(EACCES), ErrExist));
}

// Every way a path can fail to be a small regular file, each answered at
// once: a FIFO without a writer must not block the read.
TEST(ReadFileTest, BoundsAndKinds) {
  TempDir dir;
  writeFile(dir.Path("small"), "hello");
  writeFile(dir.Path("exact"), std::string(64, 'x'));
  // 64 and 65 bytes sit on either side of the limit of 64 used below: the first must come back
  // whole, and one byte more must be refused.
  writeFile(dir.Path("over"), std::string(65, 'x'));
  writeFile(dir.Path("empty"), "");
  // Nobody opens this FIFO for writing, so a read that blocked would show up as a hanging test,
  // not as a failed expectation.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string want;               // content, when it succeeds
    const errors::Error* sentinel;  // the error it must be, or null
    std::string text;               // the error's text, when it fails
  };
  const Case cases[] = {
      {dir.Path("small"), "hello", nullptr, ""},
      {dir.Path("exact"), std::string(64, 'x'), nullptr, ""},
      {dir.Path("empty"), "", nullptr, ""},
      {dir.Path("over"), "", &ErrTooLarge, "file too large (more than 64 bytes)"},
      {dir.Path("fifo"), "", &ErrNotRegular, "not a regular file"},
      {"/dev/zero", "", &ErrNotRegular, "not a regular file"},
      {dir.Path("dir"), "", nullptr, std::strerror(EISDIR)},
      {dir.Path("absent"), "", &ErrNotExist, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, 64);
    auto secret = ReadSecretFile(c.path, 64);
    // The expected text decides between success and failure, not want: the empty file succeeds
    // with want "" and would otherwise look like a failing case.
    if (c.text.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
      ASSERT_THAT(secret, IsOk());
      EXPECT_EQ(secret->view(), c.want);
      continue;
    }
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.text);
    // The directory case has no sentinel: EISDIR is reported with the system's text alone, so the
    // text comparison above has to do.
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.sentinel));
    }
    ASSERT_THAT(secret, Not(IsOk()));
    EXPECT_EQ(secret.error().Text(), c.text);
  }
}

// Regular files as ReadSecretFile reads them, and pipes up to their end of
// input; waiting on a pipe ends when the stop handle polls readable.
TEST(ReadSecretStreamTest, FilesPipesAndStop) {
  TempDir dir;
  writeFile(dir.Path("small"), "hello");
  writeFile(dir.Path("over"), std::string(65, 'x'));
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0700), 0);

  // A pipe holding content; its write end stays open when held is set.
  struct pipeEnds {
    Fd read, write;
  };
  // The content is written before anyone reads, so it must fit in the pipe's buffer or WriteAll
  // would block here for good. The 65 bytes used at most are far below that.
  const auto filled = [](const std::string& content, bool held) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    pipeEnds p{Fd(ends[0]), Fd(ends[1])};
    EXPECT_THAT(WriteAll(p.write.get(), content), IsOk());
    // Closing the write end is what gives the reader an end of input after the content. With held
    // set, a reader gets the bytes and then waits for more.
    if (!held) (void)p.write.Close();
    return p;
  };
  // Reading a pipe empties it, so each of these serves one case. They are declared outside the
  // loop because the paths built from them name descriptors that must still be open when the case
  // runs.
  pipeEnds pin = filled("1234\n", false);
  pipeEnds exact = filled(std::string(64, 'p'), false);
  pipeEnds big = filled(std::string(65, 'p'), false);
  pipeEnds open_writer = filled("12", true);
  const auto fdPath = [](const pipeEnds& p) { return "/dev/fd/" + std::to_string(p.read.get()); };

  struct Case {
    std::string path;
    bool stopped;                   // the stop handle is readable from the start
    std::string want;               // content, when it succeeds
    const errors::Error* sentinel;  // the error it must be, or null
    std::string text;               // the error's text, when it fails
  };
  // The second case shows that a stop handle already readable wins even for a regular file, where
  // there is nothing to wait for. The two pipe cases with stopped set would hang without it.
  const Case cases[] = {
      {dir.Path("small"), false, "hello", nullptr, ""},
      {dir.Path("small"), true, "", &ErrStopped, "stopped while waiting for input"},
      {dir.Path("over"), false, "", &ErrTooLarge, "file too large (more than 64 bytes)"},
      {fdPath(pin), false, "1234\n", nullptr, ""},
      {fdPath(exact), false, std::string(64, 'p'), nullptr, ""},
      {fdPath(big), false, "", &ErrTooLarge, "file too large (more than 64 bytes)"},
      // No writer yet, or one that never ends its input: only the stop ends
      // the wait.
      {dir.Path("fifo"), true, "", &ErrStopped, "stopped while waiting for input"},
      {fdPath(open_writer), true, "", &ErrStopped, "stopped while waiting for input"},
      {"/dev/zero", false, "", &ErrNotRegular, "not a regular file"},
      {dir.Path("dir"), false, "", nullptr, std::strerror(EISDIR)},
      {dir.Path("absent"), false, "", &ErrNotExist, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.stopped ? " stopped" : ""));
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const Fd stop_read(stop[0]);
    // Held open until the iteration ends unless the case wants a stop: losing the last write end
    // makes the read end report a hang-up, which counts as readable.
    Fd stop_write(stop[1]);
    if (c.stopped) (void)stop_write.Close();  // the read end now polls readable
    auto got = ReadSecretStream(c.path, 64, stop_read.get());
    if (c.text.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->view(), c.want);
      continue;
    }
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.text);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.sentinel));
    }
  }
}

// A writer that comes after the reader is waited for, without a stop
// handle at all.
TEST(ReadSecretStreamTest, WaitsForTheWriterOfANamedPipe) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // Opening for writing succeeds only once the reader is there.
    for (int i = 0; i < 6000; ++i) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO while no reader has
      // it open, so the loop can retry. 6000 tries 10 ms apart give the reader about a minute.
      auto fd = Open(fifo, O_WRONLY | O_NONBLOCK);
      if (fd.ok()) {
        // Returning destroys fd and closes the only write end. That is the end of input
        // ReadSecretStream waits for after the six bytes.
        EXPECT_THAT(WriteAll(fd->get(), "s3cret"), IsOk());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto got = ReadSecretStream(fifo, 64, -1);
  // Joined before the first ASSERT, since an early return that destroyed a joinable thread would
  // terminate the whole process.
  writer.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->view(), "s3cret");
}

TEST(WriteAllTest, LargerThanThePipeWithAReaderBehind) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  // 1 MiB is more than a pipe holds by default (64 KiB on Linux), so WriteAll cannot finish unless
  // the drain thread keeps emptying the pipe.
  const std::string data(1 << 20, 'k');
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  // EXPECT, not ASSERT, while the drain thread runs: a return from here would destroy it unjoined.
  EXPECT_THAT(WriteAll(writer.get(), data), IsOk());
  // Must come before the join: the drain loop ends when read returns 0, and that happens once the
  // write end is closed. After the join, got can be read without a race.
  EXPECT_THAT(writer.Close(), IsOk());
  drain.join();
  EXPECT_EQ(got, data);
  // A reader gone is the writer's error, not a signal's death.
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Fd orphan(fds[1]);
  auto broken = WriteAll(orphan.get(), "x");
  ASSERT_THAT(broken, Not(IsOk()));
  EXPECT_EQ(broken.error().Text(), std::strerror(EPIPE));
}

TEST(DirOfTest, Lexical) {
  // Repeated slashes inside the directory part are kept, but a path with nothing except slashes
  // before its last component gives "/". A trailing slash leaves an empty last component, so
  // "a/b/" is in "a/b".
  const std::pair<std::string, std::string> cases[] = {
      {"k", "."}, {"/k", "/"}, {"a/k", "a"}, {"a//b/k", "a//b"}, {"a/b/", "a/b"}, {"//k", "/"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DirOf(path), want);
  }
}

TEST(CreateTempTest, ExclusivePrivateAndUnique) {
  TempDir dir;
  ::umask(0);
  // With a umask of 0 the mode read back is the one CreateTemp asked for. Under a umask of 077
  // even a request for 0666 would end up as 0600 and pass.
  auto a = CreateTemp(dir.Path(""), ".korvane-");
  auto b = CreateTemp(dir.Path(""), ".korvane-");
  ::umask(022);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(a->path, b->path);
  const std::string name = a->path.substr(a->path.rfind('/') + 1);
  ASSERT_GT(name.size(), std::string(".korvane-").size());
  // ".korvane-" is 9 characters long, so the search for a non-digit starts right behind it. The
  // size check above ensures that at least one digit is there.
  EXPECT_EQ(name.find_first_not_of("0123456789", 9), std::string::npos) << name;
  struct stat st;
  ASSERT_EQ(::fstat(a->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto missing = CreateTemp(dir.Path("absent"), ".korvane-");
  ASSERT_THAT(missing, Not(IsOk()));
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

TEST(MakeDirsTest, MadeKeptAndRefused) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string dir;  // under the scratch directory
    mode_t mode;
    DirMode policy;
    std::vector<std::string> made;  // with the mode each gets
    mode_t made_mode;
    std::string error;  // "{}" is the scratch directory; empty: made
  };
  const auto nothing = [](const TempDir&) {};
  const auto file = [](const TempDir& d) { writeFile(d.Path("f"), "x"); };
  const Case cases[] = {
      {"existing directories keep their mode",
       [](const TempDir& d) { ASSERT_EQ(::mkdir(d.Path("a").c_str(), 0755), 0); },
       "a",
       0700,
       DirMode::kExact,
       {},
       0,
       ""},
      {"exact mode whatever the umask",
       nothing,
       "a/b/c",
       0750,
       DirMode::kExact,
       {"a", "a/b", "a/b/c"},
       0750,
       ""},
      {"umask policy takes the umask off",
       nothing,
       "a/b",
       0777,
       DirMode::kUmask,
       {"a", "a/b"},
       0777 & ~027,
       ""},
      {"a trailing slash", nothing, "a/", 0700, DirMode::kExact, {"a"}, 0700, ""},
      {"only the missing part is made",
       [](const TempDir& d) { ASSERT_EQ(::mkdir(d.Path("a").c_str(), 0755), 0); },
       "a/b",
       0700,
       DirMode::kExact,
       {"a/b"},
       0700,
       ""},
      {"the directory is a file",
       file,
       "f",
       0700,
       DirMode::kExact,
       {},
       0,
       "mkdir {}/f: Not a directory"},
      {"a file in the way",
       file,
       "f/sub/d",
       0700,
       DirMode::kUmask,
       {},
       0,
       "mkdir {}/f: Not a directory"},
      {"a dangling link in the way",
       [](const TempDir& d) { ASSERT_EQ(::symlink("nowhere", d.Path("l").c_str()), 0); },
       "l/d",
       0700,
       DirMode::kExact,
       {},
       0,
       "mkdir {}/l: File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    // Set after the setup has run: under 027 the setup's mkdir with 0755 would give 0750, and the
    // check that an existing directory keeps 0755 would fail. For the umask policy it turns 0777
    // into 0750.
    korvane::testing::ScopedUmask mask(027);
    auto made = MakeDirs(dir.Path(c.dir), c.mode, c.policy);
    if (!c.error.empty()) {
      ASSERT_THAT(made, Not(IsOk()));
      // fmt::runtime is needed because the format comes from the table at run time, while fmt
      // checks plain format strings at compile time.
      EXPECT_EQ(made.error().Text(), fmt::format(fmt::runtime(c.error), dir.path()));
      EXPECT_EQ(modeOf(dir.Path("nowhere")), -1) << "nothing made through a link";
      continue;
    }
    ASSERT_THAT(made, IsOk());
    std::vector<std::string> want;
    for (const std::string& m : c.made) want.push_back(dir.Path(m));
    // Comparing whole vectors checks the order too, outermost first, and the spelling: "a/" must
    // be reported as "a".
    EXPECT_EQ(*made, want);
    for (const std::string& m : c.made) EXPECT_EQ(modeOf(dir.Path(m)), int(c.made_mode)) << m;
    // An empty list on success means the directory was there before, so its 0755 must have
    // survived the request for 0700.
    if (c.made.empty()) {
      EXPECT_EQ(modeOf(dir.Path(c.dir)), 0755);
    }
  }
}

// Every way a durable write ends, by path and inside an open directory:
// what is at the name afterwards, and that no temporary name is left.
TEST(WriteDurablyTest, PlacesRefusesAndCleansUp) {
  struct Case {
    const char* name;
    Place place;
    bool at;  // through the directory's descriptor
    std::function<void(const TempDir&)> setup;
    // The step expected to fail, or nullopt when the write is to succeed.
    std::optional<WriteFailure::Step> fails;
    const errors::Error* is = nullptr;  // what the failure wraps
  };
  const auto nothing = [](const TempDir&) {};
  const auto file = [](const TempDir& d) { writeFile(d.Path("t"), "old"); };
  const auto dangling = [](const TempDir& d) {
    ASSERT_EQ(::symlink("elsewhere", d.Path("t").c_str()), 0);
  };
  const auto link = [](const TempDir& d) {
    writeFile(d.Path("elsewhere"), "precious");
    ASSERT_EQ(::symlink("elsewhere", d.Path("t").c_str()), 0);
  };
  const Case cases[] = {
      {"new name, replace", Place::kReplace, false, nothing, std::nullopt},
      {"new name, no-replace, in the directory", Place::kNoReplace, true, nothing, std::nullopt},
      {"over a file, replace", Place::kReplace, false, file, std::nullopt},
      {"over a file, replace, in the directory", Place::kReplace, true, file, std::nullopt},
      {"over a file, no-replace", Place::kNoReplace, false, file, WriteFailure::kPlace, &ErrExist},
      {"over a dangling link, no-replace, in the directory", Place::kNoReplace, true, dangling,
       WriteFailure::kPlace, &ErrExist},
      {"over a link, replace, in the directory", Place::kReplace, true, link, std::nullopt},
      {"over a link, no-replace", Place::kNoReplace, false, link, WriteFailure::kPlace, &ErrExist},
      {"a probe places nothing", Place::kNone, true, nothing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    const std::string& root = dir.path();
    const std::string target = dir.Path("t");
    // Taken before the write so that a refused one can be shown to change nothing. For a dangling
    // link the mode is the link's own and the content is nullopt, and both must come out the same
    // afterwards.
    const int mode_before = modeOf(target);
    const auto before = contentOf(target);
    auto opened = Open(root, O_RDONLY | O_DIRECTORY);
    ASSERT_THAT(opened, IsOk());
    // 0640 under a umask of 077 would come out as 0600, so finding 0640 below shows that the mode
    // was set regardless of the umask.
    korvane::testing::ScopedUmask mask(077);
    // The prefix is left at its default, ".korvane-", which is what the scan for leftovers at the
    // end of the loop looks for.
    auto written = WriteDurably({.dirfd = c.at ? opened->get() : AT_FDCWD,
                                 .dir = root,
                                 .path = target,
                                 .mode = 0640,
                                 .place = c.place},
                                "new");
    if (c.fails) {
      ASSERT_THAT(written, Not(IsOk()));
      const WriteFailure* failed = errors::As<WriteFailure>(written.error());
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->step, *c.fails);
      if (c.is != nullptr) {
        EXPECT_TRUE(errors::Is(written.error(), *c.is));
      }
      EXPECT_EQ(modeOf(target), mode_before);
      EXPECT_EQ(contentOf(target), before);
    } else if (c.place == Place::kNone) {
      ASSERT_THAT(written, IsOk());
      EXPECT_EQ(modeOf(target), -1);
    } else {
      ASSERT_THAT(written, IsOk());
      EXPECT_EQ(modeOf(target), 0640) << "the name itself, not a link's target";
      EXPECT_EQ(contentOf(target), "new");
    }
    // A write that followed the link would have put "new" here. Where the case made no such file,
    // contentOf gives nullopt and the check holds as well.
    EXPECT_NE(contentOf(dir.Path("elsewhere")), "new") << "written through a link";
    // rfind with position 0 can match at the start alone, so it returns 0 exactly for names that
    // begin with the prefix. The scan runs after failures and probes too.
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      EXPECT_NE(entry.path().filename().string().rfind(".korvane-", 0), 0u) << entry.path();
    }
  }
}

TEST(WriteDurablyTest, TextsOfFailures) {
  TempDir dir;
  const std::string& root = dir.path();
  writeFile(dir.Path("t"), "old");
  auto exists = WriteDurably({.dir = root, .path = dir.Path("t"), .place = Place::kNoReplace}, "x");
  ASSERT_THAT(exists, Not(IsOk()));
  // The temporary name ends in a random number, so it is matched by pattern. {0} puts the scratch
  // directory into both paths.
  EXPECT_THAT(exists.error().Text(), ::testing::MatchesRegex(fmt::format(
                                         "rename {0}/\\.korvane-[0-9]+ {0}/t: File exists", root)));
  auto missing = WriteDurably({.dir = dir.Path("absent"), .path = dir.Path("absent/t")}, "x");
  ASSERT_THAT(missing, Not(IsOk()));
  EXPECT_THAT(missing.error().Text(),
              ::testing::StartsWith(fmt::format("open {}/.korvane-", dir.Path("absent"))));
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
  ASSERT_NE(errors::As<WriteFailure>(missing.error()), nullptr);
  // Creating the temporary file is the first thing to fail when the directory is absent, hence
  // kTemp and a text that starts with "open".
  EXPECT_EQ(errors::As<WriteFailure>(missing.error())->step, WriteFailure::kTemp);
  auto unsynced = SyncDir(dir.Path("absent"));
  ASSERT_THAT(unsynced, Not(IsOk()));
  EXPECT_EQ(unsynced.error().Text(),
            fmt::format("open {}: No such file or directory", dir.Path("absent")));
}

// The directory's descriptor holds: its path swapped for a link afterwards
// redirects nothing.
TEST(WriteDurablyTest, InsideAnOpenDirectoryAfterItsPathBecameALink) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Path("elsewhere").c_str(), 0700), 0);
  // Opened before the swap, so the descriptor stays on the original directory, which is called
  // "moved" from then on, while "state" becomes a link to "elsewhere".
  auto opened = Open(dir.Path("state"), O_RDONLY | O_DIRECTORY);
  ASSERT_THAT(opened, IsOk());
  ASSERT_EQ(::rename(dir.Path("state").c_str(), dir.Path("moved").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", dir.Path("state").c_str()), 0);
  // dir and path still spell the old name, which now leads through the link. A write that resolved
  // either of them would land in elsewhere/t.
  auto written = WriteDurably(
      {.dirfd = opened->get(), .dir = dir.Path("state"), .path = dir.Path("state/t")}, "new");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(contentOf(dir.Path("moved/t")), "new");
  EXPECT_EQ(modeOf(dir.Path("elsewhere/t")), -1);
}

TEST(FdTest, OwnsAndMoves) {
  auto opened = Open("/dev/null", O_RDONLY);
  ASSERT_THAT(opened, IsOk());
  const int raw = opened->get();
  // Open was given O_RDONLY alone, so the close-on-exec flag can only come from Open itself.
  EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
  {
    // Moving leaves the source invalid, so just one owner closes the number. The closing brace
    // destroys moved, and nothing is opened before the fcntl below that could take the number
    // again.
    Fd moved = std::move(*opened);
    EXPECT_FALSE(opened->valid());
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// In a child: with 0 and 1 closed, the placeholders take them, fail every
// use, and the next descriptor opened lands above 2.
TEST(ReserveStandardDescriptorsTest, ClosedStreamsNeverReused) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so it never returns into the test runner or
  // flushes output buffers copied from the parent. Codes 10 to 13 tell which check failed.
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ReserveStandardDescriptors();
    char c;
    if (::read(0, &c, 1) != -1 || errno != EBADF) ::_exit(10);
    if (::write(1, "x", 1) != -1 || errno != EBADF) ::_exit(11);
    // Descriptor 2 was left open, and an empty write that succeeds shows it is still usable
    // without printing anything.
    if (::write(2, "", 0) != 0) ::_exit(12);
    // open takes the lowest free number, so a result above 2 shows that 0 and 1 are occupied.
    const int fd = ::open("/dev/null", O_RDONLY);
    ::_exit(fd > 2 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so a child killed by a signal is
  // caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvane::sys
