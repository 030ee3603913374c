// Result<T>: a value or the Error that kept it from being made.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/errors/error.h"

namespace korvane::errors {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  // Absent for Result<bool>, where `if (r)` would read as the value while it
  // tests success: write r.ok() or *r there.
  explicit operator bool() const requires(!std::is_same_v<T, bool>) { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace korvane::errors

#define KORVANE_CONCAT_INNER_(a, b) a##b
#define KORVANE_CONCAT_(a, b) KORVANE_CONCAT_INNER_(a, b)

// Returns the error of a failed Result from the enclosing function.
#define RETURN_IF_ERROR(expr)                                             \
  do {                                                                    \
    auto korvane_status_ = (expr);                                        \
    if (!korvane_status_.ok()) return std::move(korvane_status_).error(); \
  } while (0)

// Declares or assigns lhs from a Result's value, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(KORVANE_CONCAT_(korvane_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
