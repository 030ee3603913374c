#include "internal/jsonio/jsonio.h"

namespace korvane::jsonio {

std::string ReaderMessage(const std::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

errors::Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return errors::Error(ReaderMessage(ex));
  }
}

}  // namespace korvane::jsonio
