/*
 * Pins canonical text, error messages and digests as literal strings, since a change of even one
 * byte alters what signers and verifiers hash. Tables for Normalize run through two helpers: one
 * takes accepted input and also checks that the output normalizes to itself, the other takes
 * refused input and compares the full message. The nesting table has a loop of its own because it
 * mixes both outcomes. Marshal is held to the same form starting from structured values, and the
 * digests to known SHA-256 results. The tests share no state, so they can run in any order.
 */
#include "internal/canonical/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/jsonio/value.h"
#include "internal/testing/status.h"

namespace korvane::canonical {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// U+FFFD as UTF-8.
#define FFFD "\xef\xbf\xbd"

// Both texts are built from plain literals, which end at the first NUL byte. A case with a raw NUL
// inside needs an explicit length, as the NUL case in the trailing-data table has.
struct NormalizeCase {
  const char* name;
  std::string in;
  std::string want;
};

// The assertions return from this helper only, so a failing case does not stop the caller's loop;
// the trace puts the case name on the failure. They must come before the dereference, which needs
// a result that holds a value.
void expectNormalizes(const NormalizeCase& c) {
  SCOPED_TRACE(c.name);
  auto out = Normalize(c.in);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, c.want);
  // Canonical text is a fixed point.
  auto again = Normalize(*out);
  // The second pass must be accepted as well as equal: output such as -0, a raw 7F byte or U+FFFD
  // goes back through the reader as ordinary input.
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *out);
}

// The inputs differ from their canonical form in white space, member order and one escaped slash.
// Sorting reaches objects at any depth, also through arrays, while the order of array elements is
// data and stays. In the last case y moves before z, and two levels further down c moves before d.
TEST(NormalizeTest, Layout) {
  const NormalizeCase cases[] = {
      {"blanks removed, members sorted, slash unescaped", "{ \"b\" : 1 , \"a\" : \"x\\/y\" }",
       R"({"a":"x/y","b":1})"},
      {"white space around the value", " \t\r\n{}\r\n\t ", "{}"},
      {"a newline after the value", "{\"a\":1}\n", R"({"a":1})"},
      {"empty containers", "[ { } , [ ] ]", "[{},[]]"},
      {"scalars", "[true, false, null, \"s\", 12]", R"([true,false,null,"s",12])"},
      {"top-level scalar", "  \"s\"  ", R"("s")"},
      {"arrays keep their order", "[3, 1, 2]", "[3,1,2]"},
      {"objects inside arrays are sorted", R"([{"b":1,"a":2},{"d":[{"z":0,"y":1}],"c":3}])",
       R"([{"a":2,"b":1},{"c":3,"d":[{"y":1,"z":0}]}])"},
      {"sorted object inside unsorted one",
       R"({"z":{"a":1,"b":{"d":4,"c":3}},"y":[{"b":0,"a":1}]})",
       R"({"y":[{"a":1,"b":0}],"z":{"a":1,"b":{"c":3,"d":4}}})"},
  };
  for (const auto& c : cases) expectNormalizes(c);
}

// C3 as a signed char would be -61 and sort before z, so the high-byte case fails if bytes are
// compared signed. The long keys all begin with the eight bytes abcdefgh, so the ninth decides:
// none, 00, 22 for the quote, then 69 for i, with the longer key last among the two that have i.
// The empty key precedes the NUL key because a prefix sorts first; padding short keys with zeros
// would make the two equal.
TEST(NormalizeTest, KeyOrderIsUnsignedBytes) {
  const NormalizeCase cases[] = {
      {"capitals first, prefix first", R"({"a":1,"B":2,"aa":3,"A":4})",
       R"({"A":4,"B":2,"a":1,"aa":3})"},
      // U+E000 is EE 80 80 and U+1F600 is F0 9F 98 80: the latter sorts last
      // by bytes although its first UTF-16 unit (D83D) is the smaller.
      {"above U+FFFF after U+E000, raw", "{\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":2}",
       "{\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":1}"},
      {"above U+FFFF after U+FFFD, escaped", R"({"\ud83d\ude00":1,"\ufffd":2})",
       "{\"" FFFD "\":2,\"\xf0\x9f\x98\x80\":1}"},
      {"high bytes after ASCII", "{\"\xc3\xa9\":1,\"z\":2,\"\x7f\":3}",
       "{\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}"},
      // The canonical escapes start with a backslash (5C); keys compare by
      // their own bytes, not by the escaped text.
      {"escaped keys compare by content", R"({"b":1,"\"":2,"a\n":3,"a":4,"\u0001":5," ":6})",
       R"({"\u0001":5," ":6,"\"":2,"a":4,"a\n":3,"b":1})"},
      {"backslash key", R"({"]":1,"\\":2,"[":3})", R"({"[":3,"\\":2,"]":1})"},
      {"empty key first", R"({"a":1,"":2})", R"({"":2,"a":1})"},
      {"long keys sharing their first eight bytes",
       R"({"abcdefghij":1,"abcdefghi":2,"abcdefgh\u0000":3,"abcdefgh":4,"abcdefgh\"":5})",
       R"({"abcdefgh":4,"abcdefgh\u0000":3,"abcdefgh\"":5,"abcdefghi":2,"abcdefghij":1})"},
      {"NUL key after the empty key", R"({"\u0000":1,"":2})", R"({"":2,"\u0000":1})"},
  };
  for (const auto& c : cases) expectNormalizes(c);
}

TEST(NormalizeTest, StringEscaping) {
  const NormalizeCase cases[] = {
      {"U+0001", R"("\u0001")", R"("\u0001")"},
      {"U+001F lower-case", R"("\u001F")", R"("\u001f")"},
      {"U+0000", R"("\u0000")", R"("\u0000")"},
      {"tab", R"("\u0009")", R"("\t")"},
      {"short escapes kept", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"short escapes from \\u", R"("\u0008\u000c\u000A\u000d")", R"("\b\f\n\r")"},
      {"U+007F raw", R"("\u007f")", "\"\x7f\""},
      {"slash raw", R"("\/")", R"("/")"},
      {"e-acute raw", R"("\u00e9")", "\"\xc3\xa9\""},
      {"U+2028 and U+2029 raw", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"quote and backslash", R"("\u0022\u005c\"\\")", R"("\"\\\"\\")"},
      {"html characters raw", R"("\u003c\u003e\u0026")", R"("<>&")"},
      {"raw UTF-8 kept", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"largest pair", R"("\uDBFF\uDFFF")", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) expectNormalizes(c);
}

TEST(NormalizeTest, InvalidTextBecomesReplacementCharacter) {
  // The first literal is split after \xff because a hexadecimal escape swallows the hexadecimal
  // digits that follow it, and b is one.
  const NormalizeCase cases[] = {
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "\"a" FFFD "b\""},
      {"stray continuation", "\"\x80\"", "\"" FFFD "\""},
      {"truncated before the quote", "\"\xc3\"", "\"" FFFD "\""},
      {"truncated three-byte, each byte", "\"\xe2\x82x\"", "\"" FFFD FFFD "x\""},
      {"overlong", "\"\xc0\xaf\"", "\"" FFFD FFFD "\""},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\"" FFFD FFFD FFFD "\""},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", "\"" FFFD FFFD FFFD FFFD "\""},
      {"in a key", "{\"k\xfe\":1}", "{\"k" FFFD "\":1}"},
      {"high surrogate alone", R"("\ud800")", "\"" FFFD "\""},
      {"low surrogate alone", R"("\udc00")", "\"" FFFD "\""},
      {"high then a letter", R"("\ud800x")", "\"" FFFD "x\""},
      {"high then a non-low escape", R"("\ud800\u0041")", "\"" FFFD "A\""},
      {"high then a short escape", R"("\ud800\n")", "\"" FFFD "\\n\""},
      {"high, high, low", R"("\ud800\ud800\udc00")", "\"" FFFD "\xf0\x90\x80\x80\""},
      {"low then high", R"("\udc00\ud800")", "\"" FFFD FFFD "\""},
  };
  for (const auto& c : cases) expectNormalizes(c);
}

TEST(NormalizeTest, LaterDuplicateWins) {
  const NormalizeCase cases[] = {
      {"twice", R"({"a":1,"a":2})", R"({"a":2})"},
      {"three times among others", R"({"a":1,"b":0,"a":2,"c":0,"a":3})", R"({"a":3,"b":0,"c":0})"},
      {"nested", R"({"x":{"a":1,"b":0,"a":2}})", R"({"x":{"a":2,"b":0}})"},
      {"same key spelled differently", R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {"earlier object value dropped whole", R"({"a":{"y":1,"x":2},"a":{"d":1,"c":2}})",
       R"({"a":{"c":2,"d":1}})"},
      {"later object value kept sorted", R"({"a":1,"a":{"d":[{"f":0,"e":1}],"c":2}})",
       R"({"a":{"c":2,"d":[{"e":1,"f":0}]}})"},
      {"refused number in the dropped member", R"({"a":1.5,"a":99999999999999999999,"a":1})",
       R"({"a":1})"},
      {"same key in sibling objects is no duplicate", R"([{"a":1},{"a":2}])",
       R"([{"a":1},{"a":2}])"},
  };
  for (const auto& c : cases) expectNormalizes(c);
}

// Converting to a 64-bit integer and printing it again would turn -0 into 0; the sign has to
// survive. Both ends of the signed 64-bit range are still accepted.
TEST(NormalizeTest, IntegersStayAsWritten) {
  const NormalizeCase cases[] = {
      {"zero", "0", "0"},
      {"negative zero", "-0", "-0"},
      {"negative zero in an object", R"({"n":-0})", R"({"n":-0})"},
      {"int64 max", "9223372036854775807", "9223372036854775807"},
      {"int64 min", "-9223372036854775808", "-9223372036854775808"},
      {"short negative", "[-1,-12]", "[-1,-12]"},
  };
  for (const auto& c : cases) expectNormalizes(c);
}

// The expected text is the complete message with its prefix. The input may contain NUL bytes when
// it is built with a length.
struct ErrorCase {
  const char* name;
  std::string in;
  std::string want;
};

// The dereference in the failure message is evaluated only when the assertion fails, which is when
// the result does hold a value.
void expectError(const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  auto out = Normalize(c.in);
  ASSERT_THAT(out, Not(IsOk())) << "got " << *out;
  EXPECT_EQ(out.error().Text(), c.want);
}

// Form decides before value: 1.0 and 1e3 are refused although they are whole. 10000000000000000000
// would fit an unsigned 64-bit integer but exceeds the signed limit. The number named follows
// canonical order: in {"b":1.5,"a":{"c":1e3}} member a sorts first, so the message names 1e3
// although 1.5 was read earlier.
TEST(NormalizeTest, RefusedNumbers) {
  const ErrorCase cases[] = {
      {"int64 max + 1", "9223372036854775808",
       "canonical: 9223372036854775808 is not representable as an integer: value out of range for "
       "a signed 64-bit integer"},
      {"int64 min - 1", "[-9223372036854775809]",
       "canonical: -9223372036854775809 is not representable as an integer: value out of range "
       "for a signed 64-bit integer"},
      {"twenty digits", "10000000000000000000",
       "canonical: 10000000000000000000 is not representable as an integer: value out of range "
       "for a signed 64-bit integer"},
      {"whole with fraction", "1.0", "canonical: floating-point values are not permitted: 1.0"},
      {"exponent", "1e3", "canonical: floating-point values are not permitted: 1e3"},
      {"capital exponent", "1E3", "canonical: floating-point values are not permitted: 1E3"},
      {"signed exponent", "[2e-3]", "canonical: floating-point values are not permitted: 2e-3"},
      {"negative zero fraction", "-0.0",
       "canonical: floating-point values are not permitted: -0.0"},
      {"first in array order", "[1, 2.5, 1e400]",
       "canonical: floating-point values are not permitted: 2.5"},
      {"first in key order, not input order", R"({"b":1.5,"a":{"c":1e3}})",
       "canonical: floating-point values are not permitted: 1e3"},
      {"range error first in key order", R"({"b":[0.5],"a":[99999999999999999999]})",
       "canonical: 99999999999999999999 is not representable as an integer: value out of range "
       "for a signed 64-bit integer"},
      {"later duplicate refused", R"({"a":1,"a":0.5})",
       "canonical: floating-point values are not permitted: 0.5"},
  };
  for (const auto& c : cases) expectError(c);
}

TEST(NormalizeTest, FloatingPointErrorIsRecognisable) {
  auto out = Normalize(R"({"x":1.0})");
  ASSERT_THAT(out, Not(IsOk()));
  // The message also carries the number's text, so callers need errors::Is to recognise this kind;
  // comparing texts with ErrFloatingPoint would not match.
  EXPECT_TRUE(errors::Is(out.error(), ErrFloatingPoint));
  auto range = Normalize("9223372036854775808");
  ASSERT_THAT(range, Not(IsOk()));
  // A range failure is a separate kind even though it also concerns a refused number.
  EXPECT_FALSE(errors::Is(range.error(), ErrFloatingPoint));
}

// The reader stops at the end of the first complete value, so 01 is the value 0 followed by a
// stray digit. The NUL case gives its length as 3; without it the string would end at the NUL and
// be a valid {}. In "1.5 x" the trailing letter is reported, which requires reading the text to
// its end before judging numbers.
TEST(NormalizeTest, TrailingData) {
  const std::string kTrailing = "canonical: trailing data after the JSON value";
  const ErrorCase cases[] = {
      {"blank and a stray letter", "{} x", kTrailing},
      {"second object", "{\"a\":1}{\"b\":2}", kTrailing},
      {"extra closing brace", "{\"a\":1}}", kTrailing},
      {"extra closing bracket", "[]]", kTrailing},
      {"second number", "1 2", kTrailing},
      {"digit after zero", "01", kTrailing},
      {"letter after a literal", "nullx", kTrailing},
      {"comma after the value", "\"s\"\n,", kTrailing},
      {"NUL byte", std::string("{}\0", 3), kTrailing},
      {"before a refused number", "1.5 x", kTrailing},
  };
  for (const auto& c : cases) expectError(c);
}

// Input that stops too early gets one message without an offset, whatever construct was cut. Other
// messages give the zero-based byte offset of the offending byte: in [1,] the closing bracket is
// at 3. Control bytes and bytes above ASCII are shown as hexadecimal, printable ones as a quoted
// character. In the last case x at offset 6 is reported although 1.5 precedes it, because syntax
// errors outrank refused numbers.
TEST(NormalizeTest, ReadingErrors) {
  const std::string kEnd = "canonical: unexpected end of JSON input";
  const ErrorCase cases[] = {
      {"empty input", "", kEnd},
      {"only white space", " \n\t", kEnd},
      {"open object", "{", kEnd},
      {"open object after a member", "{\"a\":1", kEnd},
      {"key without value", "{\"a\":", kEnd},
      {"open array", "[1,", kEnd},
      {"unterminated string", "\"abc", kEnd},
      {"unterminated escape", "\"\\", kEnd},
      {"short \\u escape", "\"\\u12", kEnd},
      {"cut literal", "tru", kEnd},
      {"lone minus", "-", kEnd},
      {"fraction without digits at the end", "1.", kEnd},
      {"exponent without digits at the end", "1e+", kEnd},
      {"trailing comma in array", "[1,]",
       "canonical: invalid character ']' at offset 3 looking for beginning of value"},
      {"trailing comma in object", "{\"a\":1,}",
       "canonical: invalid character '}' at offset 7 looking for beginning of object key string"},
      {"key not a string", "{1:2}",
       "canonical: invalid character '1' at offset 1 looking for beginning of object key string"},
      {"missing colon", "{\"a\" 1}",
       "canonical: invalid character '1' at offset 5 after object key"},
      {"missing comma in object", "{\"a\":1 \"b\":2}",
       "canonical: invalid character '\"' at offset 7 after object key:value pair"},
      {"missing comma in array", "[1 2]",
       "canonical: invalid character '2' at offset 3 after array element"},
      {"stray closing bracket", "]",
       "canonical: invalid character ']' at offset 0 looking for beginning of value"},
      {"mismatched bracket", "[1}",
       "canonical: invalid character '}' at offset 2 after array element"},
      {"raw control in string", "\"a\x01\"",
       "canonical: invalid byte 0x01 at offset 2 in string literal"},
      {"raw tab in string", "\"\t\"", "canonical: invalid byte 0x09 at offset 1 in string literal"},
      {"unknown escape", "\"\\x\"",
       "canonical: invalid character 'x' at offset 2 in string escape code"},
      {"bad hex digit", "\"\\u12G4\"",
       "canonical: invalid character 'G' at offset 5 in \\u hexadecimal character escape"},
      {"bad literal", "[nul]", "canonical: invalid character ']' at offset 4 in literal null"},
      {"capitalised literal", "True",
       "canonical: invalid character 'T' at offset 0 looking for beginning of value"},
      {"minus without digits", "-x",
       "canonical: invalid character 'x' at offset 1 in numeric literal"},
      {"plus sign", "+1",
       "canonical: invalid character '+' at offset 0 looking for beginning of value"},
      {"leading dot", ".5",
       "canonical: invalid character '.' at offset 0 looking for beginning of value"},
      {"fraction without digits", "[1.]",
       "canonical: invalid character ']' at offset 3 after decimal point in numeric literal"},
      {"exponent without digits", "[1e]",
       "canonical: invalid character ']' at offset 3 in exponent of numeric literal"},
      {"leading zero in array", "[01]",
       "canonical: invalid character '1' at offset 2 after array element"},
      {"single quotes", "{'a':1}",
       "canonical: invalid character '\\'' at offset 1 looking for beginning of object key string"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "canonical: invalid byte 0xef at offset 0 looking for beginning of value"},
      {"syntax error wins over a refused number", "[1.5, x]",
       "canonical: invalid character 'x' at offset 6 looking for beginning of value"},
  };
  for (const auto& c : cases) expectError(c);
}

// The innermost pair is an empty array, so the number of levels equals depth: nestedArrays(2) is
// [[]]. The text is already canonical.
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// depth objects, each {"b":0,"a":<inner>} with members out of order; the
// innermost value is 1.
std::string nestedUnsorted(size_t depth) {
  std::string s;
  // One level adds 11 bytes before the next opening brace, which the expected error offset in the
  // nesting test relies on.
  for (size_t i = 0; i < depth; ++i) s += "{\"b\":0,\"a\":";
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += "}";
  return s;
}

// Builds the canonical form of nestedUnsorted for the same depth. As a sorts before b, the inner
// object comes first and "b":0 is written on the way out: depth 2 gives {"a":{"a":1,"b":0},"b":0}.
std::string nestedSorted(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += ",\"b\":0}";
  return s;
}

// The limit is inclusive: 10000 levels pass and the 10001st is refused at its opening character.
// For arrays that is offset 10000, for the objects 10000 * 11 = 110000. The unclosed input gets
// the depth error rather than the end-of-input one, so the check has to happen on opening a level.
// The messages spell the limit out, so a change of kMaxDepth must be carried over here.
TEST(NormalizeTest, NestingLimit) {
  const std::string kTooDeep = "canonical: nesting deeper than 10000 levels at offset 10000";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: expect the input's canonical form below
    std::string canonical;
  };
  const Case cases[] = {
      {"arrays at the limit", nestedArrays(kMaxDepth), "", nestedArrays(kMaxDepth)},
      {"arrays past the limit", nestedArrays(kMaxDepth + 1), kTooDeep, ""},
      {"unsorted objects at the limit", nestedUnsorted(kMaxDepth), "", nestedSorted(kMaxDepth)},
      {"objects past the limit", nestedUnsorted(kMaxDepth + 1),
       "canonical: nesting deeper than 10000 levels at offset 110000", ""},
      {"unclosed past the limit", std::string(kMaxDepth + 1, '['), kTooDeep, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Normalize(c.in);
    if (c.want.empty()) {
      ASSERT_THAT(out, IsOk());
      // EXPECT_EQ would print both texts on failure, and the sorted objects alone are 10000 * 12 +
      // 1 = 120001 bytes.
      EXPECT_TRUE(*out == c.canonical);
    } else {
      ASSERT_THAT(out, Not(IsOk()));
      EXPECT_EQ(out.error().Text(), c.want);
    }
  }
}

// Braced lists of pairs that start with a string build objects, while the empty braces given to a
// in the last case build null, not an empty object. Whole doubles lose their fraction in the
// writer, so 3.0 arrives at Normalize as 3 and passes. Whatever escapes the writer picks, the
// result carries the canonical ones.
TEST(MarshalTest, AgreesWithNormalize) {
  using jsonio::Value;
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {"record order does not matter", Value{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {"whole double as digits", Value{{"n", 3.0}}, R"({"n":3})"},
      {"negative zero double", Value{{"n", -0.0}}, R"({"n":-0})"},
      {"writer escapes come back raw", Value{{"s", "<a>&\xe2\x80\xa8/\x7f"}},
       "{\"s\":\"<a>&\xe2\x80\xa8/\x7f\"}"},
      {"controls keep the canonical escapes", Value{{"s", "\x01\t"}}, R"({"s":"\u0001\t"})"},
      {"invalid UTF-8 replaced", Value{{"s", "a\xff"}}, "{\"s\":\"a" FFFD "\"}"},
      {"int64 extremes",
       Value::array(
           {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}),
       "[-9223372036854775808,9223372036854775807]"},
      {"empty table", Value::object(), "{}"},
      {"nested table from an unordered json",
       nlohmann::json{{"z", {{"y", 1}, {"x", 2}}}, {"a", {}}}, R"({"a":null,"z":{"x":2,"y":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Marshal(c.in);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, c.want);
  }
}

// Which error a large double gets depends on how it is written: 1e20 is spelled in plain digits
// and fails the range check, while 1e21 is spelled 1e+21 and fails as floating point because of
// its exponent. NaN and binary values fail in the writer and never reach Normalize.
TEST(MarshalTest, Refusals) {
  using jsonio::Value;
  struct Case {
    const char* name;
    Value in;
    std::string want;
    // Whether the error must match ErrFloatingPoint; range and writer failures must not.
    bool floating;
  };
  const Case cases[] = {
      {"fraction", Value{{"n", 0.5}}, "canonical: floating-point values are not permitted: 0.5",
       true},
      {"large whole double", Value{{"n", 1e21}},
       "canonical: floating-point values are not permitted: 1e+21", true},
      {"whole double beyond int64", Value{{"n", 1e20}},
       "canonical: 100000000000000000000 is not representable as an integer: value out of range "
       "for a signed 64-bit integer",
       false},
      {"uint64 beyond int64", Value{{"n", std::numeric_limits<std::uint64_t>::max()}},
       "canonical: 18446744073709551615 is not representable as an integer: value out of range "
       "for a signed 64-bit integer",
       false},
      {"NaN", Value{{"n", std::nan("")}}, "canonical: json: unsupported value: NaN", false},
      {"binary", Value{{"b", Value::binary({1})}}, "canonical: json: unsupported type: binary",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Marshal(c.in);
    ASSERT_THAT(out, Not(IsOk()));
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_EQ(errors::Is(out.error(), ErrFloatingPoint), c.floating);
  }
}

// The salt goes first and nothing separates it from the data, so swapping the two changes the
// digest, while any split of the same concatenated bytes gives the same one. The binary case shows
// this with 00 and FF, and also that a NUL does not end the data.
TEST(DigestTest, KnownValues) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"empty", DigestBytes(""),
       "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", DigestBytes("abc"),
       "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"canonical object", DigestBytes(R"({"a":1})"),
       "sha256:015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862"},
      {"salt first", SaltedDigest("salt", "machine-id"),
       "sha256:f11c46d867342e8d64843b5fb3f06b0125f07cdeaf68a3bf678963906ea4830a"},
      {"salt and data swapped", SaltedDigest("machine-id", "salt"),
       "sha256:e424d0d89072e2f6be4dea58b9d0ca91175ed163c0ae3e8bb046c157a9218c07"},
      {"salted equals digest of the concatenation", SaltedDigest("salt", "machine-id"),
       DigestBytes("saltmachine-id")},
      {"empty salt", SaltedDigest("", "abc"), DigestBytes("abc")},
      {"binary bytes", DigestBytes(std::string("\0\xff", 2)),
       SaltedDigest(std::string(1, '\0'), "\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // The prefix sha256: has 7 characters and the digest 32 bytes at two digits each, so 7 + 64 =
    // 71.
    EXPECT_EQ(c.got.size(), 71u);
  }
}

}  // namespace
}  // namespace korvane::canonical
