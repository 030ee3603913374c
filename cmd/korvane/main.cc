#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string_view>

#include "cmd/korvane/commands.h"
#include "cmd/korvane/key.h"
#include "cmd/korvane/sign.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/collect/collect.h"
#include "internal/collect/collector/collector.h"
#include "internal/flags/flags.h"
#include "internal/intent/intent.h"
#include "internal/privsep/privsep.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::cmd {
namespace {

struct Command {
  std::string_view word;
  int (*run)(const Args& args);
  // Its usage line; empty for a word the usage text does not list.
  std::string_view summary = {};
  // The words this one is a second spelling of.
  std::string_view alias_of = {};
  // Its sub-command words, each with its own usage line and flag set.
  const Word* sub_begin = nullptr;
  const Word* sub_end = nullptr;
  // The command parses a flag set before it does anything else, so running
  // it under a flags::Recorder only lists its flags.
  bool flags_first = true;
};

int helpCommand(const Args& args);

// Writes a help text to standard output; the exit status.
int writeHelp(std::string_view text, std::string_view what = "help") {
  if (auto written = writeOut(text); !written.ok()) {
    fmt::print(stderr, "korvane: writing the {}: {}\n", what, written.error());
    return kExitFailed;
  }
  return kExitOK;
}

// Exact, case-sensitive words; `enrol` is the same command as `enroll`.
constexpr Command kCommands[] = {
    {"enroll", enrollCommand, "enrol this host with a control plane"},
    {"enrol", enrollCommand, "", "enroll"},
    {"key", keyCommand, "", "", std::begin(kKeyCommands), std::end(kKeyCommands)},
    {"sign", signCommand, "render a job request offline and sign it"},
    {"sign-template", signTemplateCommand, "sign a provisioning template for the Tier 2 bootstrap"},
    {"verify", verifyCommand, "check signed requests and templates as a host would"},
    {"tokens", tokensCommand, "list PKCS#11 tokens, their keys and the reference of each"},
    {"catalogue", catalogueCommand, "print the intent catalogue this build knows", "", nullptr,
     nullptr, false},
    {"version", versionCommand, "print the version", "", nullptr, nullptr, false},
    {"completion", completionCommand, "print the completion script for bash, zsh or fish"},
    {"help", helpCommand, "", "", nullptr, nullptr, false},
};

}  // namespace

namespace {

// The host agent's tables are part of the program: set up and checked once,
// beside the collector registry. A broken table ends the program.
void setUpAgentTables() {
  if (auto status = collect::SetUpTables(); !status.ok()) {
    std::fprintf(stderr, "korvane: %s\n", status.error().Text().c_str());
    std::exit(kExitFailed);
  }
  for (const privsep::Route& route : privsep::Routes()) {
    if (!intent::Lookup(route.intent).has_value()) {
      fmt::print(stderr, "korvane: privsep: the route for {} names no intent of the catalogue\n",
                 text::Quote(route.intent));
      std::exit(kExitFailed);
    }
  }
}

}  // namespace

void setUp() {
  registerBackends();
  collect::collector::RegisterBuiltins();
  setUpAgentTables();
}

std::string usageText() {
  std::string lines;
  for (const Command& command : kCommands) {
    for (const Word* sub = command.sub_begin; sub != command.sub_end; ++sub) {
      lines += fmt::format("  korvane {:<14}{}\n", fmt::format("{} {}", command.word, sub->word),
                           sub->summary);
    }
    if (!command.summary.empty()) {
      lines += fmt::format("  korvane {:<14}{}\n", command.word, command.summary);
    }
  }
  return fmt::format(
      "korvane {}\n"
      "\n"
      "usage:\n"
      "{}"
      "\n"
      "Run \"korvane <command> --help\" for a command's options.\n",
      buildinfo::String(), lines);
}

void usage() { fmt::print(stderr, "{}", usageText()); }

namespace {

// `help COMMAND`: the command's own --help listing, which a flag set writes
// to standard error, sent to standard output instead, where a result goes;
// for key, each sub-command's (or the one named).
int commandHelp(const Command& command, const Args& rest) {
  std::vector<Args> runs;
  if (command.sub_begin == command.sub_end) {
    if (!command.flags_first) {
      return writeHelp(fmt::format("usage: korvane {}\n  {}; it takes no options\n", command.word,
                                   command.summary));
    }
    runs.push_back({"--help"});
  }
  for (const Word* sub = command.sub_begin; sub != command.sub_end; ++sub) {
    if (rest.empty() || rest.front() == sub->word)
      runs.push_back({std::string(sub->word), "--help"});
  }
  if (runs.empty()) {
    fmt::print(stderr, "korvane: unknown {} command {}\n", command.word, text::Quote(rest.front()));
    return kExitUsage;
  }
  std::ostringstream listing;
  std::streambuf* const saved = std::cerr.rdbuf(listing.rdbuf());
  for (const Args& run : runs) (void)command.run(run);
  std::cerr.rdbuf(saved);
  return writeHelp(listing.str());
}

// The help command's results (the usage text, a command's options, what an
// intent takes) go to standard output; a request for help among the global
// flags, or a command's own --help, keeps standard error.
int helpCommand(const Args& args) {
  if (args.empty()) return writeHelp(usageText(), "usage");
  const std::string& word = args.front();
  if (auto intents = intentHelp(word)) return writeHelp(*intents);
  for (const Command& command : kCommands) {
    if (command.word != word) continue;
    if (command.run == helpCommand) return writeHelp(usageText(), "usage");
    return commandHelp(command, Args(args.begin() + 1, args.end()));
  }
  fmt::print(stderr,
             "korvane: help: {} is neither a command nor an intent; korvane help lists the "
             "commands and korvane help intents the intents\n",
             text::Quote(word));
  return kExitUsage;
}

}  // namespace

std::vector<CommandInfo> describeCommands() {
  std::vector<CommandInfo> out;
  auto add = [&out](const Command& command, std::string words, std::string_view summary,
                    const Args& args) {
    CommandInfo info{std::move(words), std::string(summary), std::string(command.alias_of), {}};
    if (command.flags_first) {
      flags::Recorder recorder;
      (void)command.run(args);
      if (!recorder.Sets().empty()) info.flags = recorder.Sets().front().flags;
    }
    out.push_back(std::move(info));
  };
  for (const Command& command : kCommands) {
    if (command.sub_begin == command.sub_end) {
      add(command, std::string(command.word), command.summary, {});
      continue;
    }
    for (const Word* sub = command.sub_begin; sub != command.sub_end; ++sub) {
      add(command, fmt::format("{} {}", command.word, sub->word), sub->summary,
          {std::string(sub->word)});
    }
  }
  return out;
}

int Run(const Args& args) {
  // No global flag exists: this parse only answers a request for help or
  // refuses any other leading flag.
  flags::FlagSet global("korvane");
  global.SetUsage(usage);
  if (auto parsed = global.Parse(args); !parsed.ok()) {
    return errors::Is(parsed.error(), flags::ErrHelp) ? kExitOK : kExitUsage;
  }
  const Args& rest = global.Args();
  if (rest.empty()) {
    usage();
    return kExitUsage;
  }
  const std::string& word = rest.front();
  const Args command_args(rest.begin() + 1, rest.end());
  for (const Command& command : kCommands) {
    if (command.word == word) return command.run(command_args);
  }
  fmt::print(stderr, "korvane: unknown command {}\n\n", text::Quote(word));
  usage();
  return kExitUsage;
}

}  // namespace korvane::cmd
