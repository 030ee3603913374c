/*
 * Decides which backend a key reference belongs to, splits a key id off a text, and checks that a
 * key id fits its whitespace-separated file. What is not recognised as a scheme is either a file
 * path or an error.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/signing/backend/backend.h"
#include "internal/text/text.h"

namespace korvane::signing::backend {

errors::Result<Reference> ParseReference(std::string_view reference,
                                         std::span<const std::string> schemes) {
  if (text::IsBlank(reference)) return errors::Error("signing: a key reference is required");
  const size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return Reference{"file", std::string(reference)};
  const std::string_view head = reference.substr(0, colon);
  const std::string_view rest = reference.substr(colon + 1);
  // A slash before the colon means a path, so ./keys:old is a file as a whole and its head is not
  // looked up as a scheme.
  if (head.find_first_of("/\\") != std::string_view::npos) {
    return Reference{"file", std::string(reference)};
  }
  // Works even if schemes does not list file.
  if (head == "file") return Reference{"file", std::string(rest)};
  for (const std::string& scheme : schemes) {
    if (head == scheme) return Reference{scheme, std::string(rest)};
  }
  return errors::Error(fmt::format(
      "signing: {} names no signing backend. The backends this build has are {}, and anything "
      "else is read as a path — write file:{} to be explicit about a path whose first segment "
      "looks like a scheme",
      text::Quote(head), fmt::join(schemes, ", "), reference));
}

SplitID SplitKeyID(std::string_view text) {
  // The last "#" counts: "a#b#id" splits into "a#b" and "id".
  const size_t hash = text.rfind('#');
  if (hash == std::string_view::npos) return {text, {}};
  return {text.substr(0, hash), text.substr(hash + 1)};
}

// An empty id passes. Decoding whole runes also catches whitespace outside ASCII.
errors::Status ValidateKeyID(std::string_view key_id) {
  for (size_t pos = 0; pos < key_id.size();) {
    const text::DecodedRune d = text::DecodeRune(key_id.substr(pos));
    if (text::IsSpace(d.rune)) {
      return errors::Error(fmt::format(
          "signing: a key id may not contain whitespace: {}. It is the third field of a "
          "trusted-signers line, and that file is whitespace-separated",
          text::QuoteExcerpt(key_id)));
    }
    pos += d.width;
  }
  return errors::Ok();
}

}  // namespace korvane::signing::backend
