// Double-quoted escaping of text for messages, and what counts as printable.
#pragma once

#include <string>
#include <string_view>

namespace korvane::text {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// by letter; printable Unicode (letters, marks, numbers, punctuation,
// symbols, ASCII space) kept as UTF-8; other code points as \xHH (below
// U+0080), \uHHHH or \UHHHHHHHH; each byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space:
// what Quote keeps as it stands.
bool IsPrint(char32_t c);

}  // namespace korvane::text
