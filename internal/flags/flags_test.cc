/*
 * Runs whole command lines through a FlagSet and compares what is left behind: the returned
 * status, the text written, the flags' values, which flags count as given, and the arguments not
 * consumed. The larger tests share one fixture whose definitions and expected listing must agree
 * word for word. Smaller sets cover headings, value words, custom usage and help flags, and the
 * last two tests look at Parse while a recorder listens and at definitions that end the process.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::flags {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using std::chrono::hours;

// The listing of the set that testSet builds, in name order.
constexpr std::string_view kListing =
    "  -force\n"
    "    \tconfirm without asking (default true)\n"
    "  -host URL\n"
    "    \tcontrol-plane URL\n"
    "  -key string\n"
    "    \tkey reference (default \"file:signer.key\")\n"
    "  -level int\n"
    "    \tverbosity (default -3)\n"
    "  -n int\n"
    "    \tcount\n"
    "  -note string\n"
    "    \tfree `text\n"
    "  -ttl duration\n"
    "    \tvalidity\n"
    "    \twindow (default 1h0m0s)\n"
    "  -v\tverbose\n"
    "  -wait duration\n"
    "    \ttime to wait\n"
    "  -yes\n"
    "    \tskip the confirmation\n";

// Members are initialised in the order written, so out and set must stay ahead of the pointers,
// which are what the definitions return and what Parse writes through. A flag added here also
// needs an entry in kListing, in values() and in the word list of the recorder test.
struct testSet {
  std::ostringstream out;
  FlagSet set{"sign"};
  // A switch that starts true lets rows such as --force=false show a change, and its default is
  // listed because it is not the zero value.
  bool* force = set.Bool("force", true, "confirm without asking");
  // The word in back quotes becomes the value's name in the listing, -host URL, and the text keeps
  // it without the quotes.
  std::string* host = set.String("host", "", "control-plane `URL`");
  std::string* key = set.String("key", "file:signer.key", "key reference");
  // A default other than zero is listed, here as (default -3); n below defaults to 0 and gets no
  // such note.
  int64_t* level = set.Int("level", -3, "verbosity");
  int64_t* n = set.Int("n", 0, "count");
  // One unpaired back quote names nothing: the value's word falls back to string and the quote
  // stays in the text.
  std::string* note = set.String("note", "", "free `text");
  // The line break checks that the listing indents the second line of a help text like the first;
  // the default follows the last line.
  text::Duration* ttl = set.Duration("ttl", hours(1), "validity\nwindow");
  bool* v = set.Bool("v", false, "verbose");
  text::Duration* wait = set.Duration("wait", text::Duration(0), "time to wait");
  bool* yes = set.Bool("yes", false, "skip the confirmation");

  testSet() { set.SetOutput(&out); }

  // Every flag's current value as text.
  std::map<std::string, std::string> values() const {
    // Keys must equal the flag names, since the Parse test uses them for IsSet and for overwriting
    // defaults. Durations come back in canonical form: 1h30m reads 1h30m0s.
    return {{"force", *force ? "true" : "false"},
            {"host", *host},
            {"key", *key},
            {"level", std::to_string(*level)},
            {"n", std::to_string(*n)},
            {"note", *note},
            {"ttl", text::FormatDuration(*ttl)},
            {"v", *v ? "true" : "false"},
            {"wait", text::FormatDuration(*wait)},
            {"yes", *yes ? "true" : "false"}};
  }
};

// Help and errors both return a failed status; they differ in that help matches ErrHelp and prints
// the listing with no message before it.
enum class Outcome { kOk, kHelp, kError };

TEST(FlagSetTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;                     // the error's text for kError
    // Flags handled before an error keep their effect: -v --ttl fails on ttl, yet v is true and
    // counts as given. A flag whose value was rejected is absent here.
    std::map<std::string, std::string> set;  // flags given, with their values afterwards
    // An undefined flag is consumed, so --nope=1 x leaves x, while an argument with bad syntax
    // stays: ---x leaves ---x.
    std::vector<std::string> rest;           // Args() afterwards
    std::string hint = {};                   // the line printed after the message, if any
  };
  // A duration that does not parse is followed by the form durations take.
  const std::string form =
      "A duration is a number and a unit, one of ns, us, ms, s, m and h, repeated as needed: "
      "90s, 45m, 1h30m; for days count hours (2 days is 48h).\n";
  // The integer rows fix the base by prefix: 0x1F is 31, 010 and 0o10 are 8, 0b101 is 5, and 08
  // fails because 8 is no octal digit. Single underscores between digits pass, as in 1_000, while
  // 1_, _1 and 1__0 fail. Both ends of int64_t are accepted, and one step beyond either is a range
  // error, not a parse error. A flag that needs a value takes the next argument whatever it looks
  // like, as in -key --yes; a switch does not, so --yes false leaves false as a plain word, which
  // ends parsing.
  const Case cases[] = {
      {{}, Outcome::kOk, "", {}, {}},
      // Values after '=' or in the next argument, with one or two dashes.
      {{"-key", "file:a"}, Outcome::kOk, "", {{"key", "file:a"}}, {}},
      {{"--key", "file:a"}, Outcome::kOk, "", {{"key", "file:a"}}, {}},
      {{"-key=file:a", "rest"}, Outcome::kOk, "", {{"key", "file:a"}}, {"rest"}},
      {{"--key=file:a"}, Outcome::kOk, "", {{"key", "file:a"}}, {}},
      {{"-key=a=b"}, Outcome::kOk, "", {{"key", "a=b"}}, {}},
      {{"-key="}, Outcome::kOk, "", {{"key", ""}}, {}},
      {{"-key", "--yes"}, Outcome::kOk, "", {{"key", "--yes"}}, {}},
      {{"-key", ""}, Outcome::kOk, "", {{"key", ""}}, {}},
      {{"-key", "a", "-key", "b"}, Outcome::kOk, "", {{"key", "b"}}, {}},
      {{"-host", "https://cp.example", "-note", "x y"},
       Outcome::kOk,
       "",
       {{"host", "https://cp.example"}, {"note", "x y"}},
       {}},
      // Switches take no separate argument but accept =value.
      {{"-yes"}, Outcome::kOk, "", {{"yes", "true"}}, {}},
      {{"--yes", "false"}, Outcome::kOk, "", {{"yes", "true"}}, {"false"}},
      {{"-v", "--yes", "word"}, Outcome::kOk, "", {{"v", "true"}, {"yes", "true"}}, {"word"}},
      {{"-yes=true"}, Outcome::kOk, "", {{"yes", "true"}}, {}},
      {{"-yes=1"}, Outcome::kOk, "", {{"yes", "true"}}, {}},
      {{"-yes=T"}, Outcome::kOk, "", {{"yes", "true"}}, {}},
      {{"-yes=TRUE"}, Outcome::kOk, "", {{"yes", "true"}}, {}},
      {{"-yes=True"}, Outcome::kOk, "", {{"yes", "true"}}, {}},
      {{"--force=false"}, Outcome::kOk, "", {{"force", "false"}}, {}},
      {{"--force=0"}, Outcome::kOk, "", {{"force", "false"}}, {}},
      {{"--force=f"}, Outcome::kOk, "", {{"force", "false"}}, {}},
      {{"--force=FALSE"}, Outcome::kOk, "", {{"force", "false"}}, {}},
      {{"--force=False"}, Outcome::kOk, "", {{"force", "false"}}, {}},
      {{"-yes=yes"},
       Outcome::kError,
       R"(invalid boolean value "yes" for -yes: parse error)",
       {},
       {}},
      {{"-yes=tRUE"},
       Outcome::kError,
       R"(invalid boolean value "tRUE" for -yes: parse error)",
       {},
       {}},
      {{"-yes="}, Outcome::kError, R"(invalid boolean value "" for -yes: parse error)", {}, {}},
      // Durations.
      {{"-ttl", "1h30m"}, Outcome::kOk, "", {{"ttl", "1h30m0s"}}, {}},
      {{"-ttl", "-1h"}, Outcome::kOk, "", {{"ttl", "-1h0m0s"}}, {}},
      {{"--ttl=0"}, Outcome::kOk, "", {{"ttl", "0s"}}, {}},
      {{"-ttl=1.5h"}, Outcome::kOk, "", {{"ttl", "1h30m0s"}}, {}},
      {{"-wait", "90s"}, Outcome::kOk, "", {{"wait", "1m30s"}}, {}},
      {{"-ttl", "1x"},
       Outcome::kError,
       R"(invalid value "1x" for flag -ttl: parse error)",
       {},
       {},
       form},
      {{"-ttl=10"},
       Outcome::kError,
       R"(invalid value "10" for flag -ttl: parse error)",
       {},
       {},
       form},
      {{"-ttl", ""},
       Outcome::kError,
       R"(invalid value "" for flag -ttl: parse error)",
       {},
       {},
       form},
      {{"-ttl=1\xff"},
       Outcome::kError,
       R"(invalid value "1\xff" for flag -ttl: parse error)",
       {},
       {},
       form},
      // Integers.
      {{"-n", "42"}, Outcome::kOk, "", {{"n", "42"}}, {}},
      {{"-n=-12"}, Outcome::kOk, "", {{"n", "-12"}}, {}},
      {{"-n=+7"}, Outcome::kOk, "", {{"n", "7"}}, {}},
      {{"-n=0x1F"}, Outcome::kOk, "", {{"n", "31"}}, {}},
      {{"-n=010"}, Outcome::kOk, "", {{"n", "8"}}, {}},
      {{"-n=0o10"}, Outcome::kOk, "", {{"n", "8"}}, {}},
      {{"-n=0b101"}, Outcome::kOk, "", {{"n", "5"}}, {}},
      {{"-n=1_000"}, Outcome::kOk, "", {{"n", "1000"}}, {}},
      {{"-n=0"}, Outcome::kOk, "", {{"n", "0"}}, {}},
      {{"-n=-9223372036854775808"}, Outcome::kOk, "", {{"n", "-9223372036854775808"}}, {}},
      {{"-n=9223372036854775807"}, Outcome::kOk, "", {{"n", "9223372036854775807"}}, {}},
      {{"-n=9223372036854775808"},
       Outcome::kError,
       R"(invalid value "9223372036854775808" for flag -n: value out of range)",
       {},
       {}},
      {{"-n=-9223372036854775809"},
       Outcome::kError,
       R"(invalid value "-9223372036854775809" for flag -n: value out of range)",
       {},
       {}},
      {{"-n=99999999999999999999"},
       Outcome::kError,
       R"(invalid value "99999999999999999999" for flag -n: value out of range)",
       {},
       {}},
      {{"-n=12a"}, Outcome::kError, R"(invalid value "12a" for flag -n: parse error)", {}, {}},
      {{"-n=08"}, Outcome::kError, R"(invalid value "08" for flag -n: parse error)", {}, {}},
      {{"-n=0x"}, Outcome::kError, R"(invalid value "0x" for flag -n: parse error)", {}, {}},
      {{"-n=-"}, Outcome::kError, R"(invalid value "-" for flag -n: parse error)", {}, {}},
      {{"-n=_1"}, Outcome::kError, R"(invalid value "_1" for flag -n: parse error)", {}, {}},
      {{"-n=1__0"}, Outcome::kError, R"(invalid value "1__0" for flag -n: parse error)", {}, {}},
      {{"-n=1_"}, Outcome::kError, R"(invalid value "1_" for flag -n: parse error)", {}, {}},
      {{"-n= 1"}, Outcome::kError, R"(invalid value " 1" for flag -n: parse error)", {}, {}},
      // Where parsing stops.
      {{"--", "-key", "x"}, Outcome::kOk, "", {}, {"-key", "x"}},
      {{"-yes", "--", "--"}, Outcome::kOk, "", {{"yes", "true"}}, {"--"}},
      {{"-", "-key", "x"}, Outcome::kOk, "", {}, {"-", "-key", "x"}},
      {{"word", "-key", "x"}, Outcome::kOk, "", {}, {"word", "-key", "x"}},
      {{"", "-yes"}, Outcome::kOk, "", {}, {"", "-yes"}},
      {{"-v", "x", "-yes"}, Outcome::kOk, "", {{"v", "true"}}, {"x", "-yes"}},
      // Errors.
      {{"-key"}, Outcome::kError, "flag needs an argument: -key", {}, {}},
      {{"-v", "--ttl"}, Outcome::kError, "flag needs an argument: -ttl", {{"v", "true"}}, {}},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope", {}, {}},
      {{"--nope=1", "x"}, Outcome::kError, "flag provided but not defined: -nope", {}, {"x"}},
      {{"-Key", "x"}, Outcome::kError, "flag provided but not defined: -Key", {}, {"x"}},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x", {}, {"---x"}},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", {}, {"-=x"}},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x", {}, {"--=x"}},
      // Requests for help, when no flag of that name is defined.
      {{"-h"}, Outcome::kHelp, "", {}, {}},
      {{"--h"}, Outcome::kHelp, "", {}, {}},
      {{"-help"}, Outcome::kHelp, "", {}, {}},
      {{"--help", "x"}, Outcome::kHelp, "", {}, {"x"}},
      {{"-help=false"}, Outcome::kHelp, "", {}, {}},
      {{"-key", "a", "-h"}, Outcome::kHelp, "", {{"key", "a"}}, {}},
      {{"--", "-h"}, Outcome::kOk, "", {}, {"-h"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += text::Quote(a) + " ";
    SCOPED_TRACE(trace);

    testSet t;
    const std::map<std::string, std::string> defaults = t.values();
    const errors::Status st = t.set.Parse(c.args);

    const std::string listing = "Usage of sign:\n" + std::string(kListing);
    switch (c.outcome) {
      case Outcome::kOk:
        ASSERT_THAT(st, IsOk());
        EXPECT_EQ(t.out.str(), "");
        break;
      case Outcome::kHelp:
        // ASSERT leaves the test body on failure, so st.error() is reached only with a failed
        // status.
        ASSERT_THAT(st, Not(IsOk()));
        EXPECT_TRUE(errors::Is(st.error(), ErrHelp));
        EXPECT_EQ(st.error().Text(), "flag: help requested");
        EXPECT_EQ(t.out.str(), listing);
        break;
      case Outcome::kError:
        ASSERT_THAT(st, Not(IsOk()));
        EXPECT_FALSE(errors::Is(st.error(), ErrHelp));
        EXPECT_EQ(st.error().Text(), c.message);
        // The hint comes between message and listing: -ttl=10 prints the message, the form
        // durations take, then the listing. For the other errors it is empty.
        EXPECT_EQ(t.out.str(), c.message + "\n" + c.hint + listing);
        break;
    }

    // Starting from the defaults makes the flags a row does not name count too: a stray write to
    // one of them fails the comparison.
    std::map<std::string, std::string> want = defaults;
    for (const auto& [name, value] : c.set) want[name] = value;
    EXPECT_EQ(t.values(), want);
    for (const auto& [name, value] : defaults) {
      // Being given is separate from having a changed value: -n=0 leaves n at its default of 0,
      // yet IsSet must be true.
      EXPECT_EQ(t.set.IsSet(name), c.set.count(name) == 1) << name;
    }
    EXPECT_EQ(t.set.Args(), c.rest);
  }
}

TEST(FlagSetTest, ListingAndNames) {
  testSet t;
  EXPECT_EQ(t.set.Name(), "sign");
  EXPECT_EQ(&t.set.Output(), &t.out);
  t.set.PrintDefaults();
  EXPECT_EQ(t.out.str(), kListing);

  // A set without a name has a bare heading; kind words come from back quotes
  // even on a switch.
  std::ostringstream out;
  FlagSet unnamed("");
  unnamed.SetOutput(&out);
  unnamed.Bool("x", false, "use `mode` for\nthe run");
  // Defined after x but listed before it, as the listing goes by name. The default is printed
  // quoted and escaped, so its line break does not split the entry.
  unnamed.String("s", "a\"b\n", "");
  ASSERT_THAT(unnamed.Parse({"-help"}), Not(IsOk()));
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -s string\n"
            "    \t (default \"a\\\"b\\n\")\n"
            "  -x mode\n"
            "    \tuse mode for\n"
            "    \tthe run\n");
}

// A help text that quotes a command line would otherwise lend the listing
// its words as the value's name.
TEST(FlagSetTest, PlaceholderNamesTheValue) {
  std::ostringstream out;
  FlagSet set("sign");
  set.SetOutput(&out);
  set.String("key", "", "a path from `korvane key generate`, or a reference");
  // Placeholder replaces only the value's word; the quoted phrase stays in the help text, without
  // its back quotes.
  set.Placeholder("key", "reference");
  set.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -key reference\n    \ta path from korvane key generate, or a reference\n");
  EXPECT_EQ(set.Definitions().front().value_word, "reference");
}

TEST(FlagSetTest, CustomUsageFollowsTheMessage) {
  std::ostringstream out;
  FlagSet set("enroll");
  set.SetOutput(&out);
  // The callback takes the place of the whole built-in usage, heading included, while an error's
  // message is still printed before it. It writes through a reference, so out has to live as long
  // as the set can call it.
  set.SetUsage([&] { out << "custom usage\n"; });
  set.String("url", "", "control-plane URL");

  const errors::Status bad = set.Parse({"-token", "x"});
  ASSERT_THAT(bad, Not(IsOk()));
  EXPECT_EQ(out.str(), "flag provided but not defined: -token\ncustom usage\n");

  out.str("");
  const errors::Status help = set.Parse({"--help"});
  ASSERT_THAT(help, Not(IsOk()));
  EXPECT_TRUE(errors::Is(help.error(), ErrHelp));
  EXPECT_EQ(out.str(), "custom usage\n");
}

// A defined h takes -h away from the help request; the name help is looked up on its own and,
// undefined here, still makes Parse fail.
TEST(FlagSetTest, DefinedHelpFlagsAreOrdinaryFlags) {
  std::ostringstream out;
  FlagSet set("tool");
  set.SetOutput(&out);
  bool* h = set.Bool("h", false, "host mode");
  ASSERT_THAT(set.Parse({"-h"}), IsOk());
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
  const errors::Status help = set.Parse({"-help"});
  EXPECT_THAT(help, Not(IsOk()));
}

// A recorder learns a set's flags through Parse, which then neither parses
// nor prints; once the recorder is gone Parse is itself again.
TEST(FlagSetTest, RecorderListsInsteadOfParsing) {
  testSet t;
  {
    Recorder outer;
    {
      Recorder inner;
      // Had this been parsed, -bogus would give an undefined-flag error and -yes would switch yes
      // on; ErrRecorded and the checks at the end rule out both.
      const errors::Status parsed = t.set.Parse({"-yes", "-bogus"});
      ASSERT_THAT(parsed, Not(IsOk()));
      EXPECT_TRUE(errors::Is(parsed.error(), ErrRecorded));
      ASSERT_EQ(inner.Sets().size(), 1u);
      const Recorded& got = inner.Sets().front();
      EXPECT_EQ(got.name, "sign");
      std::vector<std::string> words;
      // A switch has an empty value word, which leaves the trailing space in entries such as
      // "force ".
      for (const Definition& d : got.flags) words.push_back(d.name + " " + d.value_word);
      EXPECT_EQ(words, (std::vector<std::string>{"force ", "host URL", "key string", "level int",
                                                 "n int", "note string", "ttl duration", "v ",
                                                 "wait duration", "yes "}));
      // Definitions come in name order, so index 1 is host and 2 is key. A string's default text
      // carries its quotes, as in the listing.
      EXPECT_EQ(got.flags[1].usage, "control-plane URL");
      EXPECT_EQ(got.flags[2].default_text, "\"file:signer.key\"");
      EXPECT_FALSE(got.flags[2].default_is_zero);
      // host defaults to the empty string, the zero value, which is why the listing shows no
      // default for it.
      EXPECT_TRUE(got.flags[1].default_is_zero);
    }
    // The inner recorder handed listening back to the outer one.
    EXPECT_THAT(t.set.Parse({}), Not(IsOk()));
    // One set, from the call just above; the inner recorder's call was not passed on, or there
    // would be two.
    EXPECT_EQ(outer.Sets().size(), 1u);
  }
  EXPECT_EQ(t.out.str(), "");
  EXPECT_FALSE(*t.yes);
  ASSERT_THAT(t.set.Parse({"-yes"}), IsOk());
  EXPECT_TRUE(*t.yes);
}

// A wrong definition ends the process instead of returning an error, so each row runs as a death
// test and matches the text left on stderr.
TEST(FlagSetDeathTest, BadDefinitionsAbort) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"key", "flags: sign: flag redefined: key"},
      {"", "flags: sign: flag with an empty name"},
      {"-key", "flags: sign: flag \"-key\" begins with -"},
      {"a=b", "flags: sign: flag \"a=b\" contains ="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so the set is built inside it. Each row defines key
    // first; only the first row's name collides with it, and the others fail on the name itself.
    EXPECT_DEATH(
        {
          FlagSet set("sign");
          set.String("key", "", "");
          set.String(c.name, "", "");
        },
        c.message);
  }
}

}  // namespace
}  // namespace korvane::flags
