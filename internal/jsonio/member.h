// Typed readers of one member of a parsed object, shared by every record
// read from a file or a peer. Each leaves its out argument as it is when the
// member is absent or null (and when the document itself is null), and
// refuses anything else of the wrong kind with a MemberFault that the caller
// may word its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"
#include "internal/secret/secret.h"

namespace korvane::jsonio {

// The typed detail of a reader's refusal. The error's own text is
// "json: cannot read <kind> as member <name> of type <want>" ("bool" for a
// boolean), "json: cannot read <kind> as an object" for a document that is
// not one, "json: cannot read number <value> as member <name> of type
// integer" for a whole number beyond 64 bits, "json: member <name>:
// <cause>" for text that is not base64 (the decoder's error is its cause),
// and from CheckMemberSet "json: missing member <name>" and "json: unknown
// member <name>" (name quoted).
struct MemberFault {
  enum class Reason { kNotObject, kWrongType, kOutOfRange, kBadBase64, kMissing, kUnknown };
  Reason reason = Reason::kWrongType;
  std::string name;
  // "string", "integer", "bool", "object", "list of strings" or "map of
  // strings"
  std::string_view want;
  std::string_view held;  // the type found, as Value::type_name() names it
  bool fraction = false;  // held is a number with a fraction or exponent
  uint64_t value = 0;     // kOutOfRange: the number
};

errors::Status ReadString(const Value& doc, std::string_view name, std::string& out);
errors::Status ReadSecret(const Value& doc, std::string_view name, secret::Bytes& out);
errors::Status ReadStrings(const Value& doc, std::string_view name, std::vector<std::string>& out);
// A JSON integer within int64_t; a number with a fraction or an exponent is
// of the wrong type.
errors::Status ReadInteger(const Value& doc, std::string_view name, std::optional<int64_t>& out);
errors::Status ReadInteger(const Value& doc, std::string_view name, int64_t& out);
// A string of strict, padded, standard base64, decoded.
errors::Status ReadBase64(const Value& doc, std::string_view name, std::string& out);
errors::Status ReadBool(const Value& doc, std::string_view name, bool& out);
// out points at the member, which lives as long as doc.
errors::Status ReadObject(const Value& doc, std::string_view name, const Value*& out);
// An object whose members are all strings, in the order written.
errors::Status ReadStringMap(const Value& doc, std::string_view name,
                             std::vector<std::pair<std::string, std::string>>& out);

// What CheckMemberSet asks of one member. Null is of no kind; kInteger is
// any whole number, whatever its size.
struct MemberRule {
  enum class Kind { kString, kInteger, kBool, kObject };
  std::string_view name;
  Kind kind;
  bool required;
};

// doc is an object holding every required member of rules, each member of
// rules it holds of its kind, and no other member. Rules are checked in
// their order, then doc's own members in theirs; the first fault is the
// answer (a MemberFault of reason kNotObject, kMissing, kWrongType or
// kUnknown).
errors::Status CheckMemberSet(const Value& doc, std::span<const MemberRule> rules);

// The member of any type as it is (null included); null when doc is not an
// object or has no such member.
const Value* Member(const Value& doc, std::string_view name);

}  // namespace korvane::jsonio
