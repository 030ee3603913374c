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

// What the reader's values cost at most, per token outside strings: a
// container's own allocation and its first slot, a further element's slot
// (with the vector's spare capacity), a string's allocation. Measured with
// bench/jsonio; the string's bytes themselves are counted by the body.
constexpr size_t kContainerCost = 64;
constexpr size_t kElementCost = 16;
constexpr size_t kStringCost = 48;
// Documents below about 40 KiB pass whatever their shape.
constexpr size_t kCostSlack = 1 << 20;

// Refuses, before the reader builds anything, a text nested deeper than
// kMaxDepth, an object of more than kMaxMembers members, or one whose values
// would cost more than kMaxMemoryFactor times its size. Brackets inside
// strings do not count; a text the reader rejects anyway may be counted
// wrongly, but only past the point where the reader stops.
errors::Status preScan(std::string_view text) {
  // Per open level: whether it is an object, and its members so far.
  bool object[kMaxDepth + 1] = {};
  size_t members[kMaxDepth + 1] = {};
  size_t depth = 0;
  size_t cost = 0;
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
        cost += kStringCost;
        break;
      case '[':
      case '{':
        if (depth == kMaxDepth) {
          return errors::Error(
              fmt::format("nesting deeper than {} levels at byte {}", kMaxDepth, i + 1));
        }
        ++depth;
        object[depth] = c == '{';
        members[depth] = 0;
        cost += kContainerCost;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ':':
        if (depth > 0 && object[depth] && ++members[depth] > kMaxMembers) {
          return errors::Error(
              fmt::format("an object of more than {} members at byte {}", kMaxMembers, i + 1));
        }
        break;
      case ',':
        cost += kElementCost;
        break;
      default:
        break;
    }
  }
  if (cost > kMaxMemoryFactor * text.size() + kCostSlack) {
    return errors::Error(
        fmt::format("{} bytes of JSON whose values would take more than {} "
                    "times that in memory",
                    text.size(), kMaxMemoryFactor));
  }
  return errors::Ok();
}

}  // namespace

errors::Result<Value> Parse(std::string_view text, ParseOptions options) {
  RETURN_IF_ERROR(preScan(text));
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
