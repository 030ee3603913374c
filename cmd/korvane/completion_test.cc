// The command table against what describes it: each completion script run
// in its real shell, and the manual pages, which a person writes by hand and
// so are where a new flag is most easily forgotten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/korvane/commands.h"
#include "internal/intent/intent.h"
#include "internal/testing/files.h"
#include "internal/testing/testing.h"

namespace korvane::cmd {
namespace {

using korvane::testing::ReadFile;

using korvane::testing::RunProgram;
using korvane::testing::TempDir;
using ::testing::UnorderedElementsAreArray;

const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> described = [] {
    setUp();
    return describeCommands();
  }();
  return described;
}

std::string script(std::string_view shell) {
  std::optional<std::string> text = completionScript(shell);
  if (!text.has_value()) ADD_FAILURE() << "no script for " << shell;
  return text.value_or("");
}

// A command line typed so far; the last word is the one being completed.
using Line = std::vector<std::string>;

std::string joined(const Line& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) out += (i == 0 ? "" : " ") + line[i];
  return out;
}

// Single quotes for bash, zsh and fish alike (no quote appears in a line).
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Splits a driver's output at its "== n" lines into one set per line.
std::vector<std::set<std::string>> sections(const std::string& out, size_t n) {
  std::vector<std::set<std::string>> got(n);
  std::istringstream in(out);
  std::string line;
  size_t at = n;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      at = std::stoul(line.substr(3));
      continue;
    }
    if (at < n && !line.empty()) got[at].insert(line.substr(0, line.find('\t')));
  }
  return got;
}

// What each shell offers for each line, through its own completion machinery.
std::vector<std::set<std::string>> complete(std::string_view shell, const std::vector<Line>& lines,
                                            const TempDir& dir) {
  std::string driver;
  std::vector<std::string> argv;
  if (shell == "bash") {
    dir.WriteFile("korvane.bash", script("bash"));
    driver =
        "source /usr/share/bash-completion/bash_completion\n"
        "source " +
        dir / "korvane.bash" +
        "\n"
        "[[ $(complete -p korvane) == 'complete -F _korvane korvane' ]] || exit 9\n"
        "c() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\";"
        " COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _korvane; printf '%s\\n' \"${COMPREPLY[@]}\"; "
        "}\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      driver += "echo '== " + std::to_string(i) + "'; c";
      for (const std::string& w : lines[i]) driver += " " + quoted(w);
      driver += "\n";
    }
    dir.WriteFile("driver.bash", driver);
    argv = {"/bin/bash", "--norc", "--noprofile", dir / "driver.bash"};
  } else if (shell == "fish") {
    dir.WriteFile("korvane.fish", script("fish"));
    driver = "source " + dir / "korvane.fish" + "\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      driver +=
          "echo '== " + std::to_string(i) + "'; complete -C " + quoted(joined(lines[i])) + "\n";
    }
    dir.WriteFile("driver.fish", driver);
    argv = {"/usr/bin/fish", "--no-config", dir / "driver.fish"};
  } else {
    // zsh completes only inside its line editor: drive an interactive zsh
    // on a pseudo-terminal and record every match compadd is given.
    dir.WriteFile("_korvane", script("zsh"));
    driver =
        "zmodload zsh/zpty\n"
        "out=" +
        dir / "matches" +
        "\n"
        "zpty z 'zsh -f -i'\n"
        "zpty -w z \"PS1='PROMPT> '; unsetopt auto_list list_beep; fpath=(" +
        dir.path() +
        " \\$fpath); autoload -U compinit;"
        " compinit -u -D\"\n"
        "zpty -w z 'compadd() { local -a m; if (( ${@[(I)-[OAD]*]} )); then builtin compadd \"$@\";"
        " return; fi; builtin compadd -O m \"$@\"; (( $#m )) && print -rl -- $m >> '$out';"
        " builtin compadd \"$@\"; }'\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string n = std::to_string(i);
      driver += "zpty -w z \"print -r -- '== " + n + "' >> $out; print -r -- RE''ADY" + n + "\"\n";
      // Type only at a fresh prompt: its line editor then reads the tab.
      driver += "zpty -r z line '*READY" + n + "*'\n";
      driver += "zpty -r z line '*PROMPT>*'\n";
      driver += "zpty -w -n z " + quoted(joined(lines[i])) + "$'\\t'\n";
      driver += "zpty -w z $'\\C-u'\"print -r -- DO''NE" + n + "\"\n";
      driver += "zpty -r z line '*DONE" + n + "*'\n";
    }
    driver += "zpty -d z\ncat $out\n";
    dir.WriteFile("driver.zsh", driver);
    argv = {"/usr/bin/zsh", "-f", dir / "driver.zsh"};
  }
  korvane::testing::Outcome got =
      RunProgram(argv[0], {std::vector<std::string>(argv.begin() + 1, argv.end()),
                           "",
                           {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TERM=dumb"}});
  EXPECT_EQ(got.status, 0) << shell << ": " << got.err;
  return sections(got.out, lines.size());
}

// Shells offer a path whole or its last part, a directory with a trailing
// slash or without: compare last parts.
std::set<std::string> baseNames(const std::set<std::string>& offers) {
  std::set<std::string> out;
  for (std::string s : offers) {
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    out.insert(s.substr(s.find('/') == std::string::npos ? 0 : s.rfind('/') + 1));
  }
  return out;
}

struct Expectation {
  Line line;
  std::set<std::string> offers;
};

// Every command's flags, the command words, sub-commands, intents, and the
// files and directories that path flags take.
std::vector<Expectation> expectations(const TempDir& files) {
  std::vector<Expectation> out;
  std::set<std::string> words;
  for (const CommandInfo& c : commands()) {
    words.insert(c.words.substr(0, c.words.find(' ')));
    std::set<std::string> flags = {"--help"};
    for (const flags::Definition& d : c.flags) flags.insert("--" + d.name);
    Line line = {"korvane"};
    std::istringstream split(c.words);
    for (std::string w; split >> w;) line.push_back(w);
    line.push_back("--");
    out.push_back({line, flags});
  }
  out.push_back({{"korvane", ""}, words});
  // Before the command word only a request for help is a flag.
  out.push_back({{"korvane", "-"}, {"-h", "--help"}});
  out.push_back({{"korvane", "si"}, {"sign", "sign-template"}});
  out.push_back({{"korvane", "key", ""}, {"generate", "show"}});
  out.push_back({{"korvane", "sign", "--int"}, {"--intent"}});
  std::set<std::string> hosts;
  for (const intent::Spec& spec : intent::All()) {
    if (spec.name.rfind("host.", 0) == 0) hosts.insert(spec.name);
  }
  out.push_back({{"korvane", "sign", "--intent", "host."}, hosts});
  // sign signs destructive intents only, so it is offered only those.
  out.push_back(
      {{"korvane", "sign", "--intent", ""},
       {"host.reboot", "packages.applyAll", "service.restart", "service.start", "service.stop"}});
  out.push_back({{"korvane", "sign", "--intent", "packages."}, {"packages.applyAll"}});
  out.push_back({{"korvane", "completion", ""}, {"bash", "zsh", "fish"}});
  out.push_back({{"korvane", "key", "generate", "--algorithm", ""}, {"ed25519", "ecdsa-p256"}});
  out.push_back({{"korvane", "key", "generate", "--protection-level", ""}, {"hsm", "software"}});
  // Files for a key, directories only for the state directory.
  out.push_back({{"korvane", "sign", "--key", files / "o"}, {files / "ops.key", files / "old"}});
  out.push_back({{"korvane", "enroll", "--state-dir", files / "o"}, {files / "old"}});
  // A value nothing can suggest is not mistaken for a flag.
  out.push_back({{"korvane", "sign", "--host", ""}, {}});
  return out;
}

TEST(CompletionTest, EachShellOffersWhatTheTablesDefine) {
  TempDir files;
  files.WriteFile("ops.key", "");
  ASSERT_EQ(RunProgram({"/bin/mkdir", files / "old"}).status, 0);
  const std::vector<Expectation> want = expectations(files);
  std::vector<Line> lines;
  for (const Expectation& e : want) lines.push_back(e.line);
  for (std::string_view shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    TempDir dir;
    const std::vector<std::set<std::string>> got = complete(shell, lines, dir);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(joined(want[i].line));
      EXPECT_THAT(baseNames(got[i]), UnorderedElementsAreArray(baseNames(want[i].offers)));
    }
  }
}

// File names holding glob characters or a line feed are offered as
// themselves in bash, under each of the glob options a user may have set.
TEST(CompletionTest, BashOffersFileNamesAsTheyAre) {
  TempDir files;
  for (const char* name : {"hosts[eu].txt", "hostse.txt", "!(x).json", "x.json", "a\nb", "ab"}) {
    files.WriteFile(name, "");
  }
  ASSERT_EQ(RunProgram({"/bin/mkdir", files / "h[d]"}).status, 0);
  TempDir dir;
  dir.WriteFile("korvane.bash", script("bash"));
  // Offers NUL-terminated, so a line feed in a name survives.
  std::string driver =
      "source " + dir / "korvane.bash" +
      "\n"
      "c() { COMP_WORDS=(korvane \"$@\"); COMP_CWORD=$#; COMPREPLY=(); _korvane;"
      " (( ${#COMPREPLY[@]} )) && printf '%s\\0' \"${COMPREPLY[@]}\"; printf '=\\0'; }\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"sign --hosts-file " + quoted(files / "hosts["), {files / "hosts[eu].txt"}},
      {"sign --hosts-file " + quoted(files / "!("), {files / "!(x).json"}},
      {"sign --hosts-file " + quoted(files / "a"), {files / "a\nb", files / "ab"}},
      {"sign --hosts-file " + quoted(files / "none"), {}},
      {"enroll --state-dir " + quoted(files / "h"), {files / "h[d]"}},
  };
  for (const char* options : {"", "shopt -s nullglob", "shopt -s failglob", "shopt -s extglob",
                              "shopt -s nullglob failglob extglob dotglob"}) {
    driver += std::string(options) + "\n";
    for (const auto& [words, _] : cases) driver += "c " + words + "\n";
    driver += "shopt -u nullglob failglob extglob dotglob\n";
  }
  dir.WriteFile("driver.bash", driver);
  korvane::testing::Outcome got =
      RunProgram("/bin/bash", {{"--norc", "--noprofile", dir / "driver.bash"},
                               "",
                               {"PATH=/usr/bin:/bin", "HOME=" + dir.path()}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  std::vector<std::set<std::string>> offers(1);
  for (size_t at = 0, end; (end = got.out.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string word = got.out.substr(at, end - at);
    if (word == "=") {
      offers.emplace_back();
    } else {
      offers.back().insert(word);
    }
  }
  ASSERT_EQ(offers.size(), 5 * cases.size() + 1) << got.out;
  for (size_t i = 0; i + 1 < offers.size(); ++i) {
    SCOPED_TRACE(cases[i % cases.size()].first + " under option set " +
                 std::to_string(i / cases.size()));
    const auto& want = cases[i % cases.size()].second;
    EXPECT_EQ(offers[i], std::set<std::string>(want.begin(), want.end()));
  }
}

// fish shows a description beside each candidate: an intent's is its
// catalogue summary, and the flag keeps its own help.
TEST(CompletionTest, FishDescribesEachIntent) {
  TempDir dir;
  dir.WriteFile("korvane.fish", script("fish"));
  dir.WriteFile("driver.fish", "source " + dir / "korvane.fish" +
                                   "\n"
                                   "complete -C 'korvane sign --intent '\n"
                                   "echo ==\n"
                                   "complete -C 'korvane sign --inte'\n");
  korvane::testing::Outcome got = RunProgram(
      "/usr/bin/fish",
      {{"--no-config", dir / "driver.fish"}, "", {"PATH=/usr/bin:/bin", "HOME=" + dir.path()}});
  ASSERT_EQ(got.status, 0) << got.err;
  std::string want;
  for (const intent::Spec& spec : intent::All()) {
    if (spec.cls.RequiresOfflineSignature()) want += spec.name + "\t" + spec.summary + "\n";
  }
  want += "==\n--intent\tthe catalogue member, for example service.restart\n";
  EXPECT_EQ(got.out, want);
}

TEST(CompletionTest, ScriptsParseAndUnknownShellsHaveNone) {
  TempDir dir;
  const std::pair<const char*, std::vector<std::string>> checks[] = {
      {"bash", {"/bin/bash", "-n"}},
      {"zsh", {"/usr/bin/zsh", "-n"}},
      {"fish", {"/usr/bin/fish", "--no-execute"}},
  };
  for (const auto& [shell, argv] : checks) {
    SCOPED_TRACE(shell);
    dir.WriteFile(shell, script(shell));
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    args.push_back(dir / shell);
    korvane::testing::Outcome got = RunProgram(argv[0], {args, "", {"HOME=" + dir.path()}});
    EXPECT_EQ(got.status, 0) << got.err;
  }
  EXPECT_FALSE(completionScript("tcsh").has_value());
  EXPECT_FALSE(completionScript("").has_value());
}

// A flag whose value completion suggests must still exist somewhere.
TEST(CompletionTest, ValueTablesNameDefinedFlags) {
  std::set<std::string> defined;
  for (const CommandInfo& c : commands()) {
    for (const flags::Definition& d : c.flags) defined.insert(d.name);
  }
  for (std::string_view flag : valueCompletedFlags()) {
    EXPECT_TRUE(defined.count(std::string(flag)) != 0)
        << "completion suggests values for --" << flag << ", which no command defines";
  }
}

// The page of a command, and the options its OPTIONS lists name: every
// ".It Fl -name" line, grouped by the sub-command whose ".Ss" heads it.
std::map<std::string, std::set<std::string>> documentedFlags(const std::string& page,
                                                             const std::string& command) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(page);
  std::string words = command;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".Ss ", 0) == 0) words = command + " " + line.substr(4);
    if (line.rfind(".Sh ", 0) == 0) words = command;
    if (line.rfind(".It Fl -", 0) == 0) {
      const std::string rest = line.substr(8);
      out[words].insert(rest.substr(0, rest.find(' ')));
    }
  }
  return out;
}

const std::string kManDir = std::string(KORVANE_SOURCE_DIR) + "/man";

TEST(ManPagesTest, DescribeEveryFlagOfTheirCommandAndNoOther) {
  for (const CommandInfo& c : commands()) {
    if (!c.alias_of.empty() || c.summary.empty()) continue;
    const std::string command = c.words.substr(0, c.words.find(' '));
    const std::string name = "man/korvane-" + command + ".1";
    SCOPED_TRACE(name);
    const std::string page = ReadFile(kManDir + "/korvane-" + command + ".1");
    ASSERT_FALSE(page.empty()) << "korvane " << c.words << " has no manual page: write " << name;
    std::set<std::string> documented = documentedFlags(page, command)[c.words];
    for (const flags::Definition& d : c.flags) {
      EXPECT_TRUE(documented.count(d.name) != 0)
          << name << " does not describe --" << d.name << " of korvane " << c.words
          << ": add \".It Fl -" << d.name << (d.value_word.empty() ? "" : " Ar " + d.value_word)
          << "\" to its OPTIONS list"
          << (c.words == command ? ""
                                 : " under \".Ss " + c.words.substr(command.size() + 1) + "\"");
      documented.erase(d.name);
    }
    documented.erase("help");
    for (const std::string& stale : documented) {
      ADD_FAILURE() << name << " describes --" << stale << ", which korvane " << c.words
                    << " does not define: remove it";
    }
  }
}

// The overview lists every command word and every page is one of a command.
TEST(ManPagesTest, OverviewListsEveryCommandAndNoPageIsStale) {
  const std::string overview = ReadFile(kManDir + "/korvane.1");
  std::set<std::string> pages = {"korvane.1", "korvane-trusted-signers.5"};
  for (const CommandInfo& c : commands()) {
    const std::string command = c.words.substr(0, c.words.find(' '));
    EXPECT_NE(overview.find(".It Cm " + command), std::string::npos)
        << "man/korvane.1 does not list the command " << command;
    if (c.alias_of.empty() && !c.summary.empty()) pages.insert("korvane-" + command + ".1");
  }
  korvane::testing::Outcome listed = RunProgram({"/bin/ls", kManDir});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::istringstream in(listed.out);
  for (std::string file; std::getline(in, file);) {
    EXPECT_TRUE(pages.count(file) != 0) << "man/" << file << " names no command of the program";
  }
}

TEST(ManPagesTest, PassTheLinter) {
  korvane::testing::Outcome listed = RunProgram({"/bin/ls", kManDir});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::istringstream in(listed.out);
  for (std::string file; std::getline(in, file);) {
    SCOPED_TRACE(file);
    korvane::testing::Outcome lint =
        RunProgram({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", kManDir + "/" + file});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  }
}

}  // namespace
}  // namespace korvane::cmd
