/*
 * Checks that wrapping and formatting keep an error's text, identity and typed detail, and that
 * the Result macros pass errors up unchanged. The macro tests run on small helpers that fail on
 * odd numbers, so the input decides at which step the error arises.
 */
#include "internal/errors/error.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "internal/errors/result.h"
#include "internal/testing/status.h"

namespace korvane::errors {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

const Error kSentinel("something is missing");

struct HTTPDetail {
  int status;
};

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  Error wrapped = Wrap("intent: facts.collect", Wrap("decode", kSentinel));
  EXPECT_EQ(wrapped.Text(), "intent: facts.collect: decode: something is missing");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error("something is missing")))
      << "identity, not text, makes two errors the same";
}

TEST(ErrorTest, FormatCollectsEveryErrorArgumentAsCause) {
  Error other("reader said no");
  Error joined = Format("{}: {}", kSentinel, other);
  EXPECT_EQ(joined.Text(), "something is missing: reader said no");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  Error plain = Format("limit {} of {}", 3, std::string("x"));
  EXPECT_EQ(plain.Text(), "limit 3 of x");
  EXPECT_TRUE(plain.Causes().empty());
}

TEST(ErrorTest, DetailIsFoundThroughWrapping) {
  // WithDetail returns a new error with its own identity, so base is the returned copy and not the
  // temporary.
  Error base = Error("control plane said 403").WithDetail(HTTPDetail{403});
  Error wrapped = Format("agent: {}", base);
  const HTTPDetail* detail = As<HTTPDetail>(wrapped);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->status, 403);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

Result<int> half(int n) {
  if (n % 2 != 0) return Format("{} is odd", n);
  return n / 2;
}

Result<int> quarter(int n) {
  ASSIGN_OR_RETURN(int h, half(n));
  // h exists already, so the macro assigns to it here instead of declaring it. For 8 the values
  // run 4, then 2; for 6 the first call gives 3 and this one fails.
  ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Status even(int n) {
  // half yields a Result<int> and even a Status; only the error passes between them, so the value
  // types may differ.
  RETURN_IF_ERROR(half(n));
  return Ok();
}

TEST(ResultTest, MacrosPropagateErrors) {
  ASSERT_THAT(quarter(8), IsOk());
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_THAT(quarter(6), Not(IsOk()));
  EXPECT_EQ(quarter(6).error().Text(), "3 is odd");
  EXPECT_THAT(even(4), IsOk());
  EXPECT_EQ(even(5).error().Text(), "5 is odd");
}

// A successful Result<bool> holding false must not read as false in a
// condition, nor a failed one as true: only ok() and the value say which.
static_assert(!std::is_constructible_v<bool, Result<bool>>);
static_assert(std::is_constructible_v<bool, Result<int>>);
static_assert(std::is_constructible_v<bool, Status>);

}  // namespace
}  // namespace korvane::errors
