// Matchers for Result<T>, Status and Error, so a failed expectation prints
// the error's text instead of "Value of: r.ok() Actual: false":
//
//   EXPECT_THAT(Open(path), IsOk());
//   EXPECT_THAT(Open(path), ErrorIs(sys::ErrNotExist));
//   EXPECT_THAT(Open(path), HasText("no such key"));
//   EXPECT_THAT(Parse(text), IsOkAndHolds(Field(&Doc::name, "web")));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace korvane::errors {

// How gtest shows an Error or a Result in a failure message.
inline void PrintTo(const Error& err, std::ostream* os) { *os << "error \"" << err.Text() << "\""; }

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result.ok()) {
    PrintTo(result.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "OK";
  } else {
    *os << "OK holding " << ::testing::PrintToString(result.value());
  }
}

}  // namespace korvane::errors

namespace korvane::testing {
namespace status_internal {

inline const errors::Error* errorOf(const errors::Error& err) { return &err; }

template <class T>
const errors::Error* errorOf(const errors::Result<T>& result) {
  return result.ok() ? nullptr : &result.error();
}

}  // namespace status_internal

// The result succeeded.
MATCHER(IsOk, negation ? "failed" : "succeeded") {
  const errors::Error* err = status_internal::errorOf(arg);
  if (err != nullptr) *result_listener << "which failed with \"" << err->Text() << "\"";
  return err == nullptr;
}

// The result succeeded and its value matches inner.
MATCHER_P(IsOkAndHolds, inner,
          negation ? "failed or held another value" : "succeeded with a value that matches") {
  if (!arg.ok()) {
    *result_listener << "which failed with \"" << arg.error().Text() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// The result failed with sentinel, or with an error wrapping it.
MATCHER_P(ErrorIs, sentinel,
          std::string(negation ? "did not fail with " : "failed with ") + "\"" + sentinel.Text() +
              "\"") {
  const errors::Error* err = status_internal::errorOf(arg);
  if (err == nullptr) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << err->Text() << "\"";
  return errors::Is(*err, sentinel);
}

// The result failed and its error's text contains text.
MATCHER_P(HasText, text,
          std::string(negation ? "did not fail with a text containing \""
                               : "failed with a text containing \"") +
              std::string(text) + "\"") {
  const errors::Error* err = status_internal::errorOf(arg);
  if (err == nullptr) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << err->Text() << "\"";
  return err->Text().find(text) != std::string::npos;
}

}  // namespace korvane::testing
