// Package intent owns the fixed catalogue of work a host can be asked to do:
// each intent's name, class and summary, and the strict decoding of its
// JSON parameters into the records that describe the request to a person.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace korvane::intent {

// An intent's exact name, compared byte for byte.
using Name = std::string;

// How a request for an intent must be authorised: "read" by the host's
// mutual-TLS link alone, "routine" by the control plane's online key,
// "destructive" only by an offline signature from a trusted signer.
class Class {
 public:
  static const Class kRead;
  static const Class kRoutine;
  static const Class kDestructive;

  Class() = default;
  explicit Class(std::string text) : text_(std::move(text)) {}

  std::string_view String() const { return text_; }

  // One of the three classes above.
  bool Valid() const;
  // Only destructive work needs a signature the control plane cannot make.
  bool RequiresOfflineSignature() const;
  // Routine work is authorised by the control plane's online key.
  bool RequiresOnlineSignature() const;
  // Work that changes the host and so runs through a privileged helper.
  bool Privileged() const;

  friend bool operator==(const Class&, const Class&) = default;

 private:
  std::string text_;
};

inline const Class Class::kRead{"read"};
inline const Class Class::kRoutine{"routine"};
inline const Class Class::kDestructive{"destructive"};

// Parameters of the intents that take none.
struct NoParams {
  Name intent;
  std::string Describe() const;
};

// Parameters of packages.applyAll and packages.applySecurity.
struct ApplyParams {
  Name intent;
  bool reboot_if_required = false;
  std::string Describe() const;
};

// Parameters of the service.* intents: the systemd unit to act on.
struct UnitParams {
  Name intent;
  std::string unit;
  std::string Describe() const;
};

// Parameters of host.reboot: the message reaches shutdown(8).
struct RebootParams {
  Name intent;
  int64_t delay_seconds = 0;
  std::string message;
  std::string Describe() const;
};

// Decoded parameters of one request. The family is closed: only the four
// records above can be held.
class Params {
 public:
  Params(NoParams p) : v_(std::move(p)) {}      // NOLINT: implicit by design
  Params(ApplyParams p) : v_(std::move(p)) {}   // NOLINT: implicit by design
  Params(UnitParams p) : v_(std::move(p)) {}    // NOLINT: implicit by design
  Params(RebootParams p) : v_(std::move(p)) {}  // NOLINT: implicit by design

  // One line for a person confirming the request.
  std::string Describe() const;
  // The intent the parameters were decoded for.
  const Name& Intent() const;

  // The record if it is a T, else null.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }

 private:
  std::variant<NoParams, ApplyParams, UnitParams, RebootParams> v_;
};

// Validates raw parameter bytes and decodes them.
using Decoder = std::function<errors::Result<Params>(std::string_view raw)>;

// One member of an intent's parameter object, as help shows it.
struct Parameter {
  std::string name;     // its JSON key
  std::string type;     // "string", "boolean" or "integer"
  std::string rule;     // what a valid value is, and what its absence means
  std::string example;  // a valid value, as JSON
};

// One catalogue entry.
struct Spec {
  Name name;
  Class cls;
  std::string summary;
  bool implemented = false;
  bool may_not_return = false;
  Decoder decode;
  // What decode accepts, member by member; built beside the decoders from
  // the same limits.
  std::vector<Parameter> parameters;
};

// A parameter object that spec's decoder accepts: every parameter with its
// example, as compact JSON ("{}" for an intent that takes none).
std::string Example(const Spec& spec);

struct Decoded {
  Spec spec;
  Params params;
};

// "unknown parameter field": a parameter object held a member its intent
// does not take. Recognisable through every wrapping.
extern const errors::Error ErrUnknownField;

// The entry for exactly this name (no case folding, no trimming).
std::optional<Spec> Lookup(std::string_view name);

// A copy of every entry, sorted by name in byte order.
std::vector<Spec> All();

// Looks the intent up and decodes its parameters strictly. Errors begin with
// "intent: "; a decoder's error is wrapped as "intent: <name>: <error>".
// The catalogue is built before main: do not call this from a static
// initialiser.
errors::Result<Decoded> Decode(std::string_view name, std::string_view raw);

}  // namespace korvane::intent
