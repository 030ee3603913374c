// Package jsonio owns the program's JSON output conventions: compact and
// two-space-indented writing, the string escaping every JSON text we emit
// shares (<, >, &, U+2028, U+2029 as \u escapes; invalid UTF-8 as U+FFFD),
// number text (shortest round-trip doubles, whole numbers without a fraction),
// and the byte-order sorting of "table" members.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::jsonio {

// The value type the writer takes. Objects keep insertion order, so a record
// is written in its declared order; pass a table through SortedTable first.
// A nlohmann::json converts implicitly (its std::map is already byte-ordered).
// Declared only: the full library costs every unit that includes it about two
// seconds to parse, so code that builds, reads or holds a Value includes
// internal/jsonio/value.h.
using Value = nlohmann::ordered_json;

enum class Style {
  kCompact,   // no white space at all
  kIndented,  // two blanks per level, ": " after keys, "{}" / "[]" when empty
};

// Writes v as JSON text without a trailing newline. Fails only on values JSON
// cannot hold: a NaN or infinite double ("json: unsupported value: NaN"), a
// binary value or a discarded value ("json: unsupported type: binary").
// Never recurses: nesting depth is bounded only by memory.
errors::Result<std::string> Write(const Value& v, Style style = Style::kCompact);

// A copy of v in which every object, at every depth, lists its members in
// ascending unsigned byte order of their keys.
Value SortedTable(const Value& v);

// How deep arrays and objects may nest in a document Parse reads. Every JSON
// text this program reads comes from a file or a peer and is a few levels
// deep; the bound is checked before any value is built, so a body of nothing
// but "[" costs no memory.
inline constexpr size_t kMaxDepth = 64;

struct ParseOptions {
  // Each byte that is not part of valid UTF-8 becomes U+FFFD instead of
  // failing the parse, as the canonical form's reader does.
  bool repair_utf8 = false;
};

// Objects keep their members in order and look a name up one by one, so a
// document of many thousands of members in one object costs time squared.
inline constexpr size_t kMaxMembers = 1024;

// A document whose values would take more than this many times its size in
// memory (many tiny arrays, say) is refused before it is read.
inline constexpr size_t kMaxMemoryFactor = 8;

// The typed detail of a text the reader stopped in: where and why, quoting
// none of the text (the reader's own message quotes the token it stopped in,
// which in a credential file is the start of a secret).
struct SyntaxFault {
  size_t line = 0;    // counted from 1
  size_t column = 0;  // counted from 1, in bytes
  std::string kind;   // "invalid literal", "a number out of range", ...

  // "invalid JSON at line L, column C: kind".
  std::string Describe() const;
};

// Reads one JSON value (white space around it allowed). Members keep their
// document order; of a name given twice the later value wins. Refused before
// any value is built: nesting deeper than kMaxDepth ("nesting deeper than 64
// levels at byte <offset>"), an object of more than kMaxMembers members, and
// a document too costly for its size (kMaxMemoryFactor). A text the reader
// stops in fails with its message (see ReaderMessage) and a SyntaxFault.
errors::Result<Value> Parse(std::string_view text, ParseOptions options = {});

// The message of a JSON reader exception without the library's
// "[json.exception.<kind>.<id>] " prefix.
std::string ReaderMessage(const std::exception& ex);

// Appends s as a quoted JSON string with the escaping described above.
void AppendString(std::string& out, std::string_view s);

// Appends the shortest text that reads back as d: plain digits for whole
// numbers and for magnitudes in [1e-6, 1e21), exponent form ("1e+21",
// "1e-7") outside that range. d must be finite.
void AppendDouble(std::string& out, double d);

}  // namespace korvane::jsonio
