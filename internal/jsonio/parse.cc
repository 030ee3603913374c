#include "internal/jsonio/jsonio.h"
#include "internal/text/quote.h"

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

errors::Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return errors::Error(ReaderMessage(ex));
  }
}

}  // namespace korvane::jsonio
