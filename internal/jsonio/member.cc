/*
 * Reads single members out of a parsed JSON value into typed out arguments, and checks an object's
 * whole member set against a list of rules. The readers look the member up through present,
 * directly or by way of stringAt, test its type, and assign the out argument as their last step,
 * so a refusal leaves it as it was. Most refusals go through refused, which words the error and
 * attaches the MemberFault. No state is kept between calls.
 */
#include "internal/jsonio/member.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "internal/crypto/crypto.h"
#include "internal/jsonio/value.h"
#include "internal/text/quote.h"

namespace korvane::jsonio {
namespace {

using Reason = MemberFault::Reason;

// Maps the library's type name "boolean" to the "bool" used for wanted types, so a message uses
// one word for both; other names pass through unchanged.
std::string_view kindOf(std::string_view held) { return held == "boolean" ? "bool" : held; }

errors::Error refused(MemberFault fault) {
  std::string text;
  switch (fault.reason) {
    case Reason::kNotObject:
      text = fmt::format("json: cannot read {} as an object", kindOf(fault.held));
      break;
    case Reason::kMissing:
      text = fmt::format("json: missing member {}", fault.name);
      break;
    case Reason::kUnknown:
      text = fmt::format("json: unknown member {}", text::Quote(fault.name));
      break;
    case Reason::kOutOfRange:
      text = fmt::format("json: cannot read number {} as member {} of type integer", fault.value,
                         fault.name);
      break;
    // Takes kWrongType. A kBadBase64 fault does not come through here, since ReadBase64 builds its
    // own error.
    default:
      text = fmt::format("json: cannot read {} as member {} of type {}", kindOf(fault.held),
                         fault.name, fault.want);
  }
  // The text has to be complete by now, because fault and the strings it owns are moved into the
  // detail here.
  return errors::Error(std::move(text)).WithDetail(std::move(fault));
}

// type_name() answers "number" for integers and floats alike, so fraction is what tells a caller
// that 1.5 was refused for being a float.
errors::Error wrongType(const Value& v, std::string_view name, std::string_view want) {
  return refused({.reason = Reason::kWrongType,
                  .name = std::string(name),
                  .want = want,
                  .held = v.type_name(),
                  .fraction = v.is_number_float()});
}

// The member, or null when absent or null; a document that is neither an
// object nor null is refused.
errors::Result<const Value*> present(const Value& doc, std::string_view name,
                                     std::string_view want) {
  // Null has to be tested before is_object(), which is false for null and would turn an empty
  // document into a refusal.
  if (doc.is_null()) return static_cast<const Value*>(nullptr);
  if (!doc.is_object()) {
    return refused({.reason = Reason::kNotObject,
                    .name = std::string(name),
                    .want = want,
                    .held = doc.type_name()});
  }
  const auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return static_cast<const Value*>(nullptr);
  // The pointer refers into doc, so it is good only while doc lives and is not changed.
  return &*it;
}

// The string member's text, or null.
errors::Result<const std::string*> stringAt(const Value& doc, std::string_view name) {
  ASSIGN_OR_RETURN(const Value* v, present(doc, name, "string"));
  if (v == nullptr) return static_cast<const std::string*>(nullptr);
  if (!v->is_string()) return wrongType(*v, name, "string");
  return &v->get_ref<const std::string&>();
}

}  // namespace

errors::Status ReadString(const Value& doc, std::string_view name, std::string& out) {
  ASSIGN_OR_RETURN(const std::string* s, stringAt(doc, name));
  if (s != nullptr) out = *s;
  return errors::Ok();
}

errors::Status ReadSecret(const Value& doc, std::string_view name, secret::Bytes& out) {
  ASSIGN_OR_RETURN(const std::string* s, stringAt(doc, name));
  if (s != nullptr) out = secret::Bytes(*s);
  return errors::Ok();
}

// An empty array counts as present and empties out, whereas an absent or null member keeps what
// out held.
errors::Status ReadStrings(const Value& doc, std::string_view name, std::vector<std::string>& out) {
  constexpr std::string_view kWant = "list of strings";
  ASSIGN_OR_RETURN(const Value* v, present(doc, name, kWant));
  if (v == nullptr) return errors::Ok();
  if (!v->is_array()) return wrongType(*v, name, kWant);
  // Collected aside so that a bad element late in the list cannot leave out half filled.
  std::vector<std::string> values;
  for (const auto& item : *v) {
    // A null element is refused, unlike a null member: ["a", null] fails, and the fault's held
    // type is the element's, "null", not "array".
    if (!item.is_string()) return wrongType(item, name, kWant);
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return errors::Ok();
}

errors::Status ReadInteger(const Value& doc, std::string_view name, std::optional<int64_t>& out) {
  constexpr std::string_view kWant = "integer";
  ASSIGN_OR_RETURN(const Value* v, present(doc, name, kWant));
  if (v == nullptr) return errors::Ok();
  // Unsigned values are handled first because is_number_integer() is true for them too, and
  // get<int64_t>() does no range check: 9223372036854775808, one above INT64_MAX, would come out
  // negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return refused({.reason = Reason::kOutOfRange,
                      .name = std::string(name),
                      .want = kWant,
                      .held = v->type_name(),
                      .value = u});
    }
    out = static_cast<int64_t>(u);
    return errors::Ok();
  }
  // Of the integers, only those stored as signed get this far, and they fit int64_t as they are.
  if (!v->is_number_integer()) return wrongType(*v, name, kWant);
  out = v->get<int64_t>();
  return errors::Ok();
}

// Reads into an empty optional first, so an absent or null member can be told from a real 0 and
// out keeps the caller's default.
errors::Status ReadInteger(const Value& doc, std::string_view name, int64_t& out) {
  std::optional<int64_t> read;
  RETURN_IF_ERROR(ReadInteger(doc, name, read));
  if (read) out = *read;
  return errors::Ok();
}

errors::Status ReadBase64(const Value& doc, std::string_view name, std::string& out) {
  ASSIGN_OR_RETURN(const std::string* s, stringAt(doc, name));
  if (s == nullptr) return errors::Ok();
  auto decoded = crypto::Base64Decode(*s);
  if (!decoded.ok()) {
    // Built here rather than in refused because the decoder's error has to be passed on as the
    // cause as well as quoted in the text.
    return errors::Error(fmt::format("json: member {}: {}", name, decoded.error()),
                         {decoded.error()})
        .WithDetail(MemberFault{.reason = Reason::kBadBase64,
                                .name = std::string(name),
                                .want = "string",
                                .held = "string"});
  }
  out = std::move(*decoded);
  return errors::Ok();
}

// No conversion is made: 0, 1 and "true" are refused as the wrong type.
errors::Status ReadBool(const Value& doc, std::string_view name, bool& out) {
  constexpr std::string_view kWant = "bool";
  ASSIGN_OR_RETURN(const Value* v, present(doc, name, kWant));
  if (v == nullptr) return errors::Ok();
  if (!v->is_boolean()) return wrongType(*v, name, kWant);
  out = v->get<bool>();
  return errors::Ok();
}

// An absent or null member leaves the pointer untouched, so a caller must initialise it before the
// call to be able to detect that case. An empty object does set it.
errors::Status ReadObject(const Value& doc, std::string_view name, const Value*& out) {
  constexpr std::string_view kWant = "object";
  ASSIGN_OR_RETURN(const Value* v, present(doc, name, kWant));
  if (v == nullptr) return errors::Ok();
  if (!v->is_object()) return wrongType(*v, name, kWant);
  out = v;
  return errors::Ok();
}

errors::Status ReadStringMap(const Value& doc, std::string_view name,
                             std::vector<std::pair<std::string, std::string>>& out) {
  constexpr std::string_view kWant = "map of strings";
  ASSIGN_OR_RETURN(const Value* v, present(doc, name, kWant));
  if (v == nullptr) return errors::Ok();
  if (!v->is_object()) return wrongType(*v, name, kWant);
  // As in ReadStrings, gathered aside so that a non-string value part way through leaves out
  // unchanged.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string()) return wrongType(value, name, kWant);
    values.emplace_back(key, value.get<std::string>());
  }
  out = std::move(values);
  return errors::Ok();
}

namespace {

// is_number_integer() holds for signed and unsigned values, so a number above INT64_MAX passes
// here as kInteger though ReadInteger would refuse it.
bool hasKind(const Value& v, MemberRule::Kind kind) {
  switch (kind) {
    case MemberRule::Kind::kString:
      return v.is_string();
    case MemberRule::Kind::kInteger:
      return v.is_number_integer();
    case MemberRule::Kind::kBool:
      return v.is_boolean();
    case MemberRule::Kind::kObject:
      return v.is_object();
  }
  // Reached only by a value outside the enumerators, which then matches nothing.
  return false;
}

std::string_view kindName(MemberRule::Kind kind) {
  switch (kind) {
    case MemberRule::Kind::kString:
      return "string";
    case MemberRule::Kind::kInteger:
      return "integer";
    case MemberRule::Kind::kBool:
      return "bool";
    case MemberRule::Kind::kObject:
      return "object";
  }
  return "";
}

}  // namespace

// Stricter than the readers about null: a null document is refused as not an object. Because the
// rules are checked first, {"b": 1} against a single required rule "a" reports "a" as missing, not
// "b" as unknown.
errors::Status CheckMemberSet(const Value& doc, std::span<const MemberRule> rules) {
  if (!doc.is_object()) {
    return refused(
        {.reason = Reason::kNotObject, .name = "", .want = "object", .held = doc.type_name()});
  }
  for (const MemberRule& rule : rules) {
    const auto it = doc.find(rule.name);
    if (it == doc.end()) {
      if (!rule.required) continue;
      return refused({.reason = Reason::kMissing,
                      .name = std::string(rule.name),
                      .want = kindName(rule.kind),
                      .held = ""});
    }
    // Applies to optional members too. One that is present but null fails here, since null matches
    // no kind; to pass, it must be left out.
    if (!hasKind(*it, rule.kind)) {
      return wrongType(*it, rule.name, kindName(rule.kind));
    }
  }
  for (const auto& item : doc.items()) {
    const std::string& key = item.key();
    // A linear search for each member, so the cost grows with members times rules.
    const bool known = std::any_of(rules.begin(), rules.end(),
                                   [&key](const MemberRule& rule) { return rule.name == key; });
    if (!known) {
      return refused(
          {.reason = Reason::kUnknown, .name = key, .want = "", .held = item.value().type_name()});
    }
  }
  return errors::Ok();
}

// Unlike present, this keeps null apart from absent: {"a": null} gives a pointer to a null value
// for "a" and nullptr for "b". The pointer refers into doc.
const Value* Member(const Value& doc, std::string_view name) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace korvane::jsonio
