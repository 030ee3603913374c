/*
 * Holds flag definitions, parses arguments into them and prints their listing. Each typed definer
 * registers its flag through one checked path and hands out a pointer into the stored value, which
 * parsing later writes through, so callers define first, then parse, then read. Parsing consumes
 * arguments from the front of a working copy, one flag at a time, and what is left when it stops
 * becomes the positional arguments. A thread-local recorder, when present, diverts parsing into
 * collecting the definitions instead.
 */
#include "internal/flags/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

namespace korvane::flags {

// Errors match by identity, not text, so callers must compare against these very objects with
// errors::Is.
const errors::Error ErrHelp("flag: help requested");
const errors::Error ErrRecorded("flag: recorded, not parsed");

namespace {

// The innermost live Recorder on this thread, or null. Only this one receives a set; an outer
// Recorder gets nothing until the inner one is gone.
thread_local Recorder* listening = nullptr;

// The texts a bad value is reported with, after "invalid value ... : ".
constexpr std::string_view kParseError = "parse error";
// Said after a duration that did not parse: there is no unit for days.
constexpr std::string_view kDurationForm =
    "A duration is a number and a unit, one of ns, us, ms, s, m and h, repeated as needed: "
    "90s, 45m, 1h30m; for days count hours (2 days is 48h).";
constexpr std::string_view kRangeError = "value out of range";

// Writes to std::cerr whatever output the set has. Since it does not return, callers can go on as
// if their check had passed.
[[noreturn]] void misuse(const std::string& set_name, const std::string& message) {
  std::cerr << "flags: " << (set_name.empty() ? "" : set_name + ": ") << message << std::endl;
  std::abort();
}

std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count: yes, on and tRUE all end as a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw is the kind of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So 1_000 and 0x_f pass, while _1, 1__0 and 1_
  // fail.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? text::AsciiToLower(s[1]) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (hex ? text::HexValue(c) >= 0 : text::AsciiIsDigit(c)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer written in decimal, or with a base prefix 0x, 0o
// or 0b, or in octal with a leading 0; underscores may group digits. On
// failure returns the reason's text.
std::variant<int64_t, std::string_view> parseInt(std::string_view s) {
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  // Kept with its prefix because underscoreOK needs to see it: in 0x_f the underscore is valid
  // only because 0x comes before it.
  const std::string_view digits_with_prefix = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // Three characters are needed so that something follows the prefix. A bare 0x falls through to
    // octal, where the x is refused as a digit.
    if (s.size() >= 3 && text::AsciiToLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::AsciiToLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::AsciiToLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone 0 leaves s empty here, so the loop does not run and the result is 0. 08 fails, as 8
      // is not an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162: one less times 10 is 18446744073709551610, which still fits.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (text::AsciiToLower(c) >= 'a' && text::AsciiToLower(c) <= 'z') {
      d = static_cast<uint64_t>(text::AsciiToLower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    const uint64_t n1 = n + d;
    // The product fits, but adding the digit may still wrap round, which shows as a smaller sum.
    // After 18446744073709551610 a 5 fits and a 6 wraps.
    if (n1 < n) return kRangeError;
    n = n1;
  }
  if (underscores && !underscoreOK(digits_with_prefix)) return kParseError;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 is refused as a positive number but accepted after
  // a minus sign.
  if (!neg && n >= kLimit) return kRangeError;
  if (neg && n > kLimit) return kRangeError;
  // Negating while still unsigned avoids signed overflow when n is 2^63, which becomes the lowest
  // int64_t.
  return neg ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

// The value's kind word for the listing and the usage text: a back-quoted
// word in the usage names the kind and loses its quotes.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, std::string_view kind) {
  // "read `file` first" gives the word file and the text "read file first". Without a closing
  // quote the text stays as it is and the kind is used.
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      std::string rest = usage.substr(0, open) + word + usage.substr(close + 1);
      return {std::move(word), std::move(rest)};
    }
  }
  return {std::string(kind), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

FlagSet::~FlagSet() = default;

FlagSet::flag& FlagSet::define(std::string name, std::string usage) {
  if (name.empty()) misuse(name_, "flag with an empty name");
  if (name[0] == '-') misuse(name_, fmt::format("flag {} begins with -", text::Quote(name)));
  if (name.find('=') != std::string::npos) {
    misuse(name_, fmt::format("flag {} contains =", text::Quote(name)));
  }
  if (formal_.count(name) != 0) misuse(name_, "flag redefined: " + name);
  auto f = std::make_unique<flag>();
  f->name = name;
  f->usage = std::move(usage);
  // Taken before f is moved into the map. The move passes on ownership but leaves the flag at its
  // address, so ref stays valid.
  flag& ref = *f;
  formal_.emplace(std::move(name), std::move(f));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  flag& f = define(std::move(name), std::move(usage));
  // Both reads of default_value must come before it is moved into f.value.
  f.default_is_zero = default_value.empty();
  f.default_text = text::Quote(default_value);
  f.value = std::move(default_value);
  // Points inside the variant, so the flag must keep this alternative. parseOne writes through the
  // held value and does not replace the variant with another type.
  return &std::get<std::string>(f.value);
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  flag& f = define(std::move(name), std::move(usage));
  f.default_is_zero = !default_value;
  f.default_text = default_value ? "true" : "false";
  f.value = default_value;
  return &std::get<bool>(f.value);
}

text::Duration* FlagSet::Duration(std::string name, text::Duration default_value,
                                  std::string usage) {
  flag& f = define(std::move(name), std::move(usage));
  f.default_is_zero = default_value.count() == 0;
  f.default_text = text::FormatDuration(default_value);
  f.value = default_value;
  return &std::get<text::Duration>(f.value);
}

int64_t* FlagSet::Int(std::string name, int64_t default_value, std::string usage) {
  flag& f = define(std::move(name), std::move(usage));
  f.default_is_zero = default_value == 0;
  f.default_text = std::to_string(default_value);
  f.value = default_value;
  return &std::get<int64_t>(f.value);
}

void FlagSet::Placeholder(std::string_view name, std::string word) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) misuse(name_, fmt::format("no flag {} to name a value of", name));
  it->second->placeholder = std::move(word);
}

void FlagSet::SetOutput(std::ostream* out) { out_ = out != nullptr ? out : &std::cerr; }

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

std::vector<Definition> FlagSet::Definitions() const {
  std::vector<Definition> out;
  for (const auto& [name, f] : formal_) {
    // Stays empty for a switch, so its listing shows no word unless the usage quotes one or a
    // placeholder is set.
    std::string_view kind;
    if (std::holds_alternative<std::string>(f->value)) {
      kind = "string";
    } else if (std::holds_alternative<text::Duration>(f->value)) {
      kind = "duration";
    } else if (std::holds_alternative<int64_t>(f->value)) {
      kind = "int";
    }
    auto [word, usage] = unquoteUsage(f->usage, kind);
    if (!f->placeholder.empty()) word = f->placeholder;
    out.push_back(
        Definition{name, std::move(word), std::move(usage), f->default_text, f->default_is_zero});
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  for (const Definition& d : Definitions()) {
    std::string line = "  -" + d.name;
    if (!d.value_word.empty()) line += " " + d.value_word;
    // A short entry such as "  -x" keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : d.usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!d.default_is_zero) line += " (default " + d.default_text + ")";
    line += '\n';
    *out_ << line;
  }
  out_->flush();
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// The hint goes to the output only; the returned error carries just the message.
errors::Error FlagSet::fail(std::string message, std::string_view hint) const {
  *out_ << message << '\n';
  if (!hint.empty()) *out_ << hint << '\n';
  usage();
  return errors::Error(std::move(message));
}

errors::Result<bool> FlagSet::parseOne() {
  if (remaining_.empty()) return false;
  // A copy, because erasing the front element below would destroy a string merely referred to.
  const std::string s = remaining_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      // Dropping the "--" here makes the argument after it the first positional one, even if it
      // starts with a dash.
      remaining_.erase(remaining_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Refuses forms such as ---x and -=x before anything is consumed, so the bad argument stays in
  // remaining_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + s);
  }
  remaining_.erase(remaining_.begin());

  // Being optional, it tells -key= (an empty value was given) from -key (no value yet, so the next
  // argument is taken).
  std::optional<std::string> value;
  // An '=' at the start of the name was refused above.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    // Only the first '=' splits: -key=a=b gives the name key and the value a=b.
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only after the lookup fails, so a set that defines its own h or help gets that flag
    // instead.
    if (name == "help" || name == "h") {
      usage();
      return ErrHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  flag& f = *it->second;

  // With -v false the switch becomes true, and false is left as the argument that ends parsing;
  // turning it off takes -v=false.
  if (bool* b = std::get_if<bool>(&f.value)) {
    // A switch takes no separate argument.
    if (value.has_value()) {
      const std::optional<bool> parsed = parseBool(*value);
      if (!parsed.has_value()) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(*value), name,
                                kParseError));
      }
      *b = *parsed;
    } else {
      *b = true;
    }
  } else {
    // The next argument is taken whatever it looks like: -key -x stores -x as the value.
    if (!value.has_value() && !remaining_.empty()) {
      value = remaining_.front();
      remaining_.erase(remaining_.begin());
    }
    if (!value.has_value()) return fail("flag needs an argument: -" + name);
    auto invalid = [&](std::string_view why, std::string_view hint = {}) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", text::Quote(*value), name, why),
                  hint);
    };
    if (auto* str = std::get_if<std::string>(&f.value)) {
      *str = *value;
    } else if (auto* d = std::get_if<text::Duration>(&f.value)) {
      auto parsed = text::ParseDuration(*value);
      if (!parsed.ok()) return invalid(kParseError, kDurationForm);
      *d = *parsed;
    } else if (auto* n = std::get_if<int64_t>(&f.value)) {
      const auto parsed = parseInt(*value);
      if (const auto* why = std::get_if<std::string_view>(&parsed)) return invalid(*why);
      *n = std::get<int64_t>(parsed);
    }
  }
  // Marked only once the value is stored, so a flag whose value was refused does not count as set.
  actual_.insert(name);
  return true;
}

errors::Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Comes before any state changes, so a recorded set keeps its default values and earlier
  // arguments.
  if (listening != nullptr) {
    listening->sets_.push_back(Recorded{name_, Definitions()});
    return ErrRecorded;
  }
  remaining_ = args;
  while (true) {
    errors::Result<bool> seen = parseOne();
    if (!seen.ok()) return std::move(seen).error();
    if (!*seen) return errors::Ok();
  }
}

// Recorders nest like a stack. They must be destroyed in reverse order on the thread that made
// them, or listening would be left pointing at a dead one.
Recorder::Recorder() : previous_(listening) { listening = this; }

Recorder::~Recorder() { listening = previous_; }

const std::vector<std::string>& FlagSet::Args() const { return remaining_; }

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

const std::string& FlagSet::Name() const { return name_; }

std::ostream& FlagSet::Output() const { return *out_; }

}  // namespace korvane::flags
