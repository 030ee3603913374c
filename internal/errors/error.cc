/*
 * Builds immutable, shared error nodes and searches their cause trees by node identity.
 */
#include "internal/errors/error.h"

namespace korvane::errors {

Error::Error(std::string text) : Error(std::move(text), {}) {}

Error::Error(std::string text, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::move(causes), nullptr, nullptr})) {}

bool Is(const Error& err, const Error& target) {
  // The error itself counts as a match before its causes are searched, depth first.
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  // Copying cause shares its node, so Is still finds it.
  return Error(std::move(text), {cause});
}

}  // namespace korvane::errors
