#include "internal/protocol/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::protocol {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// What the reader made of a stream: "text" for a whole item, "!N" for an
// oversized one of N bytes, "~text" for one the stream cut short.
std::vector<std::string> cut(const std::string& stream, size_t piece, size_t max) {
  size_t at = 0;
  ItemReader reader(
      [&](std::span<char> buffer) -> errors::Result<size_t> {
        const size_t n = std::min({piece, buffer.size(), stream.size() - at});
        std::memcpy(buffer.data(), stream.data() + at, n);
        at += n;
        return n;
      },
      max);
  std::vector<std::string> out;
  for (;;) {
    auto item = reader.Next();
    if (!item.ok()) {
      ADD_FAILURE() << item.error().Text();
      return out;
    }
    if (!item->has_value()) return out;
    const StreamItem& got = **item;
    if (got.oversized) {
      out.push_back("!" + std::to_string(got.bytes));
    } else {
      EXPECT_EQ(got.bytes, got.text.size());
      out.push_back((got.complete ? "" : "~") + std::string(got.text));
    }
  }
}

TEST(ItemReaderTest, CutsStreams) {
  const std::string indented = "{\n  \"a\": {\n    \"b\": [1, 2]\n  },\n  \"c\": \"}\"\n}\n";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
    size_t max = 1 << 20;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only white space", " \n\t\r\n", {}},
      {"one indented object with a brace in a string",
       indented,
       {indented.substr(0, indented.size() - 1)}},
      {"objects one per line", "{\"a\":1}\n{\"b\":2}\r\n{}\n", {"{\"a\":1}", "{\"b\":2}", "{}"}},
      {"objects back to back", "{}{\"x\":[{}]}[1]", {"{}", "{\"x\":[{}]}", "[1]"}},
      {"escaped quote and backslash in strings",
       R"({"a":"\"}","b":"\\"}{"c":"\\\""})",
       {R"({"a":"\"}","b":"\\"})", R"({"c":"\\\""})"}},
      {"brackets inside strings do not count",
       R"({"a":"[[{{"} {"b":"]]}}"})",
       {R"({"a":"[[{{"})", R"({"b":"]]}}"})"}},
      {"bare words and strings", "true 12\"s\"null{}", {"true", "12", "\"s\"", "null", "{}"}},
      {"a stray closing bracket is a bare word", "} {}", {"}", "{}"}},
      {"cut inside an object", "{\"a\":1} {\"b\":", {"{\"a\":1}", "~{\"b\":"}},
      {"cut inside a string", "\"abc", {"~\"abc"}},
      {"an item at the limit passes", "{\"a\":1} [1,2]", {"{\"a\":1}", "[1,2]"}, 7},
      {"a longer one is skipped whole",
       "{\"a\":12} [1] {\"b\":\"]}\"} {}",
       {"!8", "[1]", "!10", "{}"},
       7},
      {"an oversized item cut short", "[1] [1,2,3,4,5,6,7,8", {"[1]", "!16"}, 8},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 16}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(cut(c.stream, piece, c.max), c.want);
    }
  }
}

TEST(ItemReaderTest, OversizedItemsAreMarked) {
  // The marker for "cut short" is lost behind "!": check the flag itself.
  size_t at = 0;
  const std::string stream = "[1,2,3,4,5,6,7,8";
  ItemReader reader(
      [&](std::span<char> buffer) -> errors::Result<size_t> {
        const size_t n = std::min(buffer.size(), stream.size() - at);
        std::memcpy(buffer.data(), stream.data() + at, n);
        at += n;
        return n;
      },
      4);
  auto item = reader.Next();
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_TRUE((*item)->oversized);
  EXPECT_FALSE((*item)->complete);
  EXPECT_TRUE((*item)->text.empty());
}

TEST(ItemReaderTest, ASourceErrorIsReturned) {
  int calls = 0;
  ItemReader reader(
      [&](std::span<char> buffer) -> errors::Result<size_t> {
        if (calls++ == 0) {
          std::memcpy(buffer.data(), "{\"a\":", 5);
          return size_t{5};
        }
        return errors::Error("read: Input/output error");
      },
      64);
  auto item = reader.Next();
  ASSERT_THAT(item, Not(IsOk()));
  EXPECT_EQ(item.error().Text(), "read: Input/output error");
}

TEST(ItemReaderTest, AnItemAcrossManyChunksIsSkippedWhole) {
  const std::string big = "[" + std::string(3 << 20, '1') + "]";
  EXPECT_EQ(cut(big + " {}", 1 << 16, 1 << 10),
            (std::vector<std::string>{"!" + std::to_string(big.size()), "{}"}));
}

}  // namespace
}  // namespace korvane::protocol
