/*
 * Checks NewFrom() with a fixed clock and a fixed random fill, so that whole identifiers can be
 * compared character by character, and New() with the real sources, where only length, alphabet
 * and difference can be checked. A failing random source shows that the error is wrapped yet still
 * recognisable.
 */
#include "internal/id/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/testing/status.h"

namespace korvane::id {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Both lambdas capture by value, so the Source can outlive this call's arguments.
Source fixed(int64_t ms, uint8_t fill) {
  return Source{[ms] { return system_clock::time_point(milliseconds(ms)); },
                [fill](std::span<uint8_t> out) {
                  std::fill(out.begin(), out.end(), fill);
                  return errors::Ok();
                }};
}

TEST(IDTest, KnownEncodings) {
  struct Case {
    const char* name;
    int64_t ms;
    uint8_t fill;
    const char* want;
  };
  const Case cases[] = {
      {"epoch and zero randomness", 0, 0x00, "00000000000000000000000000"},
      // 80 random one bits: the last character holds three ones and two
      // zero bits (11100 = 28 = W).
      {"mixed time, random bits all set", 0x0123456789AB, 0xff, "04HMASW9NFZZZZZZZZZZZZZZZW"},
      // 1 ms: byte 5 = 0x01, i.e. bit 47 of the first 48; 5-bit groups
      // 0..8 hold bits 0..44, group 9 (bits 45..49) = 00100 = 4.
      {"one millisecond", 1, 0x00, "00000000040000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewFrom(fixed(c.ms, c.fill));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

// The earlier identifier gets the highest random bits and the later one the lowest, so only the
// timestamp in front can put them in order.
TEST(IDTest, OrderedByCreationTimeWhateverTheRandomness) {
  auto earlier = NewFrom(fixed(1'765'000'000'000, 0xff));
  auto later = NewFrom(fixed(1'765'000'000'001, 0x00));
  ASSERT_THAT(earlier, IsOk());
  ASSERT_THAT(later, IsOk());
  EXPECT_LT(*earlier, *later);
}

TEST(IDTest, SystemIdentifiersUseOnlyTheAlphabet) {
  auto a = New();
  auto b = New();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  for (const std::string* s : {&*a, &*b}) {
    EXPECT_EQ(s->size(), kLength);
    EXPECT_EQ(s->find_first_not_of(kAlphabet), std::string::npos) << *s;
  }
  // Within one millisecond only the 80 random bits tell the two apart.
  EXPECT_NE(*a, *b);
}

TEST(IDTest, RandomSourceFailureIsWrapped) {
  const errors::Error cause("entropy pool gone");
  Source broken{[] { return system_clock::now(); },
                [&](std::span<uint8_t>) -> errors::Status { return cause; }};
  auto got = NewFrom(broken);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.error().Text(), "id: generating an identifier: entropy pool gone");
  // The message alone would not prove that the cause itself is kept.
  EXPECT_TRUE(errors::Is(got.error(), cause));
}

}  // namespace
}  // namespace korvane::id
