/*
 * Pins the exact bytes the JSON code writes and the exact texts of its errors. Expected strings
 * stand in tables, and a loop runs the rows under a SCOPED_TRACE, so one failing row is named and
 * later rows still run unless an ASSERT stops the test. Writing is checked from strings and
 * doubles up to whole trees; parsing is checked against nlohmann's own reader and against limits
 * on shape. The raw-text and member tests build on Parse, since they parse their inputs or outputs
 * with it, so a break there shows up in them too. No state passes from one test to another.
 */
#include "internal/jsonio/jsonio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/jsonio/member.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/value.h"
#include "internal/testing/status.h"

namespace korvane::jsonio {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// Gives AppendString a fresh buffer, so the result is just the quoted form of s and a row can
// compare it in one expression.
std::string written(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Bytes are compared as written, not after reading back, because an escaped and a raw form of one
// character decode alike and a round trip would miss a lost escape.
TEST(AppendStringTest, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The control-character row passes a length of 3 because its first byte is NUL, where a string
  // built from a bare literal would end. The separator row splits its literal after \xa8 because a
  // hex escape takes in every hex digit that follows, and the next character, b, is one.
  const Case cases[] = {
      {"plain", "abc xyz", R"("abc xyz")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as lower-case \\u", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"DEL and slash raw", "\x7f/", "\"\x7f/\""},
      {"non-ASCII raw", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbour of the separators raw", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"stray continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"invalid lead byte", "\xff", "\"\xef\xbf\xbd\""},
      {"truncated sequence, each byte replaced", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"truncated before ASCII", "\xe2\x82x", "\"\xef\xbf\xbd\xef\xbf\xbdx\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"largest code point raw", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.in), c.want);
  }
}

// Covers both sides of each switch of notation: 1e20 and 1e-6 print as plain digits, 1e21 and 1e-7
// with an exponent. At 1e-7 to_chars yields "1e-07", from which AppendDouble drops the padding
// zero; "1e+21" has no such zero and stays as it is.
TEST(AppendDoubleTest, ShortestTextThatReadsBack) {
  struct Case {
    double in;
    const char* want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. The literal itself rounds to
  // 9007199254740992, so the expected text differs from the source digits without any loss in
  // AppendDouble.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-42.0, "-42"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
    // The text must read back as the very same double, hence exact equality and no tolerance.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in);
    // -0.0 == 0.0 holds, so the line above would accept a lost minus sign; comparing the sign bits
    // catches it.
    EXPECT_EQ(std::signbit(std::strtod(out.c_str(), nullptr)), std::signbit(c.in));
  }
}

// Each tree is written in both styles, so a change to line breaks or to the blank after a colon
// cannot slip into the compact form unseen.
TEST(WriteTest, CompactAndIndented) {
  struct Case {
    const char* name;
    Value in;
    const char* compact;
    const char* indented;
  };
  // nlohmann turns a brace list into an object when each element is a pair led by a string, so
  // arrays here are made with Value::array to leave no doubt. The two integer extremes are stored
  // under different types, signed and unsigned, and so take both integer branches of Write.
  const Case cases[] = {
      {"null", Value(), "null", "null"},
      {"booleans", Value::array({true, false}), "[true,false]", "[\n  true,\n  false\n]"},
      {"integer extremes",
       Value::array(
           {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       "[-9223372036854775808,18446744073709551615]",
       "[\n  -9223372036854775808,\n  18446744073709551615\n]"},
      {"whole double has no fraction", Value(3.0), "3", "3"},
      {"empty containers", Value{{"o", Value::object()}, {"a", Value::array()}},
       R"({"o":{},"a":[]})", "{\n  \"o\": {},\n  \"a\": []\n}"},
      {"record keeps declared order", Value{{"z", 1}, {"a", Value{{"y", "<"}, {"b", nullptr}}}},
       R"({"z":1,"a":{"y":"\u003c","b":null}})",
       "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": \"\\u003c\",\n    \"b\": null\n  }\n}"},
      {"keys are escaped too", Value{{"a&b", 1}}, R"({"a\u0026b":1})", "{\n  \"a\\u0026b\": 1\n}"},
      {"array of objects", Value::array({Value{{"k", 1}}, Value::array({2})}), R"([{"k":1},[2]])",
       "[\n  {\n    \"k\": 1\n  },\n  [\n    2\n  ]\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compact = Write(c.in, Style::kCompact);
    ASSERT_THAT(compact, IsOk());
    EXPECT_EQ(*compact, c.compact);
    auto indented = Write(c.in, Style::kIndented);
    ASSERT_THAT(indented, IsOk());
    EXPECT_EQ(*indented, c.indented);
  }
}

// A bad value fails the whole write even when text has already been produced: in the second row
// "[1," is in the buffer when the infinity is met, and the caller gets the error alone.
TEST(WriteTest, RefusesWhatJSONCannotHold) {
  struct Case {
    Value in;
    const char* want;
  };
  const Case cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value::array({1, std::numeric_limits<double>::infinity()}), "json: unsupported value: +Inf"},
      {Value{{"x", -std::numeric_limits<double>::infinity()}}, "json: unsupported value: -Inf"},
      {Value{{"b", Value::binary({1, 2})}}, "json: unsupported type: binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = Write(c.in);
    ASSERT_THAT(out, Not(IsOk()));
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

// A writer that called itself for each level would risk running out of stack at this depth; Write
// keeps its open containers in a vector on the heap.
TEST(WriteTest, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 200000;
  Value root = Value::array();
  Value* cur = &root;
  // Each array receives exactly one element and is never touched again, so the pointer to its last
  // element stays valid while the chain grows below it.
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(Value::array());
    cur = &cur->back();
  }
  auto out = Write(root);
  ASSERT_THAT(out, IsOk());
  // The root adds one level to the kDepth arrays pushed under it. The innermost array is empty and
  // written as "[]" at once, which still gives one bracket of each kind.
  EXPECT_EQ(*out, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
}

// The result is read through Write, which keeps member order, so the text shows the order the sort
// left at each level.
TEST(SortedTableTest, SortsEveryObjectByBytes) {
  struct Case {
    const char* name;
    Value in;
    const char* want;
  };
  // Comparing bytes puts upper case before lower, and a key before any longer key it begins: "A",
  // "B", "a", "aa".
  const Case cases[] = {
      {"ASCII order", Value{{"a", 1}, {"B", 2}, {"aa", 3}, {"A", 4}},
       R"({"A":4,"B":2,"a":1,"aa":3})"},
      // U+E000 (EE 80 80) sorts before U+1F600 (F0 9F 98 80) by bytes,
      // though its UTF-16 unit is the larger.
      {"bytes, not UTF-16 units", Value{{"\xf0\x9f\x98\x80", 1}, {"\xee\x80\x80", 2}},
       "{\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":1}"},
      {"high bytes after ASCII", Value{{"\xc3\xa9", 1}, {"z", 2}}, "{\"z\":2,\"\xc3\xa9\":1}"},
      {"nested objects and arrays",
       Value{{"b", Value::array({Value{{"y", 1}, {"x", 2}}})}, {"a", Value{{"d", 1}, {"c", 2}}}},
       R"({"a":{"c":2,"d":1},"b":[{"x":2,"y":1}]})"},
      {"arrays keep element order", Value::array({3, 1, 2}), "[3,1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Write(SortedTable(c.in));
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, c.want);
  }
}

// SortedTable moves values about while it rebuilds each object, so it must do that in its own
// copy. The first key of the argument shows whether the caller's order survived.
TEST(SortedTableTest, LeavesItsArgumentAlone) {
  const Value record{{"z", 1}, {"a", 2}};
  Value sorted = SortedTable(record);
  EXPECT_EQ(record.begin().key(), "z");
  EXPECT_EQ(sorted.begin().key(), "a");
}

// A repeated name keeps the place of its first appearance and takes the value of its last: b stays
// ahead of a but holds 3. The blanks around the object check that outer white space is accepted.
TEST(ParseTest, ReadsOneValueAndCleansTheReaderMessage) {
  auto value = Parse(R"( {"b":1,"a":2,"b":3} )");
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(value->dump(), R"({"b":3,"a":2})") << "document order kept, the later value wins";

  // Four ways to fail: no value at all, an object left open, text after a complete value, and a
  // comma with no element behind it.
  const char* bad[] = {"", "{", "{} x", "[1,]"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text().find("[json.exception"), std::string::npos) << got.error().Text();
    EXPECT_FALSE(got.error().Text().empty());
  }
}

// The same tree, types included: nlohmann's == holds 1 and 1u equal.
bool sameTree(const Value& a, const Value& b) {
  // The type comparison has to come before any ==, which would let a signed 1 pass for an unsigned
  // one.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so member order counts as well as content. The loop tests
    // the end of a alone; the size check above is what keeps j inside b.
    auto i = a.items().begin();
    auto j = b.items().begin();
    for (; i != a.items().end(); ++i, ++j) {
      if (i.key() != j.key() || !sameTree(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      if (!sameTree(a[k], b[k])) return false;
    }
    return true;
  }
  // Reached for scalars alone, with the types already known to match, so == compares nothing but
  // the values here.
  return a == b;
}

// Parse reads plain documents itself and leaves the rest to nlohmann's
// reader: whichever reads it, every text gives what that reader gives (the
// same tree, or a refusal). Seeds and thousands of mutations of them.
TEST(ParseTest, AgreesWithTheLibraryReaderOnEveryText) {
  // Not every seed is valid: the fifth holds 01 and tru, the seventh a raw control byte, and both
  // readers must refuse them. In the fourth, 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds, so the library reads it as a double and Parse has to give the
  // same type.
  const std::vector<std::string> seeds = {
      R"({"hostId":"web01","id":"J1","params":{"unit":"nginx.service"},"n":[1,-2,0,true,false,null]})",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } , \"c\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\" }\n",
      R"({"a":1,"b":2,"a":{"x":[3]}})",
      R"([123456789012345678,1234567890123456789,-123456789012345678,18446744073709551616])",
      R"([0,-0,01,1.5,1e3,1E-2,-,--1,"\u00e9","caf\u00e9","é",tru,nul,[1,],{"a":1,}])",
      "\"plain\"",
      "[\"\x7f\",\"a\x01\"]",
      "\xef\xbb\xbf{\"bom\":1}",
  };
  // Single bytes to insert or overwrite with. \xc3 and \xa9 together encode one character but are
  // drawn separately, so edits produce broken UTF-8 as well as whole characters.
  const std::string palette = "{}[]\",:\\/0123456789-+.eEtrufalsn \t\n\x01\x7f\xc3\xa9u";
  // A fixed start gives the same texts on every run, so a failure can be repeated. It must not be
  // zero: shifts and exclusive-ors of zero give zero again, and every draw would be 0.
  uint64_t state = 0x9e3779b97f4a7c15u;
  // A xorshift generator that advances the shared state and reduces it to [0, bound). The bound
  // must not be zero, since the remainder would then be undefined.
  auto next = [&state](size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % bound);
  };
  // The untouched seeds are tested too. With eight seeds and 600 variants of each, the list ends
  // at 4808 texts.
  std::vector<std::string> texts = seeds;
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 600; ++i) {
      std::string t = seed;
      // One to three edits are made to each copy. The emptiness test guards the draw of a position
      // below, which would otherwise ask for a number under zero if the text had been erased
      // completely.
      for (int edits = 1 + static_cast<int>(next(3)); edits > 0 && !t.empty(); --edits) {
        const size_t at = next(t.size());
        switch (next(3)) {
          case 0:
            t.erase(at, 1);
            break;
          case 1:
            t.insert(at, 1, palette[next(palette.size())]);
            break;
          default:
            t[at] = palette[next(palette.size())];
            break;
        }
      }
      texts.push_back(t);
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<Value> want;
    // The library reader reports a refusal by throwing, so an exception leaves want empty and
    // "refused" becomes a value that can be compared with Parse's result.
    try {
      want = Value::parse(text);
    } catch (const nlohmann::json::exception&) {
    }
    auto got = Parse(text);
    // Acceptance can be compared directly because three edits to such short seeds stay far below
    // kMaxDepth and kMaxMembers, limits that the library's parse does not set.
    ASSERT_EQ(got.ok(), want.has_value());
    if (want) {
      EXPECT_TRUE(sameTree(*got, *want)) << got->dump() << " != " << want->dump();
    }
  }
}

// The excerpt of the last token is held to 64 bytes, so an error about a damaged file cannot carry
// a long value into a log.
TEST(ParseTest, ReaderMessageQuotesAShortExcerptOnly) {
  // A file cut off inside a long string: the reader's "last read" token
  // would otherwise be all of it.
  const std::string secret(3000, 'S');
  auto cut = Parse(R"({"ciphertext":")" + secret);
  ASSERT_THAT(cut, Not(IsOk()));
  const std::string& text = cut.error().Text();
  EXPECT_LT(text.size(), 300u) << text;
  // Together these two checks fix the length of the cut: no run of 65 S anywhere, and an excerpt
  // of the opening quote plus 63 S, 64 bytes in all, followed by three dots.
  EXPECT_EQ(text.find(std::string(65, 'S')), std::string::npos) << text;
  EXPECT_NE(text.find("; last read: '\"" + std::string(63, 'S') + "...'"), std::string::npos)
      << text;

  // A short token is kept whole; a cut never splits a character.
  auto short_token = Parse("[1,]");
  ASSERT_THAT(short_token, Not(IsOk()));
  EXPECT_EQ(short_token.error().Text().find("..."), std::string::npos);
  // The quote and 62 x fill 63 bytes, and the next character takes two. Keeping it would make 65
  // and halving it would leave invalid UTF-8, so the excerpt ends at 63.
  auto wide = Parse("\"" + std::string(62, 'x') + "\u00e9\u00e9\u00e9");
  ASSERT_THAT(wide, Not(IsOk()));
  EXPECT_NE(wide.error().Text().find("'\"" + std::string(62, 'x') + "...'"), std::string::npos)
      << wide.error().Text();
}

TEST(ParseTest, ShapeIsBoundedBeforeAnyValueIsBuilt) {
  // Builds depth containers around a single 0. The closers are one repeated character, which suits
  // arrays and objects alike because each level has just one child.
  const auto nested = [](size_t depth, char open, char close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string(R"({"a":)") : "[";
    s += "0";
    s += std::string(depth, close);
    return s;
  };
  // Repeats the unit until the text reaches the wanted size, then closes with "0]" so that the
  // last comma has an element after it. For "[]" and 2097152 bytes, 699051 units bring the text to
  // 2097154, and the ending makes 2097156, the number the expected error quotes.
  const auto repeated = [](const std::string& unit, size_t bytes) {
    std::string s = "[";
    while (s.size() < bytes) s += unit + ",";
    return s + "0]";
  };
  // Writes n numbered members and one called "last", so the object has n + 1. That is why
  // kMaxMembers - 1 is the accepted row, with 1024 members, and kMaxMembers the refused one, with
  // 1025.
  const auto members = [](size_t n) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += "\"" + std::to_string(i) + "\":0,";
    return s + "\"last\":0}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string why = "nesting deeper than 64 levels";  // when refused
  };
  // Rows come in pairs around a limit where they can, so that a bound moved by one fails. The "[]"
  // unit is refused at 2 MiB but accepted at 32 KiB, which shows that the memory factor is not
  // held against small documents.
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxDepth, '[', ']'), true},
      {"objects at the bound", nested(kMaxDepth, '{', '}'), true},
      {"arrays one past", nested(kMaxDepth + 1, '[', ']'), false},
      {"objects one past", nested(kMaxDepth + 1, '{', '}'), false},
      {"brackets in strings do not count",
       "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {"closed siblings do not add up",
       "[" +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "[],";
             return s;
           }() +
           "0]",
       true},
      {"many shallow siblings",
       "[" +
           [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "[[]],";
             return s;
           }() +
           "0]",
       true},
      // 8 MiB of "[" would otherwise cost hundreds of MiB before the reader
      // noticed the missing end.
      {"a body of nothing but [", std::string(8 << 20, '['), false},
      // Each costs far more than its three bytes once built.
      {"tiny arrays", repeated("[]", 2 << 20), false,
       "2097156 bytes of JSON whose values would take more than 8 times that in memory"},
      {"numbers, at eight times their size", repeated("0", 2 << 20), true},
      {"a small document of any shape", repeated("[]", 32 << 10), true},
      // An object looks each name up one by one.
      {"an object of the most members", members(kMaxMembers - 1), true},
      {"an object of one member more", members(kMaxMembers), false,
       "an object of more than 1024 members at byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Text());
    // Only the start of the message is compared, as some rows leave out the byte offset that
    // follows.
    if (!c.ok && !got.ok()) {
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.why));
    }
  }
  // The 65 opening brackets have the indices 0 to 64, and the one that breaks the limit is
  // reported as byte 65, so the offset counts from 1.
  auto deep = Parse(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_THAT(deep, Not(IsOk()));
  EXPECT_EQ(deep.error().Text(), "nesting deeper than 64 levels at byte 65");
}

TEST(ParseTest, RepairsInvalidUTF8OnlyWhenAsked) {
  // A lone continuation byte, a truncated sequence, an overlong form and a
  // surrogate: each invalid byte becomes one U+FFFD.
  const std::string text =
      "{\"a\":\"x\x80y\",\"b\":\"\xE2\x82\",\"c\":\"\xC0\xAF\",\"d\":\"\xED\xA0\x80\"}";
  // Without the option, the same text must fail, so repair can never happen to a caller that did
  // not ask for it.
  EXPECT_THAT(Parse(text), Not(IsOk()));
  auto repaired = Parse(text, {.repair_utf8 = true});
  ASSERT_THAT(repaired, IsOk());
  EXPECT_EQ((*repaired)["a"], "x\xEF\xBF\xBDy");
  EXPECT_EQ((*repaired)["b"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*repaired)["c"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*repaired)["d"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Valid text, U+FFFD itself included, reads the same either way.
  const std::string valid = "[\"\xEF\xBF\xBD \xC3\xA9\"]";
  // Both results are dumped and compared, so a U+FFFD already present in the input must not be
  // doubled or altered by the repair.
  EXPECT_EQ(Parse(valid, {.repair_utf8 = true})->dump(), Parse(valid)->dump());
  // Repair does not make a broken document whole.
  EXPECT_THAT(Parse("[\x80]", {.repair_utf8 = true}), Not(IsOk()));
}

// Text a host reads after replacing what is not valid: bytes outside UTF-8
// and surrogate escapes without their partner become U+FFFD.
TEST(RawTextTest, RepairedAsAHostReadsIt) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"(["a\u00e9"])", R"(["a\u00e9"])"},
      {"[\"x\x80y\"]", "[\"x\xEF\xBF\xBDy\"]"},
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["\udc00x"])", R"(["\ufffdx"])"},
      {R"(["\uD83D\uDE00"])", R"(["\uD83D\uDE00"])"},
      {R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
      {R"(["\ud800\n"])", R"(["\ufffd\n"])"},
      // An escaped backslash before u is no escape of a code unit.
      {R"(["\\ud800"])", R"(["\\ud800"])"},
      {R"({"\ud800":1})", R"({"\ufffd":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = Repaired(c.text);
    EXPECT_EQ(got, c.want);
    // A lone surrogate escape or a stray byte would make the reader refuse the text, so a
    // successful parse shows that nothing of the kind is left.
    EXPECT_THAT(Parse(got), IsOk());
  }
}

// RawMember returns the member's source characters, which parsing and writing again would not
// preserve: 6e1 is read as a double and would be written as 60.
TEST(RawTextTest, MemberAsWritten) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"params":{"delaySeconds":6e1},"id":"J1"})", "params", R"({"delaySeconds":6e1})"},
      {R"({"id":"J1","params":-0})", "params", "-0"},
      {"\xEF\xBB\xBF{\"params\":{}}", "params", "{}"},
      {" {\n \"params\" :\t[ 1, {\"}\":\"]\"} ] \n}", "params", R"([ 1, {"}":"]"} ])"},
      {R"({"params":{"a":1},"params":{"b":"\"}"}})", "params", R"({"b":"\"}"})"},
      {R"({"par\u0061ms":true,"x":{"params":1}})", "params", "true"},
      {R"({"x":{"params":1},"params ":2})", "params", std::nullopt},
      {R"({"x":"params","y":null})", "y", "null"},
      {R"({})", "params", std::nullopt},
      {R"([{"params":1}])", "params", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_THAT(Parse(c.text), IsOk());
    const std::optional<std::string_view> got = RawMember(c.text, c.name);
    // The view is copied into a string so that both sides have one type; an absent member stays
    // distinct from an empty one.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
}

// Each reader's result as text, "unset" while the out argument is untouched.
enum class Reader { kString, kSecret, kStrings, kInteger, kBase64, kBool, kObject, kStringMap };

// Brings readers with different out types down to one string so that a single table can test them.
// Each out argument starts with a recognisable value, and an error leaves through RETURN_IF_ERROR
// before anything is shown.
errors::Result<std::string> readAsText(const Value& doc, Reader reader) {
  std::string shown = "unset";
  switch (reader) {
    case Reader::kString:
      RETURN_IF_ERROR(ReadString(doc, "m", shown));
      break;
    case Reader::kSecret: {
      secret::Bytes value("unset");
      RETURN_IF_ERROR(ReadSecret(doc, "m", value));
      shown = std::string(value.view());
      break;
    }
    case Reader::kStrings: {
      // Filled beforehand so that an untouched list shows as "unset;" while an empty list that was
      // read shows as nothing.
      std::vector<std::string> values = {"unset"};
      RETURN_IF_ERROR(ReadStrings(doc, "m", values));
      shown.clear();
      for (const auto& v : values) shown += v + ";";
      break;
    }
    case Reader::kInteger: {
      std::optional<int64_t> value;
      RETURN_IF_ERROR(ReadInteger(doc, "m", value));
      if (value) shown = std::to_string(*value);
      break;
    }
    case Reader::kBase64:
      RETURN_IF_ERROR(ReadBase64(doc, "m", shown));
      break;
    case Reader::kBool: {
      // Starts as true, so false is the one result that can be told apart; a true that was read
      // would look the same as no read at all.
      bool value = true;
      RETURN_IF_ERROR(ReadBool(doc, "m", value));
      if (!value) shown = "false";
      break;
    }
    case Reader::kObject: {
      const Value* value = nullptr;
      RETURN_IF_ERROR(ReadObject(doc, "m", value));
      // The result is dereferenced unchecked because the document came from Parse, and JSON text
      // has no way to spell the values Write refuses.
      if (value != nullptr) shown = *Write(*value);
      break;
    }
    case Reader::kStringMap: {
      std::vector<std::pair<std::string, std::string>> values = {{"unset", ""}};
      RETURN_IF_ERROR(ReadStringMap(doc, "m", values));
      shown.clear();
      for (const auto& [k, v] : values) shown += k + "=" + v + ";";
      break;
    }
  }
  return shown;
}

TEST(MemberTest, ReadersTakeTheirTypeAndLeaveTheRestUnset) {
  using Reason = MemberFault::Reason;
  struct Case {
    const char* doc;
    Reader reader;
    std::string want;  // the value, or the error's text
    std::optional<Reason> reason = std::nullopt;
    std::string_view held = "";
    bool fraction = false;
  };
  // A missing member, a null member and a null document all leave the argument alone without an
  // error. For integers, 1.0 is a wrong type despite its whole value and sets fraction, while
  // 9223372036854775808, which is 2^63 and one above the signed maximum, is out of range. A bad
  // list element is reported by its own type, not as a list.
  const Case cases[] = {
      {R"({"m":"x"})", Reader::kString, "x"},
      {R"({})", Reader::kString, "unset"},
      {R"({"m":null})", Reader::kInteger, "unset"},
      {R"(null)", Reader::kStrings, "unset;"},
      {R"({"m":true})", Reader::kString, "json: cannot read bool as member m of type string",
       Reason::kWrongType, "boolean"},
      {R"([1])", Reader::kString, "json: cannot read array as an object", Reason::kNotObject,
       "array"},
      {R"({"m":"s3cret"})", Reader::kSecret, "s3cret"},
      {R"({"m":["a","b"]})", Reader::kStrings, "a;b;"},
      {R"({"m":[]})", Reader::kStrings, ""},
      {R"({"m":["a",1]})", Reader::kStrings,
       "json: cannot read number as member m of type list of strings", Reason::kWrongType,
       "number"},
      {R"({"m":"a"})", Reader::kStrings,
       "json: cannot read string as member m of type list of strings", Reason::kWrongType,
       "string"},
      {R"({"m":-5})", Reader::kInteger, "-5"},
      {R"({"m":9223372036854775807})", Reader::kInteger, "9223372036854775807"},
      {R"({"m":9223372036854775808})", Reader::kInteger,
       "json: cannot read number 9223372036854775808 as member m of type integer",
       Reason::kOutOfRange, "number"},
      {R"({"m":1.0})", Reader::kInteger, "json: cannot read number as member m of type integer",
       Reason::kWrongType, "number", true},
      {R"({"m":1e3})", Reader::kInteger, "json: cannot read number as member m of type integer",
       Reason::kWrongType, "number", true},
      {R"({"m":"7"})", Reader::kInteger, "json: cannot read string as member m of type integer",
       Reason::kWrongType, "string"},
      {R"({"m":"aGk="})", Reader::kBase64, "hi"},
      {R"({"m":""})", Reader::kBase64, ""},
      {R"({"m":5})", Reader::kBase64, "json: cannot read number as member m of type string",
       Reason::kWrongType, "number"},
      {R"({"m":false})", Reader::kBool, "false"},
      {R"({"m":null})", Reader::kBool, "unset"},
      {R"({"m":"false"})", Reader::kBool, "json: cannot read string as member m of type bool",
       Reason::kWrongType, "string"},
      {R"({"m":0})", Reader::kBool, "json: cannot read number as member m of type bool",
       Reason::kWrongType, "number"},
      {R"({"m":{"a":[1]}})", Reader::kObject, R"({"a":[1]})"},
      {R"({"m":{}})", Reader::kObject, "{}"},
      {R"({})", Reader::kObject, "unset"},
      {R"({"m":[]})", Reader::kObject, "json: cannot read array as member m of type object",
       Reason::kWrongType, "array"},
      {R"({"m":{"b":"2","a":"1"}})", Reader::kStringMap, "b=2;a=1;"},
      {R"({"m":{}})", Reader::kStringMap, ""},
      {R"({"m":null})", Reader::kStringMap, "unset=;"},
      {R"({"m":{"a":"1","b":true}})", Reader::kStringMap,
       "json: cannot read bool as member m of type map of strings", Reason::kWrongType, "boolean"},
      {R"({"m":["a"]})", Reader::kStringMap,
       "json: cannot read array as member m of type map of strings", Reason::kWrongType, "array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = Parse(c.doc);
    ASSERT_THAT(doc, IsOk());
    auto got = readAsText(*doc, c.reader);
    // A row without a reason expects success, and its want is the value; otherwise want is the
    // error text and the typed fault is checked as well.
    if (!c.reason) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_THAT(got, Not(IsOk())) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
    const auto* fault = errors::As<MemberFault>(got.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->reason, *c.reason);
    EXPECT_EQ(fault->name, "m");
    EXPECT_EQ(fault->held, c.held);
    EXPECT_EQ(fault->fraction, c.fraction);
  }
}

// Checks a whole object against its rules in one call. Unlike the single readers, it treats null
// in a declared member as a wrong type and refuses names it does not know.
TEST(MemberTest, CheckMemberSetNamesTheFirstFault) {
  using Kind = MemberRule::Kind;
  using Reason = MemberFault::Reason;
  // The last field marks a member as required: s and o must be present, while i and b may be left
  // out but must have the right type when given.
  const MemberRule rules[] = {
      {"s", Kind::kString, true},
      {"o", Kind::kObject, true},
      {"i", Kind::kInteger, false},
      {"b", Kind::kBool, false},
  };
  struct Case {
    const char* doc;
    std::optional<Reason> reason;  // none: accepted
    std::string name = "";
    std::string_view held = "";
    std::string text = "";
  };
  // Only the kind of an integer is checked here, so 18446744073709551615 passes although
  // ReadInteger would find it out of range. Names are case-sensitive, and the fault keeps a name
  // as it is while the message shows it escaped, so a line break in a name cannot split the
  // message.
  const Case cases[] = {
      {R"({"s":"x","o":{}})", std::nullopt},
      {R"({"o":{},"s":"","i":-1,"b":false})", std::nullopt},
      {R"({"s":"x","o":{},"i":18446744073709551615})", std::nullopt},
      {R"({"o":{}})", Reason::kMissing, "s", "", "json: missing member s"},
      // Declared members come first, whatever the document's order.
      {R"({"x":1,"o":{}})", Reason::kMissing, "s", "", "json: missing member s"},
      {R"({"s":null,"o":{}})", Reason::kWrongType, "s", "null",
       "json: cannot read null as member s of type string"},
      {R"({"s":"x","o":{},"i":1.5})", Reason::kWrongType, "i", "number",
       "json: cannot read number as member i of type integer"},
      {R"({"s":"x","o":{},"b":"yes"})", Reason::kWrongType, "b", "string",
       "json: cannot read string as member b of type bool"},
      {R"({"s":"x","o":{},"z\n":1,"y":2})", Reason::kUnknown, "z\n", "number",
       R"(json: unknown member "z\n")"},
      {R"({"S":"x","s":"x","o":{}})", Reason::kUnknown, "S", "string",
       R"(json: unknown member "S")"},
      {R"(["s"])", Reason::kNotObject, "", "array", "json: cannot read array as an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = Parse(c.doc);
    ASSERT_THAT(doc, IsOk());
    auto got = CheckMemberSet(*doc, rules);
    if (!c.reason) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.text);
    const auto* fault = errors::As<MemberFault>(got.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->reason, *c.reason);
    EXPECT_EQ(fault->name, c.name);
    EXPECT_EQ(fault->held, c.held);
  }
}

// "aGk" is "aGk=" without its padding, which the decoder refuses. The caller's string must keep
// its old content, and the decoder's error must stay reachable as the single cause, its text
// repeated after the member's name.
TEST(MemberTest, BadBase64KeepsTheDecoderErrorAsItsCause) {
  auto doc = Parse(R"({"salt":"aGk"})");
  ASSERT_THAT(doc, IsOk());
  std::string out = "unset";
  auto st = ReadBase64(*doc, "salt", out);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(out, "unset");
  const auto* fault = errors::As<MemberFault>(st.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->reason, MemberFault::Reason::kBadBase64);
  ASSERT_EQ(st.error().Causes().size(), 1u);
  EXPECT_EQ(st.error().Text(), "json: member salt: " + st.error().Causes().front().Text());
}

TEST(ParseTest, SyntaxFaultSaysWhereAndWhyWithoutTheText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In the first row the second line has 14 bytes, two blanks and the unfinished member, so the
  // missing quote is noticed at column 15. In the last, 1e999 is too large for a double, and
  // column 6 is the final digit of the number.
  const Case cases[] = {
      {"{\n  \"k\": \"s3cret",
       "invalid JSON at line 2, column 15: invalid string: missing closing quote"},
      {"",
       "invalid JSON at line 1, column 1: unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"[1e999]", "invalid JSON at line 1, column 6: a number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_THAT(doc, Not(IsOk()));
    const auto* fault = errors::As<SyntaxFault>(doc.error());
    ASSERT_NE(fault, nullptr) << doc.error().Text();
    EXPECT_EQ(fault->Describe(), c.want);
    // The unfinished string is the token the reader stopped in, so this checks that the
    // description does not quote it.
    EXPECT_THAT(fault->Describe(), ::testing::Not(::testing::HasSubstr("s3cret")));
  }
  // A refusal of the shape is not the reader's, and has no position to give.
  auto deep = Parse(std::string(100, '['));
  ASSERT_THAT(deep, Not(IsOk()));
  EXPECT_EQ(errors::As<SyntaxFault>(deep.error()), nullptr);
}

}  // namespace
}  // namespace korvane::jsonio
