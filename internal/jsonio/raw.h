// JSON text read as text: the repair a host makes before reading, and the
// bytes of one member as they stand, for checks that must see a value as it
// was written rather than as a reader rebuilds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::jsonio {

// text with each byte that is not part of valid UTF-8 replaced by U+FFFD,
// and each \u escape of a surrogate without its partner replaced by the
// escape of U+FFFD: what the canonical form's reader and a host make of
// such text. Parse then refuses the result only for its syntax or its size,
// never for its encoding.
std::string Repaired(std::string_view text);

// The text of member name of the JSON object text, exactly as it stands
// there (the later one when the name is given twice, names compared after
// their escapes are resolved); nothing when there is no such member. text
// must already have passed Parse.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

}  // namespace korvane::jsonio
