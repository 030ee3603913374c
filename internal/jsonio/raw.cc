#include "internal/jsonio/raw.h"

#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/text/utf8.h"

namespace korvane::jsonio {
namespace {

// Six characters, as long as the escape it replaces, so repairSurrogates returns exactly as many
// bytes as it was given and its reserve is enough.
constexpr std::string_view kReplacementEscape = "\\ufffd";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at text[i], if one stands there.
std::optional<unsigned> escapeAt(std::string_view text, size_t i) {
  // The length test comes first so that the reads up to text[i + 5] stay in bounds. It also covers
  // a position past the end, as when a high surrogate is the last thing in the text.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = hexDigit(text[k]);
    if (d < 0) return std::nullopt;
    // The digits build the value from the left: 00e9 goes 0, 0, 14, then 14 * 16 + 9 = 233.
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

bool isHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// text with every lone surrogate escape inside a string replaced.
std::string repairSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const std::optional<unsigned> unit = escapeAt(text, i);
      if (unit && isHigh(*unit)) {
        const std::optional<unsigned> next = escapeAt(text, i + 6);
        if (next && isLow(*next)) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += kReplacementEscape;
          i += 6;
        }
        continue;
      }
      if (unit && isLow(*unit)) {
        out += kReplacementEscape;
        i += 6;
        continue;
      }
      // Any other escape: its two characters, so an escaped quote or
      // backslash is not read as the string's end.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// A filter that may say yes needlessly: it also matches complete pairs, and an escaped backslash
// that happens to be followed by ud800. That costs one extra pass, since repairSurrogates makes
// the exact decision.
bool hasSurrogateEscape(std::string_view text) {
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (const std::optional<unsigned> unit = escapeAt(text, at);
        unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// One past the string token that opens at text[i].
size_t stringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// One past the value that starts at text[i].
size_t valueEnd(std::string_view text, size_t i) {
  // Counts open brackets without matching their kinds. For [1,{"b":2}] the depth goes 1, 2, 1, 0
  // and the result is one past the last bracket; the 12 in {"a":12} ends at the closing brace,
  // which is left for the caller.
  size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || isSpace(c))) {
      return i;
    }
    ++i;
  }
  return i;
}

// Takes the token with its quotes on. A key without a backslash is compared byte for byte; only an
// escaped one pays for a Parse, which needs those quotes to read it as a string.
bool keyIs(std::string_view token, std::string_view name) {
  if (token.size() < 2) return false;
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  auto key = Parse(token);
  return key.ok() && key->is_string() && key->get_ref<const std::string&>() == name;
}

}  // namespace

std::string Repaired(std::string_view text) {
  std::string out = text::ValidUTF8(text) ? std::string(text) : text::ToValidUTF8(text);
  if (hasSurrogateEscape(out)) out = repairSurrogates(out);
  return out;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  // The reader skips a byte-order mark before the value.
  size_t i = skipSpace(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for (i = skipSpace(text, i + 1); i < text.size() && text[i] == '"';) {
    const size_t key_end = stringEnd(text, i);
    const std::string_view key = text.substr(i, key_end - i);
    i = skipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    const size_t start = skipSpace(text, i + 1);
    const size_t end = valueEnd(text, start);
    // The walk goes on after a match, so a repeated key overwrites the earlier find.
    if (keyIs(key, name)) found = text.substr(start, end - start);
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = skipSpace(text, i + 1);
  }
  return found;
}

}  // namespace korvane::jsonio
