// Package-internal parts of intent shared by its source files and its tests:
// the strict parameter reader, the decoders the catalogue binds, and the
// names of the intents that have their own decoder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/result.h"
#include "internal/intent/intent.h"

namespace korvane::intent {

inline constexpr std::string_view kApplyAllName = "packages.applyAll";
inline constexpr std::string_view kApplySecurityName = "packages.applySecurity";
inline constexpr std::string_view kHostRebootName = "host.reboot";

// Largest parameter text read, in bytes, before any trimming.
inline constexpr size_t kMaxParamsBytes = 8192;

// One member of a parameter record: its JSON key and where its value goes.
struct jsonField {
  std::string_view key;
  std::variant<bool*, std::string*, int64_t*> target;
};

// Reads one JSON object from raw into the fields, refusing members that match
// no key (exactly or by Unicode simple case folding) and anything after the
// object but JSON white space, and refusing two names of one field that
// differ only in letter case. Blank text reads as {}; a null object leaves
// the fields untouched, a null member sets its field to the zero value.
errors::Status strictUnmarshal(std::string_view raw, std::initializer_list<jsonField> fields);

// Decoders for several intents, bound to the name their Params carry.
Decoder emptyDecoder(Name name);
Decoder unitDecoder(Name name);
Decoder rebootDecoder(Name name);

errors::Result<Params> decodeApplyAll(std::string_view raw);
errors::Result<Params> decodeApplySecurity(std::string_view raw);

// The parameters each decoder takes, for help.
std::vector<Parameter> applyAllParameters();
std::vector<Parameter> unitParameters();
std::vector<Parameter> rebootParameters();

// Keeps unit names to the narrow form systemctl takes without surprises.
errors::Status validateUnit(std::string_view unit);

}  // namespace korvane::intent
