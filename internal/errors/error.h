// Package errors owns the error value every fallible call returns: its text,
// the causes it wraps, an identity that sentinels are recognised by through
// any wrapping, and an optional typed detail.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace korvane::errors {

class Error {
 public:
  // A new error with its own identity, no causes and no detail. Defined once
  // as a constant, it serves as a sentinel that Is finds through wrapping.
  explicit Error(std::string text);

  // A new error with this text that wraps the given causes.
  Error(std::string text, std::vector<Error> causes);

  const std::string& Text() const { return node_->text; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // A copy of this error (a new identity) carrying a typed detail that As<T>
  // finds through any wrapping.
  template <class T>
  Error WithDetail(T detail) const {
    auto node = std::make_shared<Node>(*node_);
    node->detail = std::make_shared<const T>(std::move(detail));
    node->detail_type = &typeid(T);
    return Error(std::move(node));
  }

  // The same error: copies share an identity.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  template <class T>
  friend const T* As(const Error& err);

  std::shared_ptr<const Node> node_;
};

// Reports whether err or anything it wraps, at any depth, is target.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's cause tree (depth first, err itself
// first), or null.
template <class T>
const T* As(const Error& err) {
  if (err.node_->detail_type != nullptr && *err.node_->detail_type == typeid(T)) {
    return static_cast<const T*>(err.node_->detail.get());
  }
  for (const Error& cause : err.node_->causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

namespace detail {
template <class T>
void collectCause(std::vector<Error>& causes, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) causes.push_back(arg);
}
}  // namespace detail

// Formats the text with fmt; every Error among the arguments is printed as its
// text and kept as a cause, so "{}: {}" with two errors wraps both.
template <class... Args>
Error Format(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// "<prefix>: <cause's text>", wrapping cause.
Error Wrap(std::string_view prefix, const Error& cause);

}  // namespace korvane::errors

// An error formats as its text, with no format spec: the string formatter
// fmt offers to inherit from is only complete in its full header, which this
// one, included everywhere, keeps out.
template <>
struct fmt::formatter<korvane::errors::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const korvane::errors::Error& err, fmt::format_context& ctx) const {
    auto out = ctx.out();
    for (char c : err.Text()) *out++ = c;
    return out;
  }
};
