/*
 * Turns the text of a PKCS#11 key reference into a uri, and a keyAddress back into such text.
 * parseURI cuts the text at the first question mark, cuts both halves into attributes, and passes
 * them through splitAttribute, which decodes the value, to the setter for that half. Checks on the
 * reference as a whole run after both halves are read. formatReference escapes values so that
 * parseURI reads the same token and key back. It also mirrors the key id rule in uri::keyID, so
 * the two have to change together.
 */
#include "internal/signing/backend/pkcs11/uri.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>

#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/pkcs11/ffi.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

// The name is a view into the text being parsed and is valid only as long as that text; the value
// is decoded and owned.
struct attribute {
  std::string_view name;
  std::string value;
};

// Only the first "=" separates, so object=a=b has the value "a=b". The name is kept as written,
// without decoding, and an empty name as in "=x" passes here and is refused by the setter.
errors::Result<attribute> splitAttribute(std::string_view piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    return errors::Error(
        fmt::format("pkcs11: {} is not a name=value attribute", text::Quote(piece)));
  }
  attribute a{piece.substr(0, eq), {}};
  auto value = unescape(piece.substr(eq + 1));
  if (!value.ok()) {
    return errors::Format("pkcs11: the {} attribute is not valid percent-encoding: {}",
                          shownText(a.name), value.error());
  }
  // Paths, labels and serials reach the module and the loader as C strings,
  // which a NUL would cut short; only id is raw bytes with a length.
  if (a.name != "id" && value->find('\0') != std::string::npos) {
    return errors::Error(fmt::format(
        "pkcs11: the {} attribute decodes to a NUL byte (%00), which no path, label or serial "
        "can hold",
        shownText(a.name)));
  }
  a.value = std::move(*value);
  return a;
}

// Standard attributes that say nothing this tool selects on.
bool ignoredPathAttribute(std::string_view name) {
  // These are accepted and dropped, so type=private does no harm, while a name outside the list,
  // such as x-vendor, is refused by setPathAttribute instead of being silently skipped.
  constexpr std::string_view kIgnored[] = {"type",
                                           "model",
                                           "manufacturer",
                                           "object-type",
                                           "library-version",
                                           "library-description",
                                           "library-manufacturer",
                                           "slot-description",
                                           "slot-manufacturer"};
  for (std::string_view n : kIgnored) {
    if (n == name) return true;
  }
  return false;
}

// A repeated attribute overwrites the earlier one, so object=first;object=second selects "second".
// Names are compared by exact case.
errors::Status setPathAttribute(uri& u, const attribute& a) {
  if (a.name == "id") {
    u.id = a.value;
  } else if (a.name == "token") {
    u.token = a.value;
  } else if (a.name == "object") {
    u.object = a.value;
  } else if (a.name == "serial") {
    u.serial = a.value;
  } else if (a.name == "slot-id") {
    int64_t n = -1;
    const char* begin = a.value.data();
    const char* end = begin + a.value.size();
    // A decimal integer may carry an explicit plus sign.
    if (a.value.size() > 1 && a.value[0] == '+' && a.value[1] != '-') ++begin;
    // from_chars accepts a minus sign but not a plus, hence the skip above. "+-1" is not skipped,
    // so it fails on its plus instead of being read as -1.
    auto [ptr, ec] = std::from_chars(begin, end, n);
    // ptr != end refuses trailing text such as "12x", and ec catches numbers too large for
    // int64_t. Negative numbers parse but are refused, because -1 in uri::slot_id is the default
    // of a reference without slot-id.
    if (a.value.empty() || ec != std::errc() || ptr != end || n < 0) {
      return errors::Error(fmt::format("pkcs11: slot-id must be a non-negative number, not {}",
                                       text::Quote(a.value)));
    }
    u.slot_id = n;
  } else if (!ignoredPathAttribute(a.name)) {
    return errors::Error(
        fmt::format("pkcs11: {} is not a PKCS#11 URI path attribute", text::Quote(a.name)));
  }
  return errors::Ok();
}

constexpr std::string_view kFileScheme = "file:";
// The vendor attribute (RFC 7512 prefixes those with x-) that states the key
// id, as the key-store references' #id does.
constexpr std::string_view kKeyIDAttribute = "x-key-id";

errors::Status setQueryAttribute(uri& u, const attribute& a) {
  if (a.name == "module-path") {
    u.module_path = a.value;
  } else if (a.name == "pin-source") {
    // RFC 7512 writes a file as a file: URI; only a local path is meant.
    std::string_view source = a.value;
    if (source.starts_with(kFileScheme)) {
      source.remove_prefix(kFileScheme.size());
      // file:///path has an empty host.
      if (source.starts_with("///")) source.remove_prefix(2);
    }
    if (source.starts_with("//")) {
      return errors::Error(
          fmt::format("pkcs11: pin-source {} names a host; give a local file as "
                      "pin-source=file:/path/to/file or pin-source=/path/to/file",
                      text::Quote(a.value)));
    }
    u.pin_source = std::string(source);
  } else if (a.name == kKeyIDAttribute) {
    // keyID() takes an empty key_id to mean that none was given, so accepting this would silently
    // fall back to the label or the id.
    if (a.value.empty()) {
      return errors::Error(
          "pkcs11: x-key-id= is empty; give the key id hosts list this key under, as in "
          "x-key-id=ops-token-1");
    }
    u.key_id = a.value;
  } else if (a.name == "module-name") {
    return errors::Error(
        "pkcs11: module-name needs a module registry this build does not consult; give "
        "module-path=/path/to/module.so instead");
  } else if (a.name == "pin-value") {
    // The message leaves the value out, so the PIN is not repeated in the output.
    return errors::Error(
        "pkcs11: pin-value is refused. A PIN on a command line is readable from the process "
        "list by every user on the machine; use pin-source=/path/to/file, or let the tool "
        "prompt");
  } else {
    return errors::Error(
        fmt::format("pkcs11: {} is not a PKCS#11 URI query attribute", text::Quote(a.name)));
  }
  return errors::Ok();
}

}  // namespace

// The hex form keeps a key without a label addressable: the id bytes 01 AB give "pkcs11:01ab".
// After parseURI the object or the id is set, so there is something to build from.
std::string uri::keyID() const {
  if (!key_id.empty()) return key_id;
  if (!object.empty()) return object;
  return "pkcs11:" + text::HexEncode(id);
}

// A field the reference leaves empty matches anything, so a reference with neither matches every
// token. Blanks are not trimmed here: "ops " does not match "ops". slot_id plays no part.
bool uri::matches(std::string_view label, std::string_view token_serial) const {
  return (token.empty() || token == label) && (serial.empty() || serial == token_serial);
}

// Label k1 with the id bytes 01 AB gives object=k1;id=%01%AB. Every id byte is escaped, printable
// or not, so an id byte of ";" is written %3B and cannot end the attribute.
std::string referenceAttributes(std::string_view label, std::string_view id) {
  std::string out;
  if (!label.empty()) out = "object=" + text::PercentEncode(label);
  if (!id.empty()) {
    if (!out.empty()) out += ';';
    out += "id=";
    for (const char c : id) {
      // char may be signed, and a byte such as 0xAB would then be shifted as a negative number.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += text::HexDigitUpper(b >> 4U);
      out += text::HexDigitUpper(b);
    }
  }
  return out.empty() ? "a key with neither label nor id" : out;
}

// The label doubles as the key id when no other is stated, so it must pass the key id check.
// Comparing it with its shownText form rejects labels that would have to be escaped for display.
bool usableLabel(std::string_view label) {
  return !label.empty() && ValidateKeyID(label).ok() && shownText(label) == label;
}

// The result parses back only if the address has an id or a usable label, and a module path;
// parseURI refuses a reference without them.
std::string formatReference(const keyAddress& a) {
  std::vector<std::string> path;
  if (!a.token_label.empty()) path.push_back("token=" + text::PercentEncode(a.token_label));
  if (!a.serial.empty()) path.push_back("serial=" + text::PercentEncode(a.serial));
  const bool label_usable = usableLabel(a.object);
  const std::string attributes = referenceAttributes(label_usable ? a.object : "", a.id);
  // Without this test, the phrase referenceAttributes returns for a key with neither label nor id
  // would end up in the reference.
  if (label_usable || !a.id.empty()) path.push_back(attributes);
  std::string out = "pkcs11:";
  for (size_t i = 0; i < path.size(); ++i) out += (i == 0 ? "" : ";") + path[i];
  // A slash stays readable in file paths, while a byte such as "&" is still escaped and cannot end
  // the attribute.
  constexpr text::PercentEncoding kPath{.keep = "/"};
  out += "?module-path=" + text::PercentEncode(a.module_path, kPath);
  if (!a.pin_source.empty()) out += "&pin-source=" + text::PercentEncode(a.pin_source, kPath);
  // This is the key id parseURI would derive from the attributes written above. For the label "PIV
  // AUTH key" and the id byte 01 it is "pkcs11:01", so x-key-id is added only if the key id is
  // something else.
  const std::string implied = label_usable ? a.object : "pkcs11:" + text::HexEncode(a.id);
  if (!a.key_id.empty() && a.key_id != implied) {
    out += "&" + std::string(kKeyIDAttribute) + "=" + text::PercentEncode(a.key_id);
  }
  return out;
}

// The pieces are views into text. Empty ones are dropped, so ";;object=k;" gives just "object=k",
// and an empty text gives no pieces.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t at = text.find(separator);
    std::string_view piece = text.substr(0, at);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

errors::Result<std::string> unescape(std::string_view value) {
  // "+" is itself here: the URI's attribute values are not form-encoded.
  size_t at = 0;
  std::optional<std::string> out = text::PercentDecode(value, {.plus_as_space = false}, &at);
  if (out) return std::move(*out);
  // at is the offset of the escape that failed. "a%4" has two bytes left from there, so the text
  // ended too early; "a%zz" has three, so the digits are wrong.
  if (value.size() - at < 3) {
    return errors::Error(fmt::format("{} ends inside an escape", text::Quote(value)));
  }
  return errors::Error(
      fmt::format("{} is not a hexadecimal escape", text::Quote(value.substr(at, 3))));
}

// Splitting comes before decoding, so an escaped ";", "&" or "?" inside a value does not separate
// anything. The scheme must already be cut off, or it would become part of the first attribute's
// name.
errors::Result<uri> parseURI(std::string_view text) {
  const size_t q = text.find('?');
  const std::string_view path = text.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : text.substr(q + 1);

  uri u;
  for (std::string_view piece : splitNonEmpty(path, ';')) {
    ASSIGN_OR_RETURN(attribute a, splitAttribute(piece));
    RETURN_IF_ERROR(setPathAttribute(u, a));
  }
  for (std::string_view piece : splitNonEmpty(query, '&')) {
    ASSIGN_OR_RETURN(attribute a, splitAttribute(piece));
    RETURN_IF_ERROR(setQueryAttribute(u, a));
  }
  // An empty module-path= counts as missing. A refused attribute is reported before this, since
  // the loops return at the first failure.
  if (u.module_path.empty()) {
    return errors::Error(
        "pkcs11: the reference needs module-path=/path/to/module.so — for example "
        "pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so");
  }
  if (u.object.empty() && u.id.empty()) {
    return errors::Error(
        "pkcs11: the reference needs object=<label> or id=<hex> to say which key to sign with; "
        "a token holding one key is not a safe assumption to build into a tool that authorises "
        "reboots");
  }
  // Only the key id that will be used is checked, so a label with a blank is fine next to a valid
  // x-key-id. The hex form has no whitespace, so a failure comes from x-key-id or, when that is
  // absent, from the label.
  if (auto valid = ValidateKeyID(u.keyID()); !valid.ok()) {
    if (!u.key_id.empty()) {
      return errors::Format("{}. Give x-key-id= the key id without whitespace", valid.error());
    }
    return errors::Format(
        "{}. Drop object= and address this key with id=<hex> instead, or relabel it on the "
        "token — the label has to stay byte-exact here because it is what CKA_LABEL is matched "
        "against",
        valid.error());
  }
  return u;
}

}  // namespace korvane::signing::backend::pkcs11
