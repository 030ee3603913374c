#include "internal/secret/secret.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane::secret {
namespace {

// A secret is moved, never copied, and has no way onto a stream.
static_assert(!std::is_copy_constructible_v<Bytes>);
static_assert(!std::is_copy_assignable_v<Bytes>);
static_assert(std::is_nothrow_move_constructible_v<Bytes>);
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) {
  os << t;
};
static_assert(!Streamable<Bytes>);

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(BytesTest, EmptyBufferIsUsable) {
  Bytes b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.size(), 0u);
  ASSERT_NE(std::as_const(b).data(), nullptr);
  EXPECT_EQ(b.view(), "");
  b.pop_back();
  EXPECT_TRUE(b.empty());
  b.clear();
  EXPECT_EQ(b.view(), "");
}

TEST(BytesTest, GrowthKeepsEveryByte) {
  // Sizes around the first capacities catch an off-by-one when a grown buffer
  // is filled from the old one.
  for (size_t n : {1u, 31u, 32u, 33u, 64u, 65u, 1000u, 5000u}) {
    SCOPED_TRACE(n);
    const std::string want = pattern(n);
    Bytes pushed;
    for (char c : want) pushed.push_back(c);
    EXPECT_EQ(pushed.view(), want);

    Bytes appended;
    for (size_t i = 0; i < n; i += 7) appended.append(std::string_view(want).substr(i, 7));
    EXPECT_EQ(appended.view(), want);
  }
}

TEST(BytesTest, AppendOfItsOwnContents) {
  // The source lies in the buffer that growth replaces and wipes.
  Bytes b("abc");
  for (int i = 0; i < 6; ++i) b.append(b.view());
  EXPECT_EQ(b.size(), 3u * 64u);
  std::string want;
  for (int i = 0; i < 64; ++i) want += "abc";
  EXPECT_EQ(b.view(), want);
}

TEST(BytesTest, BinaryBytesAreKept) {
  const std::string raw("\0a\xff\0", 4);
  Bytes b(raw);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.view(), raw);
}

TEST(BytesTest, PopBackAndResize) {
  Bytes b("secret");
  b.pop_back();
  EXPECT_EQ(b.view(), "secre");
  b.resize(2);
  EXPECT_EQ(b.view(), "se");
  b.resize(70);
  ASSERT_EQ(b.size(), 70u);
  EXPECT_EQ(b.view().substr(0, 2), "se");
  EXPECT_EQ(b.view().substr(2), std::string(68, '\0'));
  b.resize(0);
  EXPECT_TRUE(b.empty());
  b.append("again");
  EXPECT_EQ(b.view(), "again");
}

TEST(BytesTest, ClearEmptiesAndLeavesItReusable) {
  Bytes b(pattern(100));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.view(), "");
  b.push_back('x');
  EXPECT_EQ(b.view(), "x");
}

TEST(BytesTest, MoveLeavesTheSourceEmpty) {
  Bytes source("pass phrase");
  Bytes moved(std::move(source));
  EXPECT_EQ(moved.view(), "pass phrase");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(source.view(), "");

  Bytes target("old contents");
  target = std::move(moved);
  EXPECT_EQ(target.view(), "pass phrase");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

  // The moved-from buffer is still a working buffer.
  source.append("new");
  EXPECT_EQ(source.view(), "new");

  Bytes& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.view(), "pass phrase");
}

}  // namespace
}  // namespace korvane::secret
