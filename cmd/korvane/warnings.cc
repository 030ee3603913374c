/*
 * Reports on standard error the words left over after a command's flags; the command itself is not
 * stopped.
 */
#include <fmt/format.h>

#include <cstdio>

#include "cmd/korvane/commands.h"
#include "internal/text/text.h"

namespace korvane::cmd {

void warn(std::string_view message) {
  // The message may quote what the operator typed; nothing in it may steer
  // the terminal.
  fmt::print(stderr, "korvane: warning: {}\n", text::EscapeControls(message, false));
}

std::optional<std::string> ignoredArguments(std::string_view command, const Args& rest) {
  if (rest.empty()) return std::nullopt;
  std::string words;
  for (const std::string& word : rest) {
    // A quoted word keeps its quotes even when empty, so words is empty only before the first one.
    if (!words.empty()) words += ' ';
    words += text::Quote(word);
  }
  // With "x --json" left over, both words are listed and the verb is "are": a flag after the first
  // plain word is ignored too.
  return fmt::format(
      "{} takes no arguments after its flags, so {} {} ignored (the flags end at the first word "
      "that does not begin with a dash)",
      command, words, rest.size() == 1 ? "is" : "are");
}

void warnIgnoredArguments(const flags::FlagSet& fs) {
  if (auto message = ignoredArguments(fs.Name(), fs.Args())) warn(*message);
}

}  // namespace korvane::cmd
