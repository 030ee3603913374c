// Package flags owns command-line flag sets: definitions of text, switch,
// duration and integer flags, parsing of one or two dashes with "=value" or
// the next argument, the parser's messages and the per-flag help listing.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/result.h"
#include "internal/text/text.h"

namespace korvane::flags {

// Returned by Parse on -h, -help, --h or --help when no such flag is defined.
extern const errors::Error ErrHelp;
// Returned by Parse while a Recorder is listening: the set was recorded, not
// parsed, and nothing was printed.
extern const errors::Error ErrRecorded;

// One flag as a listing shows it, for tools that describe the command line
// (shell completion, the manual pages' checks).
struct Definition {
  std::string name;
  std::string value_word;  // "string", "duration", "int", a back-quoted word; empty for a switch
  std::string usage;       // the help text with its back quotes removed
  std::string default_text;
  bool default_is_zero;
};

// A flag set's name and flags, in name order.
struct Recorded {
  std::string name;
  std::vector<Definition> flags;
};

// While a Recorder lives, every FlagSet::Parse on this thread adds its set
// to the recorder and returns ErrRecorded without parsing or printing. A
// command that parses its flags before doing anything else can so be run to
// learn its flags and nothing more.
class Recorder {
 public:
  Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  const std::vector<Recorded>& Sets() const { return sets_; }

 private:
  friend class FlagSet;
  Recorder* previous_;
  std::vector<Recorded> sets_;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Definitions return a pointer into storage owned by the set (stable for
  // its lifetime). A name defined twice, empty, starting with '-' or holding
  // '=' is a programming error and aborts.
  std::string* String(std::string name, std::string default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);
  text::Duration* Duration(std::string name, text::Duration default_value, std::string usage);
  int64_t* Int(std::string name, int64_t default_value, std::string usage);

  // The word the listing shows for the flag's value ("-key reference"), in
  // place of the kind or the help text's back-quoted word (whose quotes are
  // still removed). The flag must be defined.
  void Placeholder(std::string_view name, std::string word);

  // Where messages and usage go; std::cerr unless set.
  void SetOutput(std::ostream* out);
  // Replaces the default usage printer ("Usage of <name>:" and the listing).
  void SetUsage(std::function<void()> usage);
  // The per-flag listing, sorted by name.
  void PrintDefaults() const;
  // The flags as the listing shows them, sorted by name.
  std::vector<Definition> Definitions() const;

  // Parses args (the arguments after the command word). Parsing stops at the
  // first argument that is not a flag (a lone "-" is not one) or after "--",
  // which is dropped. On a parse error prints the message and a newline, then
  // the usage, to the output and returns the error (its text is the message).
  // On a help request prints the usage and returns ErrHelp.
  errors::Status Parse(const std::vector<std::string>& args);

  // What remains after parsing stopped.
  const std::vector<std::string>& Args() const;
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& Name() const;
  std::ostream& Output() const;

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string default_text;  // the default as the listing prints it
    std::string placeholder;   // the value's word in the listing, when set
    bool default_is_zero;
    std::variant<std::string, bool, text::Duration, int64_t> value;
  };

  flag& define(std::string name, std::string usage);
  void usage() const;
  // Consumes one flag from remaining_; false when parsing is over.
  errors::Result<bool> parseOne();
  // Prints message, hint (when given) and the usage; returns message.
  errors::Error fail(std::string message, std::string_view hint = {}) const;

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, std::unique_ptr<flag>, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> remaining_;
};

}  // namespace korvane::flags
