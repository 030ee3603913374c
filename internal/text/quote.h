// Double-quoted escaping of text for messages, escaping of control
// characters in text shown on a terminal, and what counts as printable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::text {

// How much of a value from outside a message quotes.
inline constexpr size_t kExcerptBytes = 64;

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// by letter; printable Unicode (letters, marks, numbers, punctuation,
// symbols, ASCII space) kept as UTF-8; other code points as \xHH (below
// U+0080), \uHHHH or \UHHHHHHHH; each byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// The length of the longest start of s of at most limit bytes that does not
// cut a UTF-8 character.
size_t ExcerptLength(std::string_view s, size_t limit = kExcerptBytes);

// Quote of at most the first limit bytes of s (cut where a character
// starts), followed by "..." when something was left out: for messages that
// name a value read from a file, which must not replay the file.
std::string QuoteExcerpt(std::string_view s, size_t limit = kExcerptBytes);

// s for a terminal: C0 and C1 control characters and DEL other than line
// feed and tab written in Quote's backslash forms (\r, \x1b, \u009b), and
// each byte of invalid UTF-8 as \xHH; everything else, backslashes
// included, as it stands. A description cannot then move the cursor, erase
// a line or retitle the window. With keep_line_breaks false, line feed and
// tab are escaped too (\n, \t), for peer text placed inside a one-line
// message, where a line feed could forge a line of its own.
std::string EscapeControls(std::string_view s, bool keep_line_breaks = true);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space:
// what Quote keeps as it stands.
bool IsPrint(char32_t c);

}  // namespace korvane::text
