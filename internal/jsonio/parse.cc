#include <fmt/format.h>

#include <string>

#include "internal/jsonio/jsonio.h"
#include "internal/text/quote.h"
#include "internal/text/utf8.h"

namespace korvane::jsonio {

std::string ReaderMessage(const std::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // The reader quotes the token it stopped in, which for a truncated file is
  // everything from the last quote to the end: a key's ciphertext, say.
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t at = what.find(kLastRead);
  if (at == std::string_view::npos || !what.ends_with('\'')) return std::string(what);
  const size_t start = at + kLastRead.size();
  const std::string_view token = what.substr(start, what.size() - 1 - start);
  if (token.size() <= text::kExcerptBytes) return std::string(what);
  std::string out(what.substr(0, start));
  out.append(token.substr(0, text::ExcerptLength(token)));
  out.append("...'");
  return out;
}

namespace {

// The offset of the first bracket that opens level kMaxDepth + 1, or npos.
// Brackets inside strings do not count; a text the reader later rejects may
// be counted wrongly, but only after the point where the reader stops.
size_t tooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

errors::Result<Value> Parse(std::string_view text, ParseOptions options) {
  if (const size_t at = tooDeepAt(text); at != std::string_view::npos) {
    return errors::Error(
        fmt::format("nesting deeper than {} levels at byte {}", kMaxDepth, at + 1));
  }
  std::string repaired;
  if (options.repair_utf8 && !text::ValidUTF8(text)) {
    repaired = text::ToValidUTF8(text);
    text = repaired;
  }
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return errors::Error(ReaderMessage(ex));
  }
}

}  // namespace korvane::jsonio
