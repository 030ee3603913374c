// The entry point as a user meets it: words, statuses and both streams.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/buildinfo/buildinfo.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

// Only the version comes from code. The rest is spelled out by hand, so any change to the
// program's usage text, even to its spacing, has to be repeated here. The text ends in one
// newline, which lets callers put an error line in front of it by plain concatenation.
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
         "  korvane tokens        list PKCS#11 tokens, their keys and the reference of each\n"
         "  korvane catalogue     print the intent catalogue this build knows\n"
         "  korvane version       print the version\n"
         "  korvane completion    print the completion script for bash, zsh or fish\n"
         "\n"
         "Run \"korvane <command> --help\" for a command's options.\n";
}

// One row per intent, sorted by name, with the name padded to 27 columns and the class to 13. Long
// rows are split over two adjacent literals that the compiler joins, so only the literal that ends
// a row carries the newline.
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

// One run of the program and all it must produce. out and err are compared whole, so a row that
// expects "" also proves that nothing strayed onto that stream.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Runs each case and checks both streams and the status.
template <size_t N>
void expectEach(const Case (&cases)[N]) {
  // N is deduced from the array, so a row can be added without a count to keep in step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunKorvane({c.args, "", {}});
    // EXPECT rather than ASSERT, so one run reports a wrong stream together with a wrong status,
    // and the later rows still run.
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(CliTest, EntryWordsStreamsAndStatuses) {
  const std::string usage = usageText();
  const std::string version_line = "korvane " + buildinfo::String() + "\n";
  // The same usage text moves between streams: the help command writes it to standard output with
  // status 0, -h to standard error with status 0, and no arguments to standard error with status
  // 2. Flags before the command word belong to the program itself, so "-h version" prints the
  // usage, while in "version -h" the flag is ignored. An undefined flag is reported with a single
  // dash, so --version comes back as -version. Odd words are quoted with escapes: a real tab and a
  // raw 0xff byte must appear as \t and \xff.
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
      {"help of help", {"help", "help"}, usage, "", 0},
      {"help of a command without options",
       {"help", "version"},
       "usage: korvane version\n  print the version; it takes no options\n",
       "",
       0},
      {"help of neither a command nor an intent",
       {"help", "Sign"},
       "",
       "korvane: help: \"Sign\" is neither a command nor an intent; korvane help lists the "
       "commands and korvane help intents the intents\n",
       2},
      {"help of an unknown key command",
       {"help", "key", "list"},
       "",
       "korvane: unknown key command \"list\"\n",
       2},
      {"completion describes itself",
       {"completion", "--help"},
       "",
       "Usage of completion:\n"
       "  korvane completion bash|zsh|fish\n"
       "\n"
       "Prints the completion script for the shell on standard output. Load it\n"
       "for the running shell, or install it where the shell looks:\n"
       "  bash: korvane completion bash > ~/.local/share/bash-completion/completions/korvane\n"
       "  zsh:  korvane completion zsh > \"${fpath[1]}/_korvane\"\n"
       "  fish: korvane completion fish > ~/.config/fish/completions/korvane.fish\n",
       2},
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
  expectEach(cases);
}

// help COMMAND prints on standard output, with status 0, exactly what the
// command's own -h prints on standard error with status 2.
TEST(CliTest, HelpOfACommandIsItsListing) {
  // Each pair holds the words that follow help, and then the command lines whose own listings make
  // up the expected text. "help key" stands for two listings, with generate before show. The enrol
  // row also shows that help takes that spelling and prints the listing of enroll.
  const std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> cases[] = {
      {{"sign"}, {{"sign", "-h"}}},
      {{"sign-template"}, {{"sign-template", "--help"}}},
      {{"verify"}, {{"verify", "-h"}}},
      {{"enrol"}, {{"enroll", "-h"}}},
      {{"completion"}, {{"completion", "-h"}}},
      {{"key"}, {{"key", "generate", "-h"}, {"key", "show", "-h"}}},
      {{"key", "show"}, {{"key", "show", "-h"}}},
  };
  for (const auto& [words, own] : cases) {
    SCOPED_TRACE(words.back());
    std::vector<std::string> args{"help"};
    args.insert(args.end(), words.begin(), words.end());
    Outcome got = RunKorvane({args, "", {}});
    // The expected text comes from the program itself, so changing an option's wording needs no
    // edit here. The listings are joined in table order with nothing between them.
    std::string want;
    for (const std::vector<std::string>& h : own) {
      Outcome listing = RunKorvane({h, "", {}});
      EXPECT_EQ(listing.status, 2);
      EXPECT_EQ(listing.out, "");
      want += listing.err;
    }
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, want);
  }
  // The key flags show a placeholder, not words of their help text.
  Outcome sign = RunKorvane({{"help", "sign"}, "", {}});
  // The newlines at both ends pin the whole line: the flag, one placeholder word and nothing after
  // it. Without the closing newline, a longer placeholder that merely begins with "reference"
  // would pass too.
  EXPECT_NE(sign.out.find("\n  -key reference\n"), std::string::npos) << sign.out;
  EXPECT_NE(sign.out.find("\n  -hosts-file file\n"), std::string::npos) << sign.out;
  EXPECT_NE(sign.out.find("\n  -passphrase-file file\n"), std::string::npos) << sign.out;
  Outcome show = RunKorvane({{"help", "key", "show"}, "", {}});
  EXPECT_NE(show.out.find("\n  -in reference\n"), std::string::npos) << show.out;
}

// What an intent takes, from the catalogue: help NAME and help intents.
TEST(CliTest, HelpOfAnIntent) {
  // Used twice below: as the entire output of help service.restart, and as one entry within help
  // intents. Both commands therefore have to format an intent identically, down to the final
  // newline.
  const std::string restart =
      "service.restart\n"
      "  Class       destructive\n"
      "  Summary     Restart a systemd unit on the policy's restartable list\n"
      "  Authorised  signed offline with korvane sign, by a key the host lists in its own "
      "/etc/korvane/trusted-signers:\n"
      "    korvane sign --key KEY --host HOST --intent service.restart --params "
      "'{\"unit\":\"nginx.service\"}'\n"
      "  Parameters  the --params object's members, each optional unless required:\n"
      "    unit  string  required: a systemd unit name of letters, digits and @ . _ -, ending in "
      ".service, .socket or .timer, at most 255 bytes, not beginning with - or . and without ..; "
      "the host's policy must list it as restartable\n"
      "  Example     --params '{\"unit\":\"nginx.service\"}'\n";
  // An intent without parameters has no Example line, and a read intent explains why korvane sign
  // is not used for it.
  const std::string facts =
      "facts.collect\n"
      "  Class       read\n"
      "  Summary     Collect host inventory\n"
      "  Authorised  not signed with korvane sign: the host's mutual-TLS link to the control "
      "plane authorises it\n"
      "  Parameters  none: --params is {} (or left out)\n";
  const Case cases[] = {
      {"a unit intent", {"help", "service.restart"}, restart, "", 0},
      {"a read intent", {"help", "facts.collect"}, facts, "", 0},
      {"names are exact",
       {"help", "Service.restart"},
       "",
       "korvane: help: \"Service.restart\" is neither a command nor an intent; korvane help "
       "lists the commands and korvane help intents the intents\n",
       2},
  };
  expectEach(cases);

  Outcome all = RunKorvane({{"help", "intents"}, "", {}});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  // Position 0 means that the output begins with this entry; a mere search would accept it
  // anywhere.
  EXPECT_EQ(all.out.find(facts), 0u) << "sorted by name, facts.collect first";
  // The two newlines require a blank line between this entry and the one before it.
  EXPECT_NE(all.out.find("\n\n" + restart), std::string::npos);
  // A parameter with a range and a default, which service.restart does not have; only this line of
  // the entry is checked.
  EXPECT_NE(all.out.find("    delaySeconds  integer  seconds to wait before rebooting, 0 to 3600; "
                         "0 when absent\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("  Example     --params '{\"delaySeconds\":60,\"message\":\"Kernel "
                         "update, back in 5 minutes\"}'\n"),
            std::string::npos);
}

TEST(CliTest, UnwritableOutputIsAFailure) {
  // A failed write gives status 1, unlike the status 2 of a mistyped command line, and the message
  // names what was being written.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"version"}, "korvane: writing the version: No space left on device\n"},
      {{"catalogue"}, "korvane: writing the catalogue: No space left on device\n"},
      {{"help"}, "korvane: writing the usage: No space left on device\n"},
      {{"help", "intents"}, "korvane: writing the help: No space left on device\n"},
      {{"help", "sign"}, "korvane: writing the help: No space left on device\n"},
      {{"completion", "fish"}, "korvane: writing the completion script: No space left on device\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args.front());
    // On Linux /dev/full opens normally and then fails each write with ENOSPC, whose text ends
    // every expected message. With buffered output such an error may only surface at the flush, so
    // a program that ignored the flush result would wrongly report success.
    Outcome got = RunKorvane({args, "", {}}, "/dev/full");
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.status, 1);
  }
}

// The host agent's tables are linked into the program and set up before any
// command runs, not only present in the source.
TEST(CliTest, AgentTablesAreInTheProgram) {
  // A linker leaves out a static library's object file when nothing refers to it, so the check
  // reads the finished binary. nm needs the symbol table, so a stripped binary would fail the
  // searches below.
  Outcome symbols = RunProgram("nm", {{"--demangle", BinaryPath()}, "", {}});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  // Names as the demangler prints them, including its "(anonymous namespace)" for internal
  // symbols. Renaming one of these or moving it to another namespace means changing it here as
  // well.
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
  // ldd lists indirect dependencies too, so a library pulled in by another one is also caught.
  Outcome loaded = RunProgram("ldd", {{BinaryPath()}, "", {}});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // Guards the searches below, which look for absence and would all pass on an empty listing.
  ASSERT_NE(loaded.out.find("libc.so"), std::string::npos) << loaded.out;
  // Matched as substrings, so "libicu" covers each library whose name starts that way. "libz.so"
  // keeps its suffix because "libz" alone would also match libzstd.
  for (const char* library :
       {"libxml2", "libicu", "libz.so", "liblzma", "libcurl", "libutf8proc"}) {
    EXPECT_EQ(loaded.out.find(library), std::string::npos) << library << " in\n" << loaded.out;
  }
}

}  // namespace
}  // namespace korvane::e2e
