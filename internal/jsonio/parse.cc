#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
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

// Finds where and why a text is not JSON.
class syntaxFinder final : public nlohmann::json_sax<Value> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    position_ = position;
    kind_ = kindOf(ex);
    return false;
  }

  SyntaxFault Fault(std::string_view text) const {
    const size_t at = std::min(position_ > 0 ? position_ - 1 : 0, text.size());
    const std::string_view before = text.substr(0, at);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return SyntaxFault{.line = line, .column = column, .kind = kind_};
  }

 private:
  // The reader's words for the fault, which are fixed texts, without the
  // token it quotes.
  static std::string kindOf(const nlohmann::detail::exception& ex) {
    if (ex.id == 406) return "a number out of range";
    std::string_view what = ex.what();
    const size_t syntax = what.find("syntax error ");
    const size_t dash = what.find("- ", syntax);
    if (syntax == std::string_view::npos || dash == std::string_view::npos) return "syntax error";
    std::string_view detail = what.substr(dash + 2);
    const size_t quoted = detail.find("; last read: '");
    if (quoted == std::string_view::npos) return std::string(detail);
    std::string kind(detail.substr(0, quoted));
    // What the reader expected instead is one of its token names; anything
    // else at the end belongs to the quoted token.
    constexpr std::string_view kExpected[] = {
        "string literal", "':'", "','", "']'", "'}'", "end of input", "'[', '{', or a literal"};
    for (std::string_view e : kExpected) {
      if (what.ends_with(fmt::format("'; expected {}", e)))
        return fmt::format("{}; expected {}", kind, e);
    }
    return kind;
  }

  size_t position_ = 0;
  std::string kind_ = "syntax error";
};

}  // namespace

std::string SyntaxFault::Describe() const {
  return fmt::format("invalid JSON at line {}, column {}: {}", line, column, kind);
}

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
    syntaxFinder finder;
    (void)Value::sax_parse(text, &finder);
    return errors::Error(ReaderMessage(ex)).WithDetail(finder.Fault(text));
  }
}

}  // namespace korvane::jsonio
