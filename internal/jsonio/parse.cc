#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// A reader for the plain documents most reads are: strings of ASCII with
// the one-letter escapes, integers of at most 18 digits and the three
// literals. It builds exactly the value nlohmann's reader builds (members in
// document order, a repeated name's later value in the earlier's place,
// non-negative integers unsigned) and gives up at anything else, leaving the
// text to that reader: a \u escape, a byte outside ASCII, a fraction, an
// exponent, -0, a longer number, any fault. A signed request reads about
// four times faster this way. Nesting was bounded by preScan.
class plainReader {
 public:
  explicit plainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> Read() {
    Value v;
    skipSpace();
    if (!value(v)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(Value& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool number(Value& out) {
    const bool negative = *p_ == '-';
    const char* digits = p_ + (negative ? 1 : 0);
    const char* q = digits;
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
    const auto n = static_cast<size_t>(q - digits);
    if (n == 0 || n > 18 || (*digits == '0' && (n > 1 || negative))) return false;
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    uint64_t v = 0;
    for (const char* d = digits; d != q; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
    if (negative) {
      out = -static_cast<Value::number_integer_t>(v);
    } else {
      out = static_cast<Value::number_unsigned_t>(v);
    }
    p_ = q;
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        out.append(run, p_);
        if (end_ - p_ < 2) return false;
        char e = 0;
        switch (p_[1]) {
          case '"':
          case '\\':
          case '/':
            e = p_[1];
            break;
          case 'b':
            e = '\b';
            break;
          case 'f':
            e = '\f';
            break;
          case 'n':
            e = '\n';
            break;
          case 'r':
            e = '\r';
            break;
          case 't':
            e = '\t';
            break;
          default:
            return false;
        }
        out.push_back(e);
        p_ += 2;
        run = p_;
        continue;
      }
      ++p_;
    }
  }

  bool object(Value& out) {
    ++p_;
    out = Value::object();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      if (!value(out[key])) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  bool array(Value& out) {
    ++p_;
    out = Value::array();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(out.emplace_back())) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  const char* p_;
  const char* end_;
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
  if (std::optional<Value> plain = plainReader(text).Read()) return std::move(*plain);
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    syntaxFinder finder;
    (void)Value::sax_parse(text, &finder);
    return errors::Error(ReaderMessage(ex)).WithDetail(finder.Fault(text));
  }
}

}  // namespace korvane::jsonio
