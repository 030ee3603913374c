/*
 * Runs MachineIDHash against a temporary machine id and state directory, checking when the salt is
 * made, kept or replaced, which bytes are hashed and how failures read. The fixture redirects the
 * machine id path and makes the state directory but writes no id, so a test puts one there when it
 * needs it. The steps within a test build on the files left by the steps before them.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/agent/test_util.h"
#include "internal/canonical/canonical.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::agent {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using agenttest::Put;
using agenttest::Slurp;
using korvane::testing::Mode;
using korvane::testing::TempDir;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

class MachineIDTest : public ::testing::Test {
 protected:
  MachineIDTest() : paths_(table()) {}
  hostpaths::Table table() {
    hostpaths::Table t;
    t.MachineID = dir_ / "machine-id";
    return t;
  }
  std::string salt_path() { return dir_ / "state/machine-id-salt"; }
  // MachineIDHash opens the state directory but does not create it, so it has to exist first.
  void SetUp() override { ASSERT_EQ(::mkdir((dir_ / "state").c_str(), 0700), 0); }

  // Must stay ahead of paths_: members are built in declaration order, and table() uses dir_ while
  // paths_ is being initialised.
  TempDir dir_;
  hostpaths::Override paths_;
};

TEST_F(MachineIDTest, SaltIsMadeOnceAndKept) {
  Put(dir_ / "machine-id", std::string(kID) + "\n");
  auto first = MachineIDHash(dir_ / "state");
  ASSERT_THAT(first, IsOk());
  const std::optional<std::string> salt = Slurp(salt_path());
  ASSERT_TRUE(salt.has_value());
  // 32 bytes in Base64: 30 of them make 40 characters, and the last two make three more and one
  // "=".
  EXPECT_EQ(salt->size(), 44u);
  EXPECT_EQ(salt->back(), '=');
  EXPECT_EQ(Mode(salt_path()), 0600u);
  // The salt is hashed as the text it is stored as; the id without its newline.
  EXPECT_EQ(*first, canonical::DigestBytes(*salt + std::string(kID)));
  EXPECT_THAT(*first, ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));

  auto second = MachineIDHash(dir_ / "state");
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, *first);

  // Trimming applies to the id only, never to the salt.
  Put(dir_ / "machine-id", std::string(kID));
  EXPECT_EQ(*MachineIDHash(dir_ / "state"), *first);
  // The stored salt is returned as read, so the added newline becomes part of the hashed text.
  Put(salt_path(), *salt + "\n", 0600);
  EXPECT_NE(*MachineIDHash(dir_ / "state"), *first);

  ASSERT_EQ(::unlink(salt_path().c_str()), 0);
  auto renewed = MachineIDHash(dir_ / "state");
  ASSERT_THAT(renewed, IsOk());
  // With the file gone a new random salt is drawn, so the same id gives another hash.
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(Slurp(salt_path())->size(), 44u);
}

TEST_F(MachineIDTest, EmptySaltIsReplaced) {
  Put(dir_ / "machine-id", std::string(kID));
  // An empty file reads without error, so this takes another path than a missing one.
  Put(salt_path(), "", 0600);
  auto hash = MachineIDHash(dir_ / "state");
  ASSERT_THAT(hash, IsOk());
  EXPECT_EQ(Slurp(salt_path())->size(), 44u);
}

TEST_F(MachineIDTest, Errors) {
  // No machine id: no salt either.
  auto hash = MachineIDHash(dir_ / "state");
  ASSERT_THAT(hash, Not(IsOk()));
  EXPECT_EQ(hash.error().Text(),
            fmt::format("agent: reading {}: No such file or directory", dir_ / "machine-id"));
  // The id is read before the state directory is opened, so this failure comes too early to make a
  // salt.
  EXPECT_FALSE(Slurp(salt_path()).has_value());

  Put(dir_ / "machine-id", std::string(kID));
  // A salt that cannot be read is an error, not a reason to make a new one;
  // a link there is never read through.
  ASSERT_EQ(::mkdir(salt_path().c_str(), 0700), 0);
  hash = MachineIDHash(dir_ / "state");
  ASSERT_THAT(hash, Not(IsOk()));
  EXPECT_EQ(hash.error().Text(),
            "agent: reading the machine-id salt: " + salt_path() + ": Is a directory");
  ASSERT_EQ(::rmdir(salt_path().c_str()), 0);
  // 44 characters would do as a stored salt if the link were followed, so the failure comes from
  // the link and not from the content.
  Put(dir_ / "salt-elsewhere", std::string(44, 'A'));
  ASSERT_EQ(::symlink((dir_ / "salt-elsewhere").c_str(), salt_path().c_str()), 0);
  hash = MachineIDHash(dir_ / "state");
  ASSERT_THAT(hash, Not(IsOk()));
  EXPECT_EQ(hash.error().Text(), "agent: reading the machine-id salt: " + salt_path() +
                                     ": not a regular file (a symbolic link)");
}

}  // namespace
}  // namespace korvane::agent
