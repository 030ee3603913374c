// The entry point as a user meets it: words, statuses and both streams.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/buildinfo/buildinfo.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

std::string usageText() {
  return "korvane " + buildinfo::String() +
         "\n"
         "\n"
         "usage:\n"
         "  korvane enroll        enrol this host with a control plane\n"
         "  korvane key generate  create a signing key and print its trusted-signers line\n"
         "  korvane key show      print the trusted-signers line for an existing key\n"
         "  korvane sign          render a job request offline and sign it\n"
         "  korvane sign-template sign a provisioning template for the Tier 2 bootstrap\n"
         "  korvane verify        check signed requests and templates as a host would\n"
         "  korvane catalogue     print the intent catalogue this build knows\n"
         "  korvane version       print the version\n"
         "  korvane completion    print the completion script for bash, zsh or fish\n"
         "\n"
         "Run \"korvane <command> --help\" for a command's options.\n";
}

const char kCatalogue[] =
    "facts.collect              read         Collect host inventory\n"
    "host.reboot                destructive  Reboot the host, subject to the policy's reboot rule\n"
    "packages.applyAll          destructive  Apply all available updates, subject to local policy\n"
    "packages.applySecurity     routine      Apply security updates, subject to local policy\n"
    "packages.listUpgradable    read         List upgradable packages, security separated from "
    "regular\n"
    "reboot.checkRequired       read         Check whether a reboot is required and which services "
    "need restarting\n"
    "service.restart            destructive  Restart a systemd unit on the policy's restartable "
    "list\n"
    "service.start              destructive  Start a systemd unit on the policy's restartable "
    "list\n"
    "service.stop               destructive  Stop a systemd unit on the policy's restartable list\n"
    "services.list              read         List systemd unit state\n";

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

TEST(CliTest, EntryWordsStreamsAndStatuses) {
  const std::string usage = usageText();
  const std::string version_line = "korvane " + buildinfo::String() + "\n";
  const Case cases[] = {
      {"no arguments", {}, "", usage, 2},
      {"-h", {"-h"}, "", usage, 0},
      {"--help", {"--help"}, "", usage, 0},
      {"-help", {"-help"}, "", usage, 0},
      {"--h", {"--h"}, "", usage, 0},
      {"help before a command word", {"-h", "version"}, "", usage, 0},
      {"--version is a flag, not the command",
       {"--version"},
       "",
       "flag provided but not defined: -version\n" + usage,
       2},
      {"-V is a flag, not the command",
       {"-V"},
       "",
       "flag provided but not defined: -V\n" + usage,
       2},
      {"the help command", {"help"}, usage, "", 0},
      {"help ignores further words", {"help", "sign"}, usage, "", 0},
      {"bad flag syntax", {"---x"}, "", "bad flag syntax: ---x\n" + usage, 2},
      {"a lone -- leaves nothing", {"--"}, "", usage, 2},
      {"-- then a command", {"--", "version"}, version_line, "", 0},
      {"wrong letter case", {"Sign"}, "", "korvane: unknown command \"Sign\"\n\n" + usage, 2},
      {"empty word", {""}, "", "korvane: unknown command \"\"\n\n" + usage, 2},
      {"lone dash is a word", {"-"}, "", "korvane: unknown command \"-\"\n\n" + usage, 2},
      {"word needing escapes",
       {"a\tb\xff"},
       "",
       "korvane: unknown command \"a\\tb\\xff\"\n\n" + usage,
       2},
      {"version", {"version"}, version_line, "", 0},
      {"version ignores further words", {"version", "extra", "words"}, version_line, "", 0},
      {"version ignores flags", {"version", "--json"}, version_line, "", 0},
      {"version ignores a request for help", {"version", "-h"}, version_line, "", 0},
      {"catalogue", {"catalogue"}, kCatalogue, "", 0},
      {"catalogue ignores flags", {"catalogue", "--json"}, kCatalogue, "", 0},
      {"completion needs a shell",
       {"completion"},
       "",
       "korvane: completion takes one shell: bash, zsh or fish\n",
       2},
      {"completion takes one shell",
       {"completion", "bash", "zsh"},
       "",
       "korvane: completion takes one shell: bash, zsh or fish\n",
       2},
      {"completion of an unknown shell",
       {"completion", "tc\tsh"},
       "",
       "korvane: no completion for the shell \"tc\\tsh\": give bash, zsh or fish\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunKorvane({c.args, "", {}});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(CliTest, UnwritableOutputIsAFailure) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"version"}, "korvane: writing the version: No space left on device\n"},
      {{"catalogue"}, "korvane: writing the catalogue: No space left on device\n"},
      {{"help"}, "korvane: writing the usage: No space left on device\n"},
      {{"completion", "fish"}, "korvane: writing the completion script: No space left on device\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args.front());
    Outcome got = RunKorvane({args, "", {}}, "/dev/full");
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.status, 1);
  }
}

// The host agent's tables are linked into the program and set up before any
// command runs, not only present in the source.
TEST(CliTest, AgentTablesAreInTheProgram) {
  Outcome symbols = RunProgram("nm", {{"--demangle", BinaryPath()}, "", {}});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  const char* tables[] = {
      "korvane::collect::kAptInstLine",
      "korvane::collect::kUbuntuReleases",
      "korvane::collect::kDebianReleases",
      "korvane::collect::SetUpTables()",
      "korvane::privsep::(anonymous namespace)::kRoutes",
      "korvane::collect::collector::RegisterBuiltins()",
  };
  for (const char* table : tables) {
    EXPECT_NE(symbols.out.find(table), std::string::npos) << table;
  }
}

// Libraries only some commands need are opened when they are needed, so
// every command's start-up stays free of them: the loader maps none of them,
// directly or through another library.
TEST(CliTest, LoadsNoLibraryOnlySomeCommandsNeed) {
  Outcome loaded = RunProgram("ldd", {{BinaryPath()}, "", {}});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  ASSERT_NE(loaded.out.find("libc.so"), std::string::npos) << loaded.out;
  for (const char* library : {"libxml2", "libicu", "libz.so", "liblzma", "libcurl"}) {
    EXPECT_EQ(loaded.out.find(library), std::string::npos) << library << " in\n" << loaded.out;
  }
}

}  // namespace
}  // namespace korvane::e2e
