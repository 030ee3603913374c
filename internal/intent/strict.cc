// The strict parameter reader. It streams the text through nlohmann's SAX
// parser rather than building a DOM, so that duplicate members are seen in
// document order (the later one wins) and nothing is allocated for members
// that are refused anyway.

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.h"
#include "internal/intent/internal.h"
#include "internal/jsonio/jsonio.h"
#include "internal/text/text.h"

namespace korvane::intent {
namespace {

using json = nlohmann::json;

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether a member name equals an ASCII key under Unicode simple case
// folding. Outside ASCII only U+017F (long s) and U+212A (Kelvin sign) fold
// onto ASCII letters, so those are the only multi-byte forms that can match.
bool foldEquals(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    const char want = asciiLower(k);
    if (i >= name.size()) return false;
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      if (asciiLower(name[i]) != want) return false;
      ++i;
    } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

std::string_view typeName(const jsonField& f) {
  if (std::holds_alternative<bool*>(f.target)) return "bool";
  if (std::holds_alternative<std::string*>(f.target)) return "string";
  return "int64";
}

// Receives the parser's events for one parameter object. It never stops the
// parse early: a syntax error anywhere in the value outranks a refused member
// or a wrong type, as the whole value must be valid JSON first. Among refused
// members and wrong types the first in document order is kept.
class strictHandler {
 public:
  explicit strictHandler(std::initializer_list<jsonField> fields)
      : fields_(fields), seen_names_(fields.size()) {}

  errors::Status Result() const {
    if (syntax_ && !trailing_) return errors::Error(*syntax_);
    if (first_) return *first_;
    if (trailing_) return errors::Error("trailing data after parameter object");
    return errors::Ok();
  }

  // A null member sets its field to the zero value, whatever came before it,
  // as a host decoding the same object does.
  bool null() {
    if (const jsonField* f = member()) {
      std::visit([](auto* p) { *p = {}; }, f->target);
    }
    scalarDone();
    return true;
  }

  bool boolean(bool v) {
    if (atTop()) {
      topTypeError("bool");
    } else if (const jsonField* f = member()) {
      if (bool* const* p = std::get_if<bool*>(&f->target)) {
        **p = v;
      } else {
        typeError("bool", *f);
      }
    }
    scalarDone();
    return true;
  }

  bool number_integer(json::number_integer_t v) {
    if (atTop()) {
      topTypeError("number");
    } else if (const jsonField* f = member()) {
      if (int64_t* const* p = std::get_if<int64_t*>(&f->target)) {
        **p = v;
      } else {
        typeError("number", *f);
      }
    }
    scalarDone();
    return true;
  }

  bool number_unsigned(json::number_unsigned_t v) {
    if (atTop()) {
      topTypeError("number");
    } else if (const jsonField* f = member()) {
      if (int64_t* const* p = std::get_if<int64_t*>(&f->target)) {
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          typeError(fmt::format("number {}", v), *f);
        } else {
          **p = static_cast<int64_t>(v);
        }
      } else {
        typeError("number", *f);
      }
    }
    scalarDone();
    return true;
  }

  // Fractions, exponents and integers beyond 64 bits arrive here with their
  // literal text; none of them is an integer.
  bool number_float(json::number_float_t /*v*/, const json::string_t& literal) {
    if (atTop()) {
      topTypeError("number");
    } else if (const jsonField* f = member()) {
      if (std::holds_alternative<int64_t*>(f->target)) {
        typeError("number " + literal, *f);
      } else {
        typeError("number", *f);
      }
    }
    scalarDone();
    return true;
  }

  bool string(json::string_t& v) {
    if (atTop()) {
      topTypeError("string");
    } else if (const jsonField* f = member()) {
      if (std::string* const* p = std::get_if<std::string*>(&f->target)) {
        **p = std::move(v);
      } else {
        typeError("string", *f);
      }
    }
    scalarDone();
    return true;
  }

  bool binary(json::binary_t& /*v*/) {
    scalarDone();
    return true;
  }

  bool start_object(std::size_t /*elements*/) {
    if (atTop()) {
      top_is_object_ = true;
    } else if (const jsonField* f = member()) {
      typeError("object", *f);
    }
    ++depth_;
    return true;
  }

  bool key(json::string_t& name) {
    if (depth_ != 1 || !top_is_object_) return true;
    pending_ = find(name);
    if (pending_ == nullptr) {
      keep(errors::Format("{}: {}", ErrUnknownField,
                          errors::Error("json: unknown field " + text::Quote(name) + " (" +
                                        acceptedMembers() + ")")));
      return true;
    }
    // Two spellings of one member: the description shows one value while a
    // reader that sorts or matches names differently could act on the other.
    std::optional<std::string>& seen = seen_names_[static_cast<size_t>(pending_ - fields_.begin())];
    if (!seen) {
      seen = name;
    } else if (*seen != name) {
      keep(errors::Error(
          fmt::format("members {} and {} differ only in letter case; give each parameter once",
                      text::Quote(*seen), text::Quote(name))));
    }
    return true;
  }

  bool end_object() { return endContainer(); }

  bool start_array(std::size_t /*elements*/) {
    if (atTop()) {
      topTypeError("array");
    } else if (const jsonField* f = member()) {
      typeError("array", *f);
    }
    ++depth_;
    return true;
  }

  bool end_array() { return endContainer(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // Once the one value is complete, whatever the parser trips over is
    // something after it.
    trailing_ = done_;
    syntax_ = jsonio::ReaderMessage(ex);
    return false;
  }

 private:
  bool atTop() const { return depth_ == 0; }

  // What the record takes, for the refusal of a member it does not.
  std::string acceptedMembers() const {
    if (fields_.size() == 0) return "no member is accepted";
    std::string out = "accepted: ";
    for (const jsonField& f : fields_) {
      if (&f != fields_.begin()) out += ", ";
      out += text::Quote(f.key);
    }
    return out;
  }

  // The field that receives the current value when it is a direct member of
  // the top object and its name was accepted; null otherwise.
  const jsonField* member() const { return depth_ == 1 && top_is_object_ ? pending_ : nullptr; }

  // Exact key first, then the folded comparison.
  const jsonField* find(std::string_view name) const {
    for (const jsonField& f : fields_) {
      if (f.key == name) return &f;
    }
    for (const jsonField& f : fields_) {
      if (foldEquals(name, f.key)) return &f;
    }
    return nullptr;
  }

  void scalarDone() {
    if (depth_ == 0) done_ = true;
  }

  bool endContainer() {
    if (--depth_ == 0) done_ = true;
    return true;
  }

  void keep(errors::Error err) {
    if (!first_) first_ = std::move(err);
  }

  void typeError(std::string_view value, const jsonField& f) {
    keep(errors::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", value,
                                   f.key, typeName(f))));
  }

  void topTypeError(std::string_view value) {
    keep(errors::Error(fmt::format("json: cannot unmarshal {} into parameter object", value)));
  }

  std::initializer_list<jsonField> fields_;
  int depth_ = 0;
  bool top_is_object_ = false;
  bool done_ = false;
  bool trailing_ = false;
  const jsonField* pending_ = nullptr;
  std::vector<std::optional<std::string>> seen_names_;  // first name given for each field
  std::optional<errors::Error> first_;
  std::optional<std::string> syntax_;
};

}  // namespace

errors::Status strictUnmarshal(std::string_view raw, std::initializer_list<jsonField> fields) {
  if (raw.size() > kMaxParamsBytes) {
    return errors::Error(
        fmt::format("parameters too large: {} bytes, limit {}", raw.size(), kMaxParamsBytes));
  }
  if (text::IsBlank(raw)) raw = "{}";
  // nlohmann skips a leading byte-order mark; JSON text has none.
  if (raw.starts_with("\xEF\xBB\xBF")) {
    return errors::Error("syntax error while parsing value - byte order mark before the value");
  }

  strictHandler handler(fields);
  try {
    json::sax_parse(raw.begin(), raw.end(), &handler);
  } catch (const std::exception& ex) {
    return errors::Error(jsonio::ReaderMessage(ex));
  }
  return handler.Result();
}

}  // namespace korvane::intent
