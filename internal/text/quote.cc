#include "internal/text/quote.h"

#include <utf8proc.h>

#include "internal/dynlib/dynlib.h"
#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace korvane::text {

namespace {

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  AppendHex(out, b, 2);
}

// The backslash form of a code point that is not shown as it stands.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case U'\a':
      out += "\\a";
      break;
    case U'\b':
      out += "\\b";
      break;
    case U'\f':
      out += "\\f";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\v':
      out += "\\v";
      break;
    default:
      if (r < U' ' || r == 0x7F) {
        appendHexByte(out, static_cast<unsigned char>(r));
      } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, static_cast<uint32_t>(r), 4);
      } else {
        out += "\\U";
        AppendHex(out, static_cast<uint32_t>(r), 8);
      }
  }
}

// C0 controls, DEL and C1 controls: what a terminal may act on.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

namespace {

using categoryFunc = utf8proc_category_t (*)(utf8proc_int32_t);

// utf8proc is opened when the first rune beyond ASCII is shown, so a command
// that shows none never maps it. The package depends on it; should it be
// missing all the same, such runes are shown escaped.
categoryFunc category() {
  static const categoryFunc loaded = []() -> categoryFunc {
    auto lib = dynlib::Open("libutf8proc.so.2");
    categoryFunc f = nullptr;
    if (!lib.ok() || !dynlib::Bind(*lib, "utf8proc_category", f).ok()) return nullptr;
    return f;
  }();
  return loaded;
}

}  // namespace

bool IsPrint(char32_t c) {
  // ASCII's letters, digits, punctuation and symbols and the space; its
  // controls are not.
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  if (c > 0x10FFFF) return false;
  const categoryFunc f = category();
  if (f == nullptr) return false;
  const utf8proc_category_t cat = f(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.invalid()) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const std::string_view encoded = s.substr(0, d.width);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += encoded;
      continue;
    }
    appendEscape(out, r);
  }
  out += '"';
  return out;
}

size_t ExcerptLength(std::string_view s, size_t limit) {
  size_t cut = 0;
  while (cut < s.size()) {
    const size_t width = DecodeRune(s.substr(cut)).width;
    if (cut + width > limit) break;
    cut += width;
  }
  return cut;
}

std::string QuoteExcerpt(std::string_view s, size_t limit) {
  if (s.size() <= limit) return Quote(s);
  return Quote(s.substr(0, ExcerptLength(s, limit))) + "...";
}

std::string EscapeControls(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.invalid()) {
      // A lone byte such as 0x9B is a control to a terminal in 8-bit mode.
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else if (isControl(d.rune) && !(keep_line_breaks && (d.rune == U'\n' || d.rune == U'\t'))) {
      appendEscape(out, d.rune);
    } else {
      out += s.substr(0, d.width);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace korvane::text
