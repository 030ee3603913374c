/*
 * Checks the log line's text with a fixed instant and a chosen time zone, then checks that Log
 * writes only during the life of an Installed. The FormatLine tests can compare whole lines
 * because LocalZone pins the zone for a scope; the Log test reads the real clock and so matches
 * the timestamp by pattern.
 */
#include "internal/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace korvane::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T13:22:57.042Z
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::seconds(1797340977)) + 42ms;

// Sets TZ for a scope and puts the previous state back. It changes the environment of the whole
// process, and tzset is called after each change so that the C library's local time follows it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
    // returned.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from one set to an empty string, so the destructor knows whether to restore
  // or remove it.
  bool had_ = false;
};

TEST(FormatLine, TimeIsLocalWithMilliseconds) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC as positive, so the signs flip: CET-1 prints
  // +01:00, and XST5:30 prints -05:30, turning 13:22 into 07:52.
  const Case cases[] = {
      {"UTC0", "time=2026-12-15T13:22:57.042Z level=INFO msg=m"},
      {"CET-1", "time=2026-12-15T14:22:57.042+01:00 level=INFO msg=m"},
      {"XST5:30", "time=2026-12-15T07:52:57.042-05:30 level=INFO msg=m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    LocalZone zone(c.tz);
    EXPECT_EQ(FormatLine(kWhen, Level::kInfo, "m", {}), c.want);
  }
}

TEST(FormatLine, QuotesOnlyWhatWouldBeAmbiguous) {
  LocalZone zone("UTC0");
  const std::string prefix = "time=2026-12-15T13:22:57.042Z ";
  struct Case {
    std::string name;
    Level level;
    std::string msg;
    std::initializer_list<Attr> attrs;
    std::string want;
  };
  const errors::Error err("agent: reading /x: no such file");
  // The expected text is written out in full, escapes included. The last case also pins overload
  // choice in Attr: true must come out as the word, not as 1 through the integer template.
  const Case cases[] = {
      {"bare",
       Level::kInfo,
       "installing",
       {{"source", "/tmp/a"}},
       "level=INFO msg=installing source=/tmp/a"},
      {"blank",
       Level::kWarn,
       "installing local file",
       {},
       "level=WARN msg=\"installing local file\""},
      {"empty value", Level::kError, "x", {{"k", ""}}, "level=ERROR msg=x k=\"\""},
      {"equals and quote",
       Level::kInfo,
       "a=b",
       {{"k", "say \"hi\""}},
       "level=INFO msg=\"a=b\" k=\"say \\\"hi\\\"\""},
      {"control", Level::kInfo, "x", {{"k", "a\nb\tc"}}, "level=INFO msg=x k=\"a\\nb\\tc\""},
      {"invalid utf-8", Level::kInfo, "x", {{"k", "a\xff"}}, "level=INFO msg=x k=\"a\\xff\""},
      {"non-ASCII printable", Level::kInfo, "x", {{"k", "grüße"}}, "level=INFO msg=x k=grüße"},
      {"no-break space",
       Level::kInfo,
       "x",
       {{"k", "a\u00a0b"}},
       "level=INFO msg=x k=\"a\\u00a0b\""},
      {"numbers, switches and errors",
       Level::kWarn,
       "x",
       {{"n", 42}, {"neg", -1}, {"ok", true}, {"error", err}},
       "level=WARN msg=x n=42 neg=-1 ok=true error=\"agent: reading /x: no such file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(kWhen, c.level, c.msg, c.attrs), prefix + c.want);
  }
}

std::string readAll(std::FILE* f) {
  // The position stands at the end after the writes, and a stream needs repositioning before it
  // switches from writing to reading.
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Log, WritesOnlyWhileInstalled) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Info("before");
  {
    // The inner block ends the installation before the stream is read and closed, and makes the
    // later Error call fall outside it.
    Installed installed(f);
    Info("installing local file", {{"source", "/a"}, {"destination", "/b"}});
    Warn("careful");
  }
  Error("after");
  const std::string got = readAll(f);
  std::fclose(f);
  // MatchesRegex must match the entire text, so a stray line from the calls before or after the
  // block would fail the test too.
  EXPECT_THAT(got,
              ::testing::MatchesRegex("time=[-0-9T:.Z+]+ level=INFO msg=\"installing local file\" "
                                      "source=/a destination=/b\n"
                                      "time=[-0-9T:.Z+]+ level=WARN msg=careful\n"));
}

}  // namespace
}  // namespace korvane::log
