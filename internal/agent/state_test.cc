/*
 * Exercises the durable writes, the handover of the state directory, the installation of operator
 * files and the JSON record format on real files in temporary directories. Most tests go through a
 * table of cases or a single call, then compare content, mode, owner or the full error text with
 * what is expected. Write tests also look for temporary files left behind. LogCapture collects
 * what is logged while it lives, which lets the installation test tell a real write from one that
 * was skipped.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/agent/internal.h"
#include "internal/agent/test_util.h"
#include "internal/jsonio/value.h"
#include "internal/log/log.h"
#include "internal/sys/sys.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::agent {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using agenttest::Leftovers;
using agenttest::Put;
using agenttest::Slurp;
using korvane::testing::Mode;
using korvane::testing::ScopedUmask;
using korvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using writer = errors::Status (*)(std::string_view, std::string_view, mode_t);

// Runs both writers under several umasks, and the atomic one also over files with looser and
// tighter modes. The result must have exactly the mode asked for, whatever the umask or the old
// file's mode.
TEST(Write, ModeAndContentWhateverTheUmask) {
  struct Case {
    std::string name;
    writer write;
    mode_t umask, mode;
    std::optional<mode_t> existing;  // a file already there, with this mode
  };
  const Case cases[] = {
      {"atomic, umask 077", WriteFileAtomic, 077, 0644, std::nullopt},
      {"atomic, umask 000", WriteFileAtomic, 000, 0600, std::nullopt},
      {"atomic, umask 000, 0640", WriteFileAtomic, 000, 0640, std::nullopt},
      {"atomic over a looser file", WriteFileAtomic, 022, 0600, 0644},
      {"atomic over a tighter file", WriteFileAtomic, 022, 0644, 0600},
      {"exclusive, umask 077", WriteFileExclusive, 077, 0644, std::nullopt},
      {"exclusive, umask 000", WriteFileExclusive, 000, 0600, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";
    // The old content is 26 characters and the new one 3, so a write over it that did not drop the
    // rest would show in the comparison.
    if (c.existing) Put(path, "old content that is longer", *c.existing);
    // Under 077 a file merely created with 0644 would end up as 0600, so the mode check fails
    // unless the mode is set explicitly.
    ScopedUmask mask(c.umask);
    auto written = c.write(path, "new", c.mode);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(Slurp(path), "new");
    EXPECT_EQ(Mode(path), c.mode);
    EXPECT_THAT(Leftovers(dir.path()), IsEmpty());
  }
}

TEST(Write, BareNameIsInTheWorkingDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto written = WriteFileAtomic("bare", "x", 0600);
  // Goes back before the result is checked: a failed ASSERT returns at once and would leave later
  // tests in a directory that is being removed.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(Slurp(dir / "bare"), "x");
}

TEST(WriteFileExclusive, ExistingTargetIsUntouched) {
  TempDir dir;
  const std::string path = dir / "bootstrap-applied.json";
  Put(path, "first", 0644);
  auto written = WriteFileExclusive(path, "second", 0600);
  ASSERT_THAT(written, Not(IsOk()));
  EXPECT_EQ(written.error().Text(),
            fmt::format("agent: {} already exists: file already exists", path));
  // The sentinel survives the rewording in writeError, so callers need not compare text.
  EXPECT_TRUE(errors::Is(written.error(), sys::ErrExist));
  EXPECT_EQ(Slurp(path), "first");
  // 0600 was asked for, so 0644 shows that the existing file's mode was left alone too.
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_THAT(Leftovers(dir.path()), IsEmpty());
  // The same test recognises the system's own already-exists failure.
  EXPECT_TRUE(errors::Is(sys::ErrnoError(EEXIST), sys::ErrExist));
}

TEST(Write, MissingDirectoryFailsAtTheStartAndCreatesNothing) {
  TempDir dir;
  const std::string missing = dir / "missing";
  for (writer write : {WriteFileAtomic, WriteFileExclusive}) {
    auto written = write(missing + "/f", "x", 0600);
    ASSERT_THAT(written, Not(IsOk()));
    // The temporary file is the first thing made, so its creation is what fails. Its name ends in
    // digits that vary, hence the pattern.
    EXPECT_THAT(written.error().Text(),
                MatchesRegex(fmt::format("agent: creating a temporary file in {}: open {}/"
                                         "\\.korvane-[0-9]+: No such file or directory",
                                         missing, missing)));
    // The writers do not make parent directories; installLocalFile does that itself before it
    // writes.
    EXPECT_EQ(::access(missing.c_str(), F_OK), -1);
  }
}

TEST(Write, ReplacingADirectoryFailsAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  // A file cannot be renamed over a directory, so this fails only at the last step, when the
  // temporary file is already written and has to be cleaned up.
  auto written = WriteFileAtomic(dir / "d", "x", 0600);
  ASSERT_THAT(written, Not(IsOk()));
  EXPECT_THAT(written.error().Text(),
              StartsWith(fmt::format("agent: renaming into place at {}: rename ", dir / "d")));
  EXPECT_THAT(Leftovers(dir.path()), IsEmpty());
}

TEST(SyncDir, Errors) {
  TempDir dir;
  EXPECT_THAT(SyncDir(dir.path()), IsOk());
  // Opening fails before any sync is tried, so the message is the one for the opening step.
  auto synced = SyncDir(dir / "absent");
  ASSERT_THAT(synced, Not(IsOk()));
  EXPECT_EQ(synced.error().Text(),
            fmt::format("agent: opening {0} to sync: open {0}: No such file or directory",
                        dir / "absent"));
}

// An unused user and group id: no account has it.
uid_t unusedID() {
  for (uid_t id = 64000; id < 65000; ++id) {
    if (::getpwuid(id) == nullptr) return id;
  }
  return 64999;
}

// Only the names enrolment writes are handed over: a state directory named
// carelessly (/var/lib) keeps the owners of everything else in it.
TEST(AdoptStateDir, GivesEnrolmentsOwnEntriesTheDirectoryOwner) {
  // Without root the chown calls below would fail, so the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir scratch;
  const std::string state = scratch / "state";
  const std::string outside = scratch / "outside";
  ASSERT_EQ(::mkdir(state.c_str(), 0750), 0);
  Put(outside, "target of the link");
  Put(state + "/agent.pem", "pem", 0600);
  Put(state + "/agent.json", "{}", 0600);
  // Two links lead to the same outside file, but only ca.crt is a name that is handed over. This
  // shows that the name decides, and that the target keeps its owner either way.
  ASSERT_EQ(::symlink(outside.c_str(), (state + "/ca.crt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (state + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((state + "/postgresql").c_str(), 0700), 0);
  Put(state + "/postgresql/inner", "inner");
  Put(state + "/www.conf", "foreign");
  const uid_t id = unusedID();
  // Done after the entries are made, so they still belong to root and a change of owner can be
  // seen.
  ASSERT_EQ(::chown(state.c_str(), id, id), 0);
  // Reached through a link to it: the directory's owner is what counts.
  ASSERT_EQ(::symlink(state.c_str(), (scratch / "state-link").c_str()), 0);

  auto adopted = AdoptStateDir(scratch / "state-link");
  // Only three of the seven names in kStateDirFiles exist here, so success also shows that absent
  // ones are passed over.
  ASSERT_THAT(adopted, IsOk());

  struct Case {
    std::string path;
    uid_t owner;
  };
  const Case cases[] = {{state + "/agent.pem", id},
                        {state + "/agent.json", id},
                        {state + "/ca.crt", id},  // the link itself
                        {outside, 0},
                        {state + "/link", 0},
                        {state + "/postgresql", 0},
                        {state + "/postgresql/inner", 0},
                        {state + "/www.conf", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    // lstat looks at the link itself; stat would report the owner of outside for ca.crt.
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.owner);
  }
  // Handing over changes owners only, so the modes must be as they were made.
  EXPECT_EQ(Mode(state + "/agent.pem"), 0600u);
  EXPECT_EQ(Mode(state), 0750u);
}

TEST(AdoptStateDir, MissingDirectory) {
  TempDir scratch;
  auto adopted = AdoptStateDir(scratch / "absent");
  ASSERT_THAT(adopted, Not(IsOk()));
  // Only the agent's own words are compared; the cause after them is left open.
  EXPECT_THAT(
      adopted.error().Text(),
      StartsWith(fmt::format("agent: reading the state directory {}: ", scratch / "absent")));
}

// Captures the log while a case runs.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), installed_(file_) {}
  ~LogCapture() { std::fclose(file_); }
  std::string Text() { return agenttest::Drain(file_); }

 private:
  // Has to come before installed_, which is initialised from it.
  std::FILE* file_;
  log::Installed installed_;
};

// Covers the four states a destination can be in. An absent or empty one is filled and logged, an
// identical one is a silent success, and a different one is refused and kept.
TEST(InstallLocalFile, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // destination content before, if any
    std::string error;                    // "" for success
    bool logs;
    std::string after;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "", true, "signers\n"},
      {"empty", "", "", true, "signers\n"},
      {"identical", "signers\n", "", false, "signers\n"},
      {"different", "other\n",
       "agent: {dst} already exists and differs from {src}; refusing to replace it. Edit it in "
       "place if the change is intended",
       false, "other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "etc/korvane/trusted-signers";
    // The source is 0600 while the installed file must be 0644, so a mode copied from the source
    // would be noticed.
    Put(src, "signers\n", 0600);
    // Tests for a value, not for content: the "empty" case holds "" and still gets a file, while
    // "absent" gets neither file nor directories.
    if (c.existing) {
      ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((dir / "etc/korvane").c_str(), 0755), 0);
      // 0640 differs from the 0644 of an installation, so the mode tells later whether the file
      // was replaced.
      Put(dst, *c.existing, 0640);
    }
    // Stays zero when dst is absent, which does no harm: before is compared only in cases that log
    // nothing, and those have a file.
    struct stat before {};
    ::stat(dst.c_str(), &before);
    LogCapture capture;
    auto installed = installLocalFile(src, dst);
    if (c.error.empty()) {
      EXPECT_THAT(installed, IsOk());
    } else {
      ASSERT_THAT(installed, Not(IsOk()));
      // The expected text comes from the table, so fmt::runtime is needed to use it as a format;
      // {dst} and {src} are filled in with this pass's paths.
      EXPECT_EQ(installed.error().Text(),
                fmt::format(fmt::runtime(c.error), fmt::arg("dst", dst), fmt::arg("src", src)));
    }
    EXPECT_EQ(Slurp(dst), c.after);
    if (c.logs) {
      EXPECT_THAT(capture.Text(),
                  MatchesRegex(fmt::format("time=[^ ]+ level=INFO msg=\"installing local file\" "
                                           "source={} destination={}\n",
                                           src, dst)));
      EXPECT_EQ(Mode(dst), 0644u);
    } else {
      EXPECT_EQ(capture.Text(), "");
      struct stat after {};
      ::stat(dst.c_str(), &after);
      // An atomic write puts a new file in place, so an unchanged inode shows that even identical
      // content was not written again.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Mode(dst), 0640u);
    }
  }
}

TEST(InstallLocalFile, MakesMissingParentsWith0755) {
  TempDir dir;
  // Missing parents are made with 0755 less the umask, and 022 takes nothing from it; fixing the
  // umask keeps the result independent of the caller's.
  ScopedUmask mask(022);
  Put(dir / "policy", "p = 1\n");
  auto installed = installLocalFile(dir / "policy", dir / "a/b/policy.toml");
  ASSERT_THAT(installed, IsOk());
  EXPECT_EQ(Mode(dir / "a"), 0755u);
  EXPECT_EQ(Mode(dir / "a/b"), 0755u);
  EXPECT_EQ(Slurp(dir / "a/b/policy.toml"), "p = 1\n");
}

TEST(InstallLocalFile, Errors) {
  TempDir dir;
  Put(dir / "src", "x");
  Put(dir / "file", "not a directory");
  struct Case {
    std::string name, src, dst, want;
  };
  // In the second case the destination cannot be read either, but that is neither too large nor
  // existing content, so installLocalFile goes on and the error comes from making the parent
  // directory.
  const Case cases[] = {
      {"missing source", dir / "absent", dir / "dst",
       fmt::format("agent: reading {}: No such file or directory", dir / "absent")},
      {"parent is a file", dir / "src", dir / "file/sub/dst",
       fmt::format("agent: creating {0}/file/sub: mkdir {0}/file: Not a directory", dir.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = installLocalFile(c.src, c.dst);
    ASSERT_THAT(installed, Not(IsOk()));
    EXPECT_EQ(installed.error().Text(), c.want);
  }
}

TEST(JsonRecord, IndentedDeclaredOrderWithNewline) {
  jsonio::Value record = jsonio::Value::object();
  record["b"] = "<a&b>";
  record["a"] = 1;
  auto encoded = jsonRecord(record);
  ASSERT_THAT(encoded, IsOk());
  EXPECT_EQ(*encoded, "{\n  \"b\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace korvane::agent
