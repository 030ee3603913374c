#include "internal/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/testing/testing.h"

namespace korvane::sys {
namespace {

using korvane::testing::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  ASSERT_TRUE(WriteAll(fd->get(), content).ok());
}

TEST(ErrnoErrorTest, TextDetailAndSentinels) {
  const errors::Error exist = ErrnoError(EEXIST);
  EXPECT_EQ(exist.Text(), std::strerror(EEXIST));
  EXPECT_TRUE(errors::Is(exist, ErrExist));
  EXPECT_FALSE(errors::Is(exist, ErrNotExist));
  ASSERT_NE(errors::As<Errno>(exist), nullptr);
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
  writeFile(dir.Path("over"), std::string(65, 'x'));
  writeFile(dir.Path("empty"), "");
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
    if (c.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(secret.ok()) << secret.error().Text();
      EXPECT_EQ(secret->view(), c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.text);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.sentinel));
    }
    ASSERT_FALSE(secret.ok());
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
  const auto filled = [](const std::string& content, bool held) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    pipeEnds p{Fd(ends[0]), Fd(ends[1])};
    EXPECT_TRUE(WriteAll(p.write.get(), content).ok());
    if (!held) (void)p.write.Close();
    return p;
  };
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
    Fd stop_write(stop[1]);
    if (c.stopped) (void)stop_write.Close();  // the read end now polls readable
    auto got = ReadSecretStream(c.path, 64, stop_read.get());
    if (c.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->view(), c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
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
      auto fd = Open(fifo, O_WRONLY | O_NONBLOCK);
      if (fd.ok()) {
        EXPECT_TRUE(WriteAll(fd->get(), "s3cret").ok());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto got = ReadSecretStream(fifo, 64, -1);
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->view(), "s3cret");
}

TEST(WriteAllTest, LargerThanThePipeWithAReaderBehind) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  const std::string data(1 << 20, 'k');
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(writer.get(), data).ok());
  EXPECT_TRUE(writer.Close().ok());
  drain.join();
  EXPECT_EQ(got, data);
  // A reader gone is the writer's error, not a signal's death.
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Fd orphan(fds[1]);
  auto broken = WriteAll(orphan.get(), "x");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), std::strerror(EPIPE));
}

TEST(DirOfTest, Lexical) {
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
  auto a = CreateTemp(dir.Path(""), ".korvane-");
  auto b = CreateTemp(dir.Path(""), ".korvane-");
  ::umask(022);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(a->path, b->path);
  const std::string name = a->path.substr(a->path.rfind('/') + 1);
  ASSERT_GT(name.size(), std::string(".korvane-").size());
  EXPECT_EQ(name.find_first_not_of("0123456789", 9), std::string::npos) << name;
  struct stat st;
  ASSERT_EQ(::fstat(a->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto missing = CreateTemp(dir.Path("absent"), ".korvane-");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

TEST(FdTest, OwnsAndMoves) {
  auto opened = Open("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened.ok());
  const int raw = opened->get();
  EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
  {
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
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ReserveStandardDescriptors();
    char c;
    if (::read(0, &c, 1) != -1 || errno != EBADF) ::_exit(10);
    if (::write(1, "x", 1) != -1 || errno != EBADF) ::_exit(11);
    if (::write(2, "", 0) != 0) ::_exit(12);
    const int fd = ::open("/dev/null", O_RDONLY);
    ::_exit(fd > 2 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvane::sys
