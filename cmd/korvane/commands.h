// The command package: the entry point, its table of commands and one file
// per command. Only this layer prints errors and chooses exit statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/flags/flags.h"

namespace korvane::cmd {

using Args = std::vector<std::string>;

// Exit statuses shared by every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;    // an operation failed after the arguments were accepted
inline constexpr int kExitUsage = 2;     // the command could not start from what it was given
inline constexpr int kExitDeclined = 3;  // the operator answered no at a confirmation prompt
inline constexpr int kExitRefused = 4;   // verify: at least one item was read and refused

// Writes "korvane: warning: " and the message, its control characters
// escaped, as one line on standard error.
void warn(std::string_view message);

// What to say when a command that takes no positional arguments was given
// some after its flags: each word, quoted; nullopt when there are none.
std::optional<std::string> ignoredArguments(std::string_view command, const Args& rest);

// The warning for what fs left unparsed, if anything.
void warnIgnoredArguments(const flags::FlagSet& fs);

// Writes all of text to standard output and flushes it. A result that did not
// reach its reader (a full disk, a closed pipe) is a failure, status 1.
errors::Status writeOut(std::string_view text);

// A word of the command line and its line in the usage text.
struct Word {
  std::string_view word;
  std::string_view summary;
};

// The top-level usage text, made from the command table.
std::string usageText();

// Writes the top-level usage text to standard error.
void usage();

// One command as tools that describe the command line see it (completion
// scripts, the manual pages' checks): sub-commands are rows of their own.
struct CommandInfo {
  std::string words;     // "sign", "key generate"
  std::string summary;   // its usage line's text
  std::string alias_of;  // for a second spelling, the words it stands for
  std::vector<flags::Definition> flags;
};

// Every command word of the table with its flags, learnt by running each
// command under a flags::Recorder; in the table's order.
std::vector<CommandInfo> describeCommands();

// The completion script for bash, zsh or fish; nullopt for another shell.
std::optional<std::string> completionScript(std::string_view shell);

// The flag names whose values completion suggests (files, a directory,
// intents, algorithms), whichever command defines them.
std::vector<std::string_view> valueCompletedFlags();

// `korvane help intents` (every intent) or `korvane help NAME` (one): the
// class, summary, parameters and an example; nullopt when word is neither.
std::optional<std::string> intentHelp(std::string_view word);

// Runs the program over the arguments after the program name; returns the
// process's exit status.
int Run(const Args& args);

// Registers every signing backend of the build, and the notice every
// command that opens a key store gives when KORVANE_KMS_BEARER_TOKEN stands
// for its credentials; called once before dispatch.
void registerBackends();

// --verbose of the commands that open a key: each credential resolution of a
// cloud key store names, in one line on standard error, the source it used
// and each it skipped and why.
inline constexpr const char* kVerboseHelp =
    "name on standard error the credential source a cloud key store is reached with,\n"
    "and each source skipped and why (never a secret)";
void reportCredentialSources(bool verbose);
// Sets up every table of the program, the backends and the host agent's
// included; once, before dispatch. A broken table ends the program.
void setUp();

int versionCommand(const Args& args);
int completionCommand(const Args& args);
int catalogueCommand(const Args& args);
int enrollCommand(const Args& args);
int verifyCommand(const Args& args);
int tokensCommand(const Args& args);

// The bundle that verifies the control plane: an explicit path that must
// exist, else the default path when it exists, else none (the system store).
errors::Result<std::string> resolveCABundle(std::string_view explicit_path,
                                            std::string_view default_path);

}  // namespace korvane::cmd
