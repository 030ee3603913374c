/*
 * Checks quoting, UTF-8 decoding, white space, ASCII, hexadecimal and percent helpers, durations
 * and times, largely with tables of inputs and results written out by hand. Each table loop sets a
 * SCOPED_TRACE, so a failure names its row. The rows lean towards edges: bytes just outside a
 * valid range, the ends of int64_t, and the first and last instants of a Time. The time tests
 * build instants with at() and switch zones with LocalZone, which changes TZ for the whole process
 * while it lives. Two tests feed a formatter's output back to its parser.
 */
#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "internal/testing/status.h"

namespace korvane::text {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using namespace std::string_literals;

TEST(QuoteTest, Table) {
  struct Case {
    // A std::string rather than a char pointer, because a row may hold a NUL: "\0"s is one byte
    // long, where the plain literal would convert to an empty string.
    std::string in;
    std::string want;
  };
  // Some literals are cut in two after a \x escape because the escape takes in every hexadecimal
  // digit that follows: "\x82a" would be read as a single number. In the E2 82 row followed by
  // 'a', the two bytes are escaped one at a time and the letter survives as text.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"tab\tnl\nquote\"back\\", R"("tab\tnl\nquote\"back\\")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\0"s, R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"e\u0301", "\"e\u0301\""},        // combining mark stays
      {"\U0001F600", "\"\U0001F600\""},  // emoji stays
      {"\uFFFD", "\"\uFFFD\""},          // a valid U+FFFD stays
      {"\u00a0", R"("\u00a0")"},         // no-break space is not printable
      {"\u0085", R"("\u0085")"},         // C1 control
      {"\u00ad", R"("\u00ad")"},         // soft hyphen, a format character
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},  // format character above the BMP
      {"\U000F0000", R"("\U000f0000")"},  // private use
      {"\U0010FFFF", R"("\U0010ffff")"},  // unassigned
      {"\xff", R"("\xff")"},
      {"a\xffz", R"("a\xffz")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800 in UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong three-byte form
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82"
       "a",
       R"("\xe2\x82a")"},             // truncated sequence, then ASCII
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated at the end
      {"\x80", R"("\x80")"},          // lone continuation byte
  };
  for (const Case& c : cases) {
    // Traces the expected text, which stays readable where the input holds control bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// ASCII is decided without the Unicode tables: its controls are not
// printable, everything else is; beyond ASCII the tables decide.
TEST(IsPrintTest, ASCIIAndBeyond) {
  for (char32_t c = 0; c < 0x80; ++c) {
    // The cast makes a failure print a number, as char32_t cannot be written to a plain stream.
    EXPECT_EQ(IsPrint(c), c >= 0x20 && c != 0x7F) << static_cast<uint32_t>(c);
  }
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  EXPECT_TRUE(IsPrint(U'\u65e5'));
  EXPECT_TRUE(IsPrint(U'\U0001F600'));
  EXPECT_FALSE(IsPrint(0x85));      // a C1 control
  EXPECT_FALSE(IsPrint(0x200B));    // a format character
  EXPECT_FALSE(IsPrint(0x3000));    // a space other than U+0020
  EXPECT_FALSE(IsPrint(0x110000));  // beyond Unicode
}

// By default tabs and line feeds stay, and other controls take the escapes that Quote uses.
// Backslashes are not doubled, so the result cannot be turned back with certainty: a typed \x1b
// looks the same as an escaped ESC byte.
TEST(EscapeControlsTest, Table) {
  struct Case {
    // Names the row in the trace, since the inputs hold terminal control sequences.
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text and its layout stay", "a b\tc\nd\n", "a b\tc\nd\n"},
      {"backslashes and quotes stay", R"(C:\x1b "q")", R"(C:\x1b "q")"},
      {"printable Unicode stays", "caf\u00e9 \u2014 \U0001F600", "caf\u00e9 \u2014 \U0001F600"},
      {"cursor up, erase line, carriage return", "runcmd\x1b[1A\x1b[2K\r",
       "runcmd\\x1b[1A\\x1b[2K\\r"},
      {"every other C0 control", "\x00\x07\x08\x0b\x0c\x1f"s, "\\x00\\a\\b\\v\\f\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls as UTF-8", "\u0085\u009b2J\u009d", "\\u0085\\u009b2J\\u009d"},
      {"a lone C1 byte is invalid UTF-8",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"other invalid UTF-8", "ok\xff\xc3", "ok\\xff\\xc3"},
      {"an encoded U+FFFD is text", "\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
  // Inside a one-line message a line feed would forge a line of its own.
  EXPECT_EQ(EscapeControls("used\nkorvane: Enrolled\tx\x1b", /*keep_line_breaks=*/false),
            "used\\nkorvane: Enrolled\\tx\\x1b");
}

// The limit counts bytes of the input, not characters or the length of the quoted result. The dots
// stand outside the closing quote and show that something was cut; text of exactly the limit has
// none.
TEST(QuoteExcerptTest, Table) {
  struct Case {
    const char* label;
    std::string in;
    size_t limit;
    std::string want;
  };
  // In the row with limit 3, the text is "ab" and two letters of two bytes each. The third byte
  // falls inside the first letter, so the cut moves back to 2. In the last row two bytes are kept
  // although they take eight characters once escaped.
  const Case cases[] = {
      {"short text is quoted whole", "ops\nlaptop", 64, "\"ops\\nlaptop\""},
      {"exactly the limit", std::string(64, 'a'), 64, "\"" + std::string(64, 'a') + "\""},
      {"one past the limit", std::string(65, 'a'), 64, "\"" + std::string(64, 'a') + "\"..."},
      {"a whole key file's worth", std::string(3000, 'K'), 64,
       "\"" + std::string(64, 'K') + "\"..."},
      {"no character is split", "ab\u00e9\u00e9", 3, "\"ab\"..."},
      {"invalid bytes count one each", "\xff\xfe\xfd", 2, "\"\\xff\\xfe\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(QuoteExcerpt(c.in, c.limit), c.want);
  }
}

// Three different results share kRuneError, and the width tells them apart: 0 for empty input, 1
// for a bad byte and 3 for a real U+FFFD.
TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  // The bad rows sit just outside what is allowed. C1 BF would be U+007F in two bytes, ED BF BF
  // the surrogate U+DFFF, and F0 8F BF BF U+FFFF in four bytes. F5 lies past the last lead byte,
  // and 28 is not a continuation byte.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\u00e9x", U'\u00e9', 2},
      {"\u20ac", U'\u20ac', 3},
      {"\U0010FFFF", U'\U0010FFFF', 4},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"\xc1\xbf", kRuneError, 1},
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
  }
  EXPECT_TRUE(ValidUTF8("caf\u00e9 \U0001F600"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  // ASCII is skipped a word at a time: a rune or a fault at any offset,
  // across a word's end too, is still found.
  for (size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    const std::string ascii(at, 'a');
    EXPECT_TRUE(ValidUTF8(ascii + "\U0001F600" + ascii));
    // The first three bytes of a four-byte emoji. With at = 0 the input ends too soon; otherwise
    // an 'a' stands where the fourth byte should be.
    EXPECT_FALSE(ValidUTF8(ascii + "\xf0\x9f\x98" + ascii));
    EXPECT_FALSE(ValidUTF8(ascii + "\x80"));
    EXPECT_FALSE(ValidUTF8(ascii + "\xed\xa0\x80" + ascii));  // a surrogate
  }
}

// The number of U+FFFD in the result shows how far the decoder steps after a fault: one byte, so a
// surrogate of three bytes gives three.
TEST(DecodeTest, ToValidUTF8ReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate, byte by byte
      {"\xe2\x82", "\uFFFD\uFFFD"},            // truncated at the end
      {"\xef\xbf\xbd", "\uFFFD"},              // a real U+FFFD stays one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
  }
}

TEST(SpaceTest, IsSpace) {
  // U+2000 and U+200A are the two ends of a range, listed to catch a bound that is off by one.
  const char32_t spaces[] = {U'\t',  U'\n',  U'\v',  U'\f',  U'\r',  U' ',   0x85,   0xA0,
                             0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_TRUE(IsSpace(c));
  }
  // Near misses: 0x84 lies just before U+0085 and U+200B just after U+200A. U+180E, U+2060 and
  // U+FEFF are invisible but are not white space.
  const char32_t others[] = {U'a',   0x00,   0x1C,   0x7F,   0x84,  0x180E,
                             0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD};
  for (char32_t c : others) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_FALSE(IsSpace(c));
  }
}

TEST(SpaceTest, TrimSpaceAndIsBlank) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the last row the first three bytes are a whole U+3000 and are trimmed. The two after them
  // are only the start of another, so they are invalid and kept.
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {"  a b \t\r\n", "a b"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085x\u0085", "x"},
      {"\u3000x y\u3000", "x y"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\v\f", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},                  // invalid bytes are kept
      {"x\xa0", "x\xa0"},                  // a lone A0 byte is not U+00A0
      {"\xc2 ", "\xc2"},                   // the lead byte of U+00A0 alone
      {"\xe3\x80", "\xe3\x80"},            // truncated U+3000
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
    // Ties the two functions together: text is blank exactly when trimming leaves nothing.
    EXPECT_EQ(IsBlank(c.in), c.want.empty());
  }
}

TEST(AsciiTest, CaseAndClasses) {
  // Every byte: only A-Z and a-z change case, and the classes agree with the
  // C locale's, so no locale and no byte above 0x7F can change an answer.
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // Above 0x7F this is negative where char is signed, so the helpers are also tried with
    // negative values.
    const auto c = static_cast<char>(i);
    const bool ascii = i < 0x80;
    // The C functions get i, not c, and only for ASCII: a negative char other than EOF would be
    // undefined for them.
    EXPECT_EQ(AsciiToLower(c), static_cast<char>(ascii ? std::tolower(i) : i));
    EXPECT_EQ(AsciiToUpper(c), static_cast<char>(ascii ? std::toupper(i) : i));
    EXPECT_EQ(AsciiIsSpace(c), ascii && std::isspace(i) != 0);
    EXPECT_EQ(AsciiIsDigit(c), ascii && std::isdigit(i) != 0);
    EXPECT_EQ(AsciiIsAlnum(c), ascii && std::isalnum(i) != 0);
  }
}

// Each row gives the lower-case form, then the text stripped on both sides, at the front and at
// the back. U+00A0 stays here, although TrimSpace removes it: these helpers know only ASCII white
// space.
TEST(AsciiTest, Strings) {
  struct Case {
    std::string in;
    std::string lower;
    std::string stripped;
    std::string leading;
    std::string trailing;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"Content-Type", "content-type", "Content-Type", "Content-Type", "Content-Type"},
      {" \t\n\v\f\rX-Amz \r\n", " \t\n\v\f\rx-amz \r\n", "X-Amz", "X-Amz \r\n", " \t\n\v\f\rX-Amz"},
      {" \t ", " \t ", "", "", ""},
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9", "\xc3\x89T\xc3\xa9",
       "\xc3\x89T\xc3\xa9"},  // bytes above 0x7F stay as they are
      {"\u00a0a\u00a0", "\u00a0a\u00a0", "\u00a0a\u00a0", "\u00a0a\u00a0", "\u00a0a\u00a0"},
      {"\0A\0"s, "\0a\0"s, "\0A\0"s, "\0A\0"s, "\0A\0"s},  // NUL is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(AsciiStrToLower(c.in), c.lower);
    EXPECT_EQ(StripAsciiWhitespace(c.in), c.stripped);
    EXPECT_EQ(StripLeadingAsciiWhitespace(c.in), c.leading);
    EXPECT_EQ(StripTrailingAsciiWhitespace(c.in), c.trailing);
    // Compares each input with its own lower-case form, so upper-case rows test folding and the
    // rest plain equality.
    EXPECT_TRUE(EqualsIgnoreCase(c.in, c.lower));
  }
  // A prefix is not a match; the lengths have to agree.
  EXPECT_FALSE(EqualsIgnoreCase("host", "hosts"));
  // The second bytes, 89 and A9, differ only in the bit that separates ASCII cases, but neither is
  // an ASCII letter.
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ only in the case bit
}

TEST(HexTest, ValueOfEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    // The test for a hexadecimal digit comes first because std::stoi throws when it finds no
    // number. For other bytes -1 is expected.
    const int want = std::isxdigit(i) != 0 ? std::stoi(std::string(1, c), nullptr, 16) : -1;
    EXPECT_EQ(HexValue(c), want);
  }
  // The s suffix keeps the leading NUL, which a plain literal would take for the end.
  EXPECT_EQ(HexEncode("\x00\x0f\xa0\xff"s), "000fa0ff");
  // The argument is a whole byte, and the digit comes from its low half: 0xab gives B.
  EXPECT_EQ(HexDigitUpper(0xab), 'B');
}

TEST(PercentTest, Encode) {
  struct Case {
    std::string in;
    PercentEncoding how;
    std::string want;
  };
  // With {} the rows keep letters, digits and "-._~" and encode the rest; keep adds further
  // characters to leave alone. When a space becomes a plus, a real plus has to become %2B, or the
  // two could not be told apart on decoding. An accented letter is encoded byte by byte, so U+00E9
  // gives %C3%A9.
  const Case cases[] = {
      {"", {}, ""},
      {"AZaz09-._~", {}, "AZaz09-._~"},
      {"a b+c/d", {}, "a%20b%2Bc%2Fd"},
      {"a b+c", {.keep = "", .space_as_plus = true}, "a+b%2Bc"},
      {"\x00\x7f\x80\xff"s, {}, "%00%7F%80%FF"},  // upper-case digits
      {"t$&+=:@/?#%", {.keep = "$&+=:@"}, "t$&+=:@%2F%3F%23%25"},
      {"caf\u00e9 au lait", {.keep = "", .space_as_plus = true}, "caf%C3%A9+au+lait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(PercentEncode(c.in, c.how), c.want);
    // Starts with some text already in place, so a version that overwrote its output would lose
    // the "x=" and fail.
    std::string appended = "x=";
    AppendPercentEncoded(appended, c.in, c.how);
    EXPECT_EQ(appended, "x=" + c.want);
  }
}

TEST(PercentTest, Decode) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::optional<std::string> want;
    // The index of the percent sign that begins the broken escape. In "%41%" the first escape is
    // whole and the last sign is at 3; in "x%%41" the sign at 1 is followed by "%4", which is no
    // pair of digits.
    size_t broken_at = 0;
  };
  const Case cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"a%20b%2fc%2F", false, "a b/c/"},
      {"%00%ff%FF", false, "\0\xff\xff"s},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%41%", false, std::nullopt, 3},  // ends inside an escape
      {"ab%4", false, std::nullopt, 2},
      {"%4g", true, std::nullopt, 0},  // not a hexadecimal escape
      {"x%%41", false, std::nullopt, 1},
      {"%+1", true, std::nullopt, 0},  // a plus inside an escape is no blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    // A value that no row expects as a position, so the check below also proves that a successful
    // decode leaves it alone.
    size_t broken_at = 99;
    EXPECT_EQ(PercentDecode(c.in, {.plus_as_space = c.plus_as_space}, &broken_at), c.want);
    EXPECT_EQ(broken_at, c.want ? 99 : c.broken_at);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // The rows cover each unit below a second, the trimming of zeros and both ends of int64_t. The
  // largest value is 9223372036 whole seconds: 2562047 hours leave 2836 seconds, which are 47
  // minutes and 16 seconds.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(100), "100ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {milliseconds(2500), "2.5s"},
      {seconds(30), "30s"},
      {minutes(45), "45m0s"},
      {minutes(65), "1h5m0s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {-hours(1), "-1h0m0s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(DurationTest, Parse) {
  // The two limits are not symmetric: 9223372036854775808ns is refused while the same number with
  // a minus sign is the smallest duration.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    std::optional<nanoseconds> want;  // empty: an error with err_text
    std::string err_text;
  };
  // An error names the unit as the parser cut it, up to the next digit or dot: "1e3s" complains of
  // "e" and "1h " of "h" with its blank. In "1500000h1500000h" each part fits on its own and only
  // the sum is too large, so the check on the total is what refuses it.
  const Case cases[] = {
      {"0", nanoseconds(0), ""},
      {"-0", nanoseconds(0), ""},
      {"+0", nanoseconds(0), ""},
      {"0s", nanoseconds(0), ""},
      {"1h30m", minutes(90), ""},
      {"90m", minutes(90), ""},
      {"1.5h", minutes(90), ""},
      {"-1.5h", -minutes(90), ""},
      {"-1h", -hours(1), ""},
      {"+1h", hours(1), ""},
      {"300ms", milliseconds(300), ""},
      {"1ns", nanoseconds(1), ""},
      {"1us", microseconds(1), ""},
      {"1\u00b5s", microseconds(1), ""},  // micro sign
      {"1\u03bcs", microseconds(1), ""},  // Greek small mu
      {".5s", milliseconds(500), ""},
      {"1.s", seconds(1), ""},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1), ""},
      {"1m1h", minutes(61), ""},
      {"0.000000001s", nanoseconds(1), ""},
      {"0.0000000001s", nanoseconds(0), ""},
      {"1.00000000000000000000000001s", seconds(1), ""},  // excess fraction digits ignored
      {"9223372036854775807ns", nanoseconds(kMax), ""},
      {"-9223372036854775808ns", nanoseconds(kMin), ""},
      {"2562047h47m16.854775807s", nanoseconds(kMax), ""},
      {"", std::nullopt, R"(time: invalid duration "")"},
      {"-", std::nullopt, R"(time: invalid duration "-")"},
      {"h", std::nullopt, R"(time: invalid duration "h")"},
      {".s", std::nullopt, R"(time: invalid duration ".s")"},
      {"-.s", std::nullopt, R"(time: invalid duration "-.s")"},
      {" 1h", std::nullopt, R"(time: invalid duration " 1h")"},
      {"1h-1m", std::nullopt, R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1", std::nullopt, R"(time: missing unit in duration "1")"},
      {"1.5", std::nullopt, R"(time: missing unit in duration "1.5")"},
      {"1h30", std::nullopt, R"(time: missing unit in duration "1h30")"},
      {"1x", std::nullopt, R"(time: unknown unit "x" in duration "1x")"},
      {"1hh", std::nullopt, R"(time: unknown unit "hh" in duration "1hh")"},
      {"1h ", std::nullopt, R"(time: unknown unit "h " in duration "1h ")"},
      {"1e3s", std::nullopt, R"(time: unknown unit "e" in duration "1e3s")"},
      {"1H", std::nullopt, R"(time: unknown unit "H" in duration "1H")"},
      {"1\xffs", std::nullopt, R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", std::nullopt, R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", std::nullopt,
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"100000000000000000000ns", std::nullopt,
       R"(time: invalid duration "100000000000000000000ns")"},
      {"2562048h", std::nullopt, R"(time: invalid duration "2562048h")"},
      {"2562047h47m17s", std::nullopt, R"(time: invalid duration "2562047h47m17s")"},
      {"1500000h1500000h", std::nullopt, R"(time: invalid duration "1500000h1500000h")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const auto got = ParseDuration(c.in);
    if (c.want.has_value()) {
      // An assertion that ends the test, so that the next line does not read a value from an
      // error.
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->count(), c.want->count());
    } else {
      // The streamed count is evaluated only when the assertion fails, and then got does hold a
      // value.
      ASSERT_THAT(got, Not(IsOk())) << got->count();
      // Compares the whole message, so changing its wording means changing these rows as well.
      EXPECT_EQ(got.error().Text(), c.err_text);
    }
  }
}

TEST(DurationTest, FormatThenParseIsIdentity) {
  // Includes a value whose fraction must keep its leading zeros and the smallest int64_t, whose
  // magnitude does not fit a positive duration and needs its sign on the way back.
  const nanoseconds values[] = {nanoseconds(0),
                                nanoseconds(7),
                                microseconds(1500),
                                milliseconds(999),
                                minutes(90),
                                -hours(26),
                                hours(1) + nanoseconds(1),
                                nanoseconds(std::numeric_limits<int64_t>::min())};
  for (nanoseconds d : values) {
    const std::string s = FormatDuration(d);
    SCOPED_TRACE(s);
    const auto back = ParseDuration(s);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->count(), d.count());
  }
}

// value() throws when FromUnix returns nothing, so a constant outside the years 0000 to 9999 stops
// the test instead of being compared.
Time at(int64_t secs, int64_t nanos = 0) { return Time::FromUnix(secs, nanos).value(); }

TEST(RFC3339Test, FormatUTC) {
  struct Case {
    Time t;
    std::string want;
  };
  // at(0, -1) is one nanosecond before the epoch and shows the second it falls in, 23:59:59 of the
  // day before. 9223372037 is the first whole second that a 64-bit count of nanoseconds cannot
  // reach.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1797340977), "2026-12-15T13:22:57Z"},
      {at(1797340977, 999'999'999), "2026-12-15T13:22:57Z"},  // fraction dropped, not rounded
      {at(1709251199), "2024-02-29T23:59:59Z"},
      {at(0, -1), "1969-12-31T23:59:59Z"},
      {at(kMinUnixSeconds), "0000-01-01T00:00:00Z"},
      {at(kMaxUnixSeconds, 999'999'999), "9999-12-31T23:59:59Z"},
      {at(9223372037), "2262-04-11T23:47:17Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339UTC(c.t), c.want);
  }
}

// Sets TZ for one test and puts the old value back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The text is copied at once, because setenv may overwrite or free what getenv pointed to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ; localtime_r is not required to look at it again by
    // itself.
    tzset();
  }
  ~LocalZone() {
    // An unset TZ differs from an empty one, so it is removed again and not set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time, possibly while another zone is in use.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  // Holds nothing when TZ was not set at the start.
  std::optional<std::string> old_;
};

TEST(RFC3339Test, FormatNanoLocal) {
  struct Case {
    const char* tz;  // POSIX rules, so no zone database is needed
    Time t;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
  // offset: "CET-1" prints +01:00 and "EST5" prints -05:00. The NST3:30 row also moves the date,
  // since the epoch is 20:30 of the day before there.
  const Case cases[] = {
      {"UTC0", at(1797340977), "2026-12-15T13:22:57Z"},
      {"UTC0", at(1797340977, 500'000'000), "2026-12-15T13:22:57.5Z"},
      {"UTC0", at(1797340977, 1), "2026-12-15T13:22:57.000000001Z"},
      {"UTC0", at(1797340977, 123'456'780), "2026-12-15T13:22:57.12345678Z"},
      {"CET-1", at(1797340977, 500'000'000), "2026-12-15T14:22:57.5+01:00"},
      {"EST5", at(1797340977), "2026-12-15T08:22:57-05:00"},
      {"IST-5:30", at(1797340977, 10'000'000), "2026-12-15T18:52:57.01+05:30"},
      {"NST3:30", at(0), "1969-12-31T20:30:00-03:30"},
      {"UTC0", at(0, -500'000'000), "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    // Lives for one pass of the loop, so the old TZ is back before the next row sets its own.
    LocalZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339NanoLocal(c.t), c.want);
  }
}

TEST(RFC3339Test, Parse) {
  struct Case {
    std::string in;
    std::optional<Time> want;
    std::string err_text;  // expected error text when want is empty
  };
  // The message is written out again here, so a change to the parser's wording shows up as a
  // failure.
  const std::string syntax =
      "not an RFC 3339 time (want YYYY-MM-DDThh:mm:ss with an optional fraction, then Z or an "
      "offset such as +01:00)";
  // Builds a refused row. The message quotes the input in the same way as the parser, which
  // matters for the row that ends in the byte FF.
  auto bad = [&](const std::string& in, const std::string& why) {
    return Case{in, std::nullopt, "parsing time " + Quote(in) + ": " + why};
  };
  // An offset is taken away from the written time: 00:59:59+01:00 is 3599 - 3600, or second -1,
  // and 08:52:57-04:30 is 13:22:57 in UTC. The rows at both ends of the calendar expect the range
  // to be judged after that step, so a written year of 0000 or 9999 can still be refused.
  // 1900-02-29 fails because 1900 is divisible by 100 but not by 400.
  const Case cases[] = {
      {"2026-12-15T13:22:57Z", at(1797340977), ""},
      {"2026-12-15t13:22:57z", at(1797340977), ""},
      {"2026-12-15T14:22:57+01:00", at(1797340977), ""},
      {"2026-12-15T08:52:57-04:30", at(1797340977), ""},
      {"2026-12-15T13:22:57+00:00", at(1797340977), ""},
      {"2026-12-15T13:22:57-00:00", at(1797340977), ""},
      {"2026-12-15T13:22:57.5Z", at(1797340977, 500'000'000), ""},
      {"2026-12-15T14:22:57.123456789+01:00", at(1797340977, 123'456'789), ""},
      {"2026-12-15T13:22:57.000000001Z", at(1797340977, 1), ""},
      {"2024-02-29T23:59:59Z", at(1709251199), ""},
      {"1970-01-01T00:00:00Z", at(0), ""},
      {"1970-01-01T00:59:59+01:00", at(-1), ""},
      {"2000-01-01T00:00:00+23:59", at(946684800 - 86340), ""},
      bad("", syntax),
      bad("2026-12-15", syntax),
      bad("2026-12-15T13:22:57", syntax),
      bad("2026-12-15 13:22:57Z", syntax),
      bad("2026-12-15T13:22Z", syntax),
      bad("2026-1-15T13:22:57Z", syntax),
      bad("26-12-15T13:22:57Z", syntax),
      bad("2026-12-15T13:22:57.Z", syntax),
      bad("2026-12-15T13:22:57+0100", syntax),
      bad("2026-12-15T13:22:57+01", syntax),
      bad("2026-12-15T13:22:57ZZ", syntax),
      bad("2026-12-15T13:22:57Z ", syntax),
      bad(" 2026-12-15T13:22:57Z", syntax),
      bad("2026-12-15T13:22:57UTC", syntax),
      bad("+2026-12-15T13:22:57Z", syntax),
      {"2026-12-15T13:22:57.1234567899Z", at(1797340977, 123'456'789), ""},
      {"2026-12-15T13:22:57.999999999999999999999Z", at(1797340977, 999'999'999), ""},
      {"0000-01-01T00:00:00Z", at(kMinUnixSeconds), ""},
      {"1000-01-01T00:00:00Z", at(-30610224000), ""},
      {"2262-04-11T23:47:17Z", at(9223372037), ""},
      {"9999-12-31T23:59:59.999999999Z", at(kMaxUnixSeconds, 999'999'999), ""},
      {"0000-01-01T00:59:59-01:00", at(kMinUnixSeconds + 7199), ""},
      {"9999-12-31T23:59:59+23:59", at(kMaxUnixSeconds - 86340), ""},
      bad("0000-01-01T00:00:00+00:01", "time out of range (years 0000 to 9999 in UTC)"),
      bad("9999-12-31T23:59:59-00:01", "time out of range (years 0000 to 9999 in UTC)"),
      bad("2026-00-15T13:22:57Z", "month out of range"),
      bad("2026-13-15T13:22:57Z", "month out of range"),
      bad("2026-12-00T13:22:57Z", "day out of range"),
      bad("2026-12-32T13:22:57Z", "day out of range"),
      bad("2026-04-31T13:22:57Z", "day out of range"),
      bad("2025-02-29T13:22:57Z", "day out of range"),
      bad("1900-02-29T13:22:57Z", "day out of range"),
      bad("2026-12-15T24:00:00Z", "hour out of range"),
      bad("2026-12-15T13:60:57Z", "minute out of range"),
      bad("2026-12-15T23:59:60Z", "second out of range"),
      bad("2026-12-15T13:22:57+24:00", "time zone offset hour out of range"),
      bad("2026-12-15T13:22:57+01:60", "time zone offset minute out of range"),
      bad("2026-12-15T13:22:57\xff", syntax),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const auto got = ParseRFC3339(c.in);
    if (c.want.has_value()) {
      ASSERT_THAT(got, IsOk());
      // Compares seconds and nanoseconds together, as Time's defaulted comparison covers both
      // fields.
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_EQ(got.error().Text(), c.err_text);
    }
  }
}

TEST(TimeTest, RangeAndArithmetic) {
  const Time min = at(kMinUnixSeconds);
  // The last nanosecond of the last second, so adding one more has to leave the range.
  const Time max = at(kMaxUnixSeconds, 999'999'999);
  EXPECT_FALSE(Time::FromUnix(kMinUnixSeconds, -1).has_value());
  EXPECT_FALSE(Time::FromUnix(kMaxUnixSeconds + 1).has_value());
  // The ends of int64_t must be refused outright, not wrapped round into a valid year.
  EXPECT_FALSE(Time::FromUnix(std::numeric_limits<int64_t>::max()).has_value());
  EXPECT_FALSE(Time::FromUnix(std::numeric_limits<int64_t>::min()).has_value());
  EXPECT_EQ(at(10, -1), at(9, 999'999'999)) << "a negative fraction borrows a second";
  // A fraction above one second carries: 2500000000 is two seconds and 500000000.
  EXPECT_EQ(at(0, 2'500'000'000), at(2, 500'000'000));

  struct Case {
    const char* label;
    Time from;
    Duration d;
    std::optional<Time> want;
  };
  // The smallest duration is -9223372036.854775808 seconds. Floored, that is -9223372037 whole
  // seconds with 145224192 nanoseconds left over, which is what its row expects. The two rows of
  // 500 milliseconds cross a second in either direction: 5.6 becomes 6.1 and 5.1 becomes 4.6.
  const Case cases[] = {
      {"the largest duration past 2262", at(1797340977), nanoseconds::max(),
       at(1797340977 + 9223372036, 854'775'807)},
      {"the smallest duration", at(1797340977), nanoseconds::min(),
       at(1797340977 - 9223372037, 145'224'192)},
      {"carry into the seconds", at(5, 600'000'000), milliseconds(500), at(6, 100'000'000)},
      {"borrow from the seconds", at(5, 100'000'000), -milliseconds(500), at(4, 600'000'000)},
      {"up to the last instant", at(kMaxUnixSeconds), nanoseconds(999'999'999), max},
      {"past the last instant", max, nanoseconds(1), std::nullopt},
      {"near the end, a long way", at(kMaxUnixSeconds - 3600), nanoseconds::max(), std::nullopt},
      {"down to the first instant", at(kMinUnixSeconds, 1), -nanoseconds(1), min},
      {"before the first instant", min, -nanoseconds(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares two optionals, so a row without a result passes only when Add returns nothing.
    EXPECT_EQ(c.from.Add(c.d), c.want);
  }
}

TEST(TimeTest, FormatSpan) {
  struct Case {
    Time from, to;
    std::string want;
  };
  // From 100.9 to 101.4 the seconds differ by one but the span is only 500ms, so the fraction has
  // to borrow. The row over the full range is 315569519999 seconds, far more than the 2562047
  // hours a Duration can hold, and the last row goes 300 seconds past that limit.
  const Case cases[] = {
      {at(100), at(100), "0s"},
      {at(100), at(100 + 3900), "1h5m0s"},
      {at(100 + 3900), at(100), "-1h5m0s"},
      {at(100), at(100, 1'500'000), "1.5ms"},
      {at(100, 900'000'000), at(101, 400'000'000), "500ms"},
      {at(100, 900'000'000), at(103), "2.1s"},
      {at(kMinUnixSeconds), at(kMaxUnixSeconds), "87658199h59m59s"},
      {at(1797340977), at(1797340977 + 9223372036 + 300, 854'775'807), "2562047h52m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatSpan(c.from, c.to), c.want);
  }
}

TEST(RFC3339Test, LocalFormatParsesBackToTheSameInstant) {
  // These give the three forms an offset takes, 'Z', plus and minus, and one that is not a whole
  // hour.
  const char* zones[] = {"UTC0", "CET-1", "EST5", "IST-5:30"};
  // The fraction prints as ".12", so the parser has to scale two digits back to 120000000.
  const Time t = at(1797340977, 120'000'000);
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    LocalZone zone(tz);
    // Formatting reads the zone set above, while parsing relies on the offset in the text.
    const auto back = ParseRFC3339(FormatRFC3339NanoLocal(t));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace korvane::text
