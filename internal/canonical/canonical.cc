#include "internal/canonical/canonical.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal/text/ascii.h"
#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace korvane::canonical {

const errors::Error ErrFloatingPoint("canonical: floating-point values are not permitted");

namespace {

// The reader and the writer are one pass over the input: each value is
// written in canonical form as soon as it is read, into one buffer, in input
// order. Objects whose members arrive out of order (or repeat a key) are
// remembered with their members' byte ranges, sorted and deduplicated; only
// then is a final copy made that visits those members in key order. Nothing
// recurses, and allocations grow with the number of objects, not characters.

constexpr std::string_view kDigitsMax = "9223372036854775807";
constexpr std::string_view kDigitsMin = "9223372036854775808";  // magnitude of INT64_MIN

// Bytes that end a plain run inside a string: controls, quote, backslash and
// everything outside ASCII (checked as UTF-8 separately).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "character 'x'" for printable ASCII, "byte 0x01" otherwise.
std::string describe(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) {
    if (c == '\'' || c == '\\') return fmt::format("character '\\{}'", static_cast<char>(c));
    return fmt::format("character '{}'", static_cast<char>(c));
  }
  return fmt::format("byte 0x{:02x}", c);
}

// A growing output buffer whose writes stay inline: the per-byte cost of
// std::string::push_back shows up when most members are a few bytes long.
class outBuffer {
 public:
  void Reserve(size_t n) { data_.resize(n); }
  void Put(char c) {
    if (len_ == data_.size()) grow(1);
    data_[len_++] = c;
  }
  void Append(std::string_view s) {
    if (data_.size() - len_ < s.size()) grow(s.size());
    s.copy(data_.data() + len_, s.size());
    len_ += s.size();
  }
  size_t size() const { return len_; }
  std::string_view View() const { return std::string_view(data_).substr(0, len_); }
  std::string Take() {
    data_.resize(len_);
    len_ = 0;
    return std::move(data_);
  }

 private:
  [[gnu::noinline]] void grow(size_t need) {
    data_.resize(std::max(2 * data_.size(), len_ + need) + 16);
  }

  std::string data_;
  size_t len_ = 0;
};

// One object member in the buffer: `"key":value`, commas excluded.
struct Member {
  size_t start;    // the key's opening quote
  size_t key_end;  // the key's closing quote
  size_t end;      // one past the value
  // The reordered objects inside the value are entries [inner_begin,
  // inner_end) of the reordered list (objects are listed as they close).
  size_t inner_begin;
  size_t inner_end;
  // The key's first eight bytes, big-endian and zero-padded: unequal
  // prefixes order two keys without looking at their text.
  uint64_t prefix;
  bool escaped;  // the key's canonical text holds a backslash escape
};

struct Container {
  size_t start;          // offset of the opening bracket in the buffer
  size_t members_begin;  // this object's first entry in the open-member stack
  size_t inner_begin;    // size of the reordered list when it opened
  bool object;
};

// An object whose members must be emitted in another order than they stand.
struct Reordered {
  size_t start;  // '{'
  size_t end;    // one past '}'
  size_t members_begin;
  size_t members_end;  // in the kept-member arena, sorted, duplicates dropped
  size_t inner_begin;  // its own reordered objects are the entries from here to itself
};

// A number the writer refuses; reported only if reading succeeds and the
// number survives duplicate removal, the first one in canonical order.
struct NumberIssue {
  size_t offset;  // in the buffer, where its literal text was written
  size_t length;
  bool fractional;
};

// Reads the bytes of a key's canonical text back as the key's own bytes.
class keyBytes {
 public:
  explicit keyBytes(std::string_view text) : text_(text) {}
  // The next byte (0..255), or -1 at the end.
  int Next() {
    if (i_ >= text_.size()) return -1;
    const auto c = static_cast<unsigned char>(text_[i_++]);
    if (c != '\\' || i_ >= text_.size()) return c;
    const char e = text_[i_++];
    switch (e) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'u': {
        // The writer only emits \u00XX here.
        int v = 0;
        for (int k = 0; k < 4 && i_ < text_.size(); ++k) {
          v = v * 16 + text::HexValue(text_[i_++]);
        }
        return v;
      }
      default:
        return static_cast<unsigned char>(e);  // '"' or '\\'
    }
  }

 private:
  std::string_view text_;
  size_t i_ = 0;
};

class normalizer {
 public:
  explicit normalizer(std::string_view in) : in_(in) {}

  errors::Result<std::string> Run() {
    out_.Reserve(in_.size());
    if (!read()) return errors::Wrap("canonical", *err_);
    skipSpace();
    if (pos_ < in_.size()) return errors::Error("canonical: trailing data after the JSON value");
    if (!issues_.empty()) {
      if (std::optional<errors::Error> err = numberError()) return *std::move(err);
    }
    if (reordered_.empty()) return out_.Take();
    outBuffer result;
    result.Reserve(out_.size());
    copySink sink{out_, result};
    walk(sink);
    return result.Take();
  }

 private:
  // ---- reading (and writing in input order) ----

  bool fail(std::string text) {
    err_.emplace(std::move(text));
    return false;
  }
  bool endOfInput() { return fail("unexpected end of JSON input"); }
  bool invalid(std::string_view context) {
    return fail(fmt::format("invalid {} at offset {} {}",
                            describe(static_cast<unsigned char>(in_[pos_])), pos_, context));
  }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  }

  bool read() {
    while (true) {
      // A value is expected at pos_.
      skipSpace();
      if (pos_ >= in_.size()) return endOfInput();
      switch (in_[pos_]) {
        case '{':
        case '[': {
          const bool object = in_[pos_] == '{';
          if (stack_.size() >= kMaxDepth) {
            return fail(fmt::format("nesting deeper than {} levels at offset {}", kMaxDepth, pos_));
          }
          stack_.push_back(Container{out_.size(), members_.size(), reordered_.size(), object});
          out_.Put(in_[pos_++]);
          skipSpace();
          if (pos_ >= in_.size()) return endOfInput();
          if (in_[pos_] == (object ? '}' : ']')) {
            out_.Put(in_[pos_++]);
            stack_.pop_back();
            break;  // an empty container is a complete value
          }
          if (object && !readKey()) return false;
          continue;  // the first member's value or the first element
        }
        case '"':
          if (!readString()) return false;
          break;
        case 't':
          if (!readLiteral("true")) return false;
          break;
        case 'f':
          if (!readLiteral("false")) return false;
          break;
        case 'n':
          if (!readLiteral("null")) return false;
          break;
        default:
          if (!readNumber()) return false;
          break;
      }
      // A value is complete; close containers until one expects more.
      bool more = false;
      while (!more) {
        if (stack_.empty()) return true;
        const bool object = stack_.back().object;
        if (object) {
          members_.back().end = out_.size();
          members_.back().inner_end = reordered_.size();
        }
        skipSpace();
        if (pos_ >= in_.size()) return endOfInput();
        const char c = in_[pos_];
        if (c == ',') {
          out_.Put(in_[pos_++]);
          if (object) {
            skipSpace();
            if (pos_ >= in_.size()) return endOfInput();
            if (!readKey()) return false;
          }
          more = true;
        } else if (c == (object ? '}' : ']')) {
          out_.Put(in_[pos_++]);
          if (object) closeObject();
          stack_.pop_back();
        } else {
          return invalid(object ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

  // Reads `"key" :` at pos_ and opens a member for the value that follows.
  bool readKey() {
    if (in_[pos_] != '"') return invalid("looking for beginning of object key string");
    Member m{out_.size(), 0, 0, reordered_.size(), 0, 0, false};
    if (!readString()) return false;
    m.key_end = out_.size() - 1;
    m.escaped = escaped_;
    m.prefix = keyPrefix(m);
    skipSpace();
    if (pos_ >= in_.size()) return endOfInput();
    if (in_[pos_] != ':') return invalid("after object key");
    out_.Put(in_[pos_++]);
    members_.push_back(m);
    return true;
  }

  // Reads the string at pos_ (its opening quote) and writes it canonically.
  bool readString() {
    escaped_ = false;
    out_.Put('"');
    ++pos_;
    size_t run = pos_;
    while (true) {
      skipPlain();
      if (pos_ >= in_.size()) return endOfInput();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c >= 0x80) {
        const text::DecodedRune d = text::DecodeRune(in_.substr(pos_));
        if (!d.invalid()) {
          pos_ += d.width;
          continue;
        }
        out_.Append(in_.substr(run, pos_ - run));
        out_.Append(text::kRuneErrorUTF8);
        run = ++pos_;
        continue;
      }
      if (c == '\\' && pos_ + 1 < in_.size() && isKeptEscape(in_[pos_ + 1])) {
        // Written the same way in canonical form: stays in the run.
        escaped_ = true;
        pos_ += 2;
        continue;
      }
      out_.Append(in_.substr(run, pos_ - run));
      if (c == '"') {
        out_.Put('"');
        ++pos_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      if (!readEscape()) return false;
      run = pos_;
    }
  }

  // The escapes whose canonical form is their input form.
  static bool isKeptEscape(char e) {
    return e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
  }

  // Advances pos_ over bytes that need no attention inside a string, eight at
  // a time while eight remain.
  void skipPlain() {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (in_.size() - pos_ >= 8) {
      uint64_t x = 0;
      in_.copy(reinterpret_cast<char*>(&x), 8, pos_);
      // Per byte: below 0x20, equal to '"', equal to '\\', or 0x80 and up.
      const uint64_t quote = x ^ (kOnes * '"');
      const uint64_t slash = x ^ (kOnes * '\\');
      const uint64_t stop =
          ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | x;
      if ((stop & kHigh) != 0) break;
      pos_ += 8;
    }
    while (pos_ < in_.size() && !kStringStop[static_cast<unsigned char>(in_[pos_])]) ++pos_;
  }

  // Reads the escape whose backslash is at pos_ and writes its character.
  bool readEscape() {
    ++pos_;
    if (pos_ >= in_.size()) return endOfInput();
    const char e = in_[pos_++];
    switch (e) {
      // readString keeps the escapes that stay as written in its run.
      case '/':
        out_.Put('/');
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return invalid("in string escape code");
    }
    std::optional<unsigned> cp = readHex4();
    if (!cp) return false;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      // A high surrogate counts only with a low one escaped right after it;
      // otherwise it alone becomes U+FFFD and what follows is read afresh.
      const std::optional<unsigned> low = peekLowSurrogate();
      if (low) {
        pos_ += 6;
        writeCodePoint(0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
      } else {
        out_.Append(text::kRuneErrorUTF8);
      }
      return true;
    }
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
      out_.Append(text::kRuneErrorUTF8);
      return true;
    }
    writeCodePoint(*cp);
    return true;
  }

  std::optional<unsigned> readHex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= in_.size()) {
        endOfInput();
        return std::nullopt;
      }
      const int d = text::HexValue(in_[pos_]);
      if (d < 0) {
        invalid("in \\u hexadecimal character escape");
        return std::nullopt;
      }
      v = v * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return v;
  }

  // The low surrogate escaped at pos_ ("\uDC00".."\uDFFF"), without consuming it.
  std::optional<unsigned> peekLowSurrogate() const {
    if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (size_t k = 2; k < 6; ++k) {
      const int d = text::HexValue(in_[pos_ + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
    return v;
  }

  // Writes one character of a string in canonical form.
  void writeCodePoint(unsigned cp) {
    if (cp < 0x20 || cp == '"' || cp == '\\') {
      escaped_ = true;
      out_.Put('\\');
      switch (cp) {
        case '"':
          out_.Put('"');
          return;
        case '\\':
          out_.Put('\\');
          return;
        case '\b':
          out_.Put('b');
          return;
        case '\t':
          out_.Put('t');
          return;
        case '\n':
          out_.Put('n');
          return;
        case '\f':
          out_.Put('f');
          return;
        case '\r':
          out_.Put('r');
          return;
        default: {
          const char esc[5] = {'u', '0', '0', text::HexDigit(cp >> 4), text::HexDigit(cp)};
          out_.Append(std::string_view(esc, sizeof esc));
          return;
        }
      }
    }
    if (cp < 0x80) {
      out_.Put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out_.Put(static_cast<char>(0xC0 | (cp >> 6)));
      out_.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out_.Put(static_cast<char>(0xE0 | (cp >> 12)));
      out_.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out_.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out_.Put(static_cast<char>(0xF0 | (cp >> 18)));
      out_.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out_.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out_.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool readLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (pos_ >= in_.size()) return endOfInput();
      if (in_[pos_] != word[k]) return invalid(fmt::format("in literal {}", word));
    }
    out_.Append(word);
    return true;
  }

  size_t skipDigits() {
    const size_t from = pos_;
    while (pos_ < in_.size() && text::AsciiIsDigit(in_[pos_])) ++pos_;
    return pos_ - from;
  }

  // Reads a number literal, keeps its text, and notes it if the writer must
  // refuse it.
  bool readNumber() {
    const size_t start = pos_;
    if (in_[pos_] == '-') {
      ++pos_;
      if (pos_ >= in_.size()) return endOfInput();
    }
    const auto first = static_cast<unsigned char>(in_[pos_]);
    if (first == '0') {
      ++pos_;
    } else if (text::AsciiIsDigit(static_cast<char>(first))) {
      skipDigits();
    } else {
      return invalid(pos_ == start ? "looking for beginning of value" : "in numeric literal");
    }
    const size_t int_end = pos_;
    bool fractional = false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size()) return endOfInput();
      if (skipDigits() == 0) return invalid("after decimal point in numeric literal");
      fractional = true;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size()) return endOfInput();
      if (skipDigits() == 0) return invalid("in exponent of numeric literal");
      fractional = true;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    bool refused = fractional;
    if (!fractional) {
      const bool negative = text[0] == '-';
      const std::string_view digits = in_.substr(start + negative, int_end - start - negative);
      const std::string_view limit = negative ? kDigitsMin : kDigitsMax;
      // No leading zeros reach here, so length then text order is value order.
      refused = digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
    }
    if (refused) issues_.push_back(NumberIssue{out_.size(), text.size(), fractional});
    out_.Append(text);
    return true;
  }

  // ---- ordering of object members ----

  std::string_view keyText(const Member& m) const {
    return out_.View().substr(m.start + 1, m.key_end - m.start - 1);
  }

  // The key's first eight bytes, big-endian, zero-padded.
  uint64_t keyPrefix(const Member& m) const {
    keyBytes bytes(keyText(m));
    uint64_t prefix = 0;
    for (int k = 0; k < 8; ++k) {
      const int c = bytes.Next();
      prefix = (prefix << 8) | static_cast<uint64_t>(c < 0 ? 0 : c);
      if (c < 0) {
        prefix <<= 8 * (7 - k);
        break;
      }
    }
    return prefix;
  }

  // <0, 0, >0 as a's key sorts before, with, or after b's, by unsigned bytes.
  int compareKeys(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    if (!a.escaped && !b.escaped) return keyText(a).compare(keyText(b));
    keyBytes x(keyText(a));
    keyBytes y(keyText(b));
    while (true) {
      const int cx = x.Next();
      const int cy = y.Next();
      if (cx != cy) return cx < cy ? -1 : 1;  // the end (-1) sorts first
      if (cx < 0) return 0;
    }
  }

  // The object on top of the stack has just been closed in the buffer.
  void closeObject() {
    const Container& top = stack_.back();
    const size_t begin = top.members_begin;
    bool ordered = true;
    for (size_t i = begin + 1; i < members_.size() && ordered; ++i) {
      ordered = compareKeys(members_[i - 1], members_[i]) < 0;
    }
    if (!ordered) {
      const size_t kept_begin = kept_.size();
      kept_.insert(kept_.end(), members_.begin() + static_cast<std::ptrdiff_t>(begin),
                   members_.end());
      // Equal keys stay in input order, so the last of each run is the later member.
      std::sort(kept_.begin() + static_cast<std::ptrdiff_t>(kept_begin), kept_.end(),
                [this](const Member& a, const Member& b) {
                  const int c = compareKeys(a, b);
                  return c != 0 ? c < 0 : a.start < b.start;
                });
      size_t w = kept_begin;
      for (size_t r = kept_begin; r < kept_.size(); ++r) {
        if (r + 1 < kept_.size() && compareKeys(kept_[r], kept_[r + 1]) == 0) continue;
        kept_[w++] = kept_[r];
      }
      kept_.resize(w);
      reordered_.push_back(Reordered{top.start, out_.size(), kept_begin, w, top.inner_begin});
    }
    members_.resize(begin);
  }

  // ---- the final pass in canonical order ----

  struct copySink {
    const outBuffer& from;
    outBuffer& to;
    bool Copy(size_t a, size_t b) {
      to.Append(from.View().substr(a, b - a));
      return false;
    }
    void Put(char c) { to.Put(c); }
  };

  // Finds the first refused number that the output would contain.
  struct issueSink {
    const std::vector<NumberIssue>& issues;
    const NumberIssue* found = nullptr;
    bool Copy(size_t a, size_t b) {
      auto it = std::lower_bound(issues.begin(), issues.end(), a,
                                 [](const NumberIssue& n, size_t off) { return n.offset < off; });
      if (it != issues.end() && it->offset < b) found = &*it;
      return found != nullptr;
    }
    void Put(char) {}
  };

  // Visits the buffer in canonical order: plain stretches are handed to
  // sink.Copy, and every reordered object is entered member by member in
  // key order. Stops early when Copy returns true.
  template <class Sink>
  void walk(Sink& sink) {
    struct Task {
      bool object;
      size_t a;  // copy: first offset; object: index in the reordered list
      size_t b;  // copy: end offset; object: next kept member
    };
    std::vector<Task> tasks;
    tasks.reserve(64);
    // Queues the bytes [from, to) whose reordered objects are the list
    // entries [inner_begin, inner_end). The outermost of those are found from
    // the last one backwards, so pushing them as found leaves the first on
    // top of the stack.
    const auto expand = [&](size_t from, size_t to, size_t inner_begin, size_t inner_end) {
      for (size_t i = inner_end; i > inner_begin;) {
        const Reordered& r = reordered_[i - 1];
        tasks.push_back(Task{false, r.end, to});
        tasks.push_back(Task{true, i - 1, r.members_begin});
        to = r.start;
        i = r.inner_begin;
      }
      tasks.push_back(Task{false, from, to});
    };
    expand(0, out_.size(), 0, reordered_.size());
    while (!tasks.empty()) {
      const Task t = tasks.back();
      tasks.pop_back();
      if (!t.object) {
        if (t.a < t.b && sink.Copy(t.a, t.b)) return;
        continue;
      }
      const Reordered& r = reordered_[t.a];
      if (t.b == r.members_end) {
        sink.Put('}');
        continue;
      }
      sink.Put(t.b == r.members_begin ? '{' : ',');
      tasks.push_back(Task{true, t.a, t.b + 1});
      const Member& m = kept_[t.b];
      expand(m.start, m.end, m.inner_begin, m.inner_end);
    }
  }

  // The error of the first refused number in canonical order, if any is left
  // once dropped duplicates are skipped.
  std::optional<errors::Error> numberError() {
    issueSink sink{issues_};
    walk(sink);
    const NumberIssue* n = sink.found;
    if (n == nullptr) return std::nullopt;
    const std::string_view text = out_.View().substr(n->offset, n->length);
    if (n->fractional) return errors::Format("{}: {}", ErrFloatingPoint, text);
    return errors::Format("canonical: {} is not representable as an integer: {}", text,
                          errors::Error("value out of range for a signed 64-bit integer"));
  }

  std::string_view in_;
  size_t pos_ = 0;
  outBuffer out_;
  std::optional<errors::Error> err_;
  bool escaped_ = false;  // the last string read was written with an escape
  std::vector<Container> stack_;
  std::vector<Member> members_;  // members of the objects still open
  std::vector<Member> kept_;     // sorted members of reordered objects
  std::vector<Reordered> reordered_;
  std::vector<NumberIssue> issues_;
};

}  // namespace

errors::Result<std::string> Normalize(std::string_view text) { return normalizer(text).Run(); }

errors::Result<std::string> Marshal(const jsonio::Value& value) {
  auto written = jsonio::Write(value, jsonio::Style::kCompact);
  if (!written.ok()) return errors::Wrap("canonical", written.error());
  return Normalize(*written);
}

}  // namespace korvane::canonical
