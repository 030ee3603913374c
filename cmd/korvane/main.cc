#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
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
  std::string_view summary;
  // The words this one is a second spelling of.
  std::string_view alias_of;
  // Its sub-command words, each with its own usage line and flag set.
  const Word* sub_begin = nullptr;
  const Word* sub_end = nullptr;
  // The command parses a flag set before it does anything else, so running
  // it under a flags::Recorder only lists its flags.
  bool flags_first = true;
};

int helpCommand(const Args& args);

// Exact, case-sensitive words; `enrol` is the same command as `enroll`.
constexpr Command kCommands[] = {
    {"enroll", enrollCommand, "enrol this host with a control plane"},
    {"enrol", enrollCommand, "", "enroll"},
    {"key", keyCommand, "", "", std::begin(kKeyCommands), std::end(kKeyCommands)},
    {"sign", signCommand, "render a job request offline and sign it"},
    {"sign-template", signTemplateCommand, "sign a provisioning template for the Tier 2 bootstrap"},
    {"verify", verifyCommand, "check signed requests and templates as a host would"},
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

// The help command's result is the usage text, so it goes to standard output;
// a request for help among the global flags keeps it on standard error.
// Arguments after the word are not looked at.
int helpCommand(const Args& /*args*/) {
  if (auto written = writeOut(usageText()); !written.ok()) {
    fmt::print(stderr, "korvane: writing the usage: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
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
