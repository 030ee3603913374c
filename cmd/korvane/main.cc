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
};

// Exact, case-sensitive words; `enrol` is the same command as `enroll`.
constexpr Command kCommands[] = {
    {"enroll", enrollCommand},
    {"enrol", enrollCommand},
    {"key", keyCommand},
    {"sign", signCommand},
    {"sign-template", signTemplateCommand},
    {"verify", verifyCommand},
    {"catalogue", catalogueCommand},
    {"version", versionCommand},
};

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

void usage() {
  fmt::print(stderr,
             "korvane {}\n"
             "\n"
             "usage:\n"
             "  korvane enroll        enrol this host with a control plane\n"
             "  korvane key generate  create a signing key and print its trusted-signers line\n"
             "  korvane key show      print the trusted-signers line for an existing key\n"
             "  korvane sign          render a job request offline and sign it\n"
             "  korvane sign-template sign a provisioning template for the Tier 2 bootstrap\n"
             "  korvane verify        check signed requests and templates as a host would\n"
             "  korvane catalogue     print the intent catalogue this build knows\n"
             "  korvane version       print the version\n"
             "\n"
             "Run \"korvane <command> --help\" for a command's options.\n",
             buildinfo::String());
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

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could land on a closed stream.
  korvane::sys::ReserveStandardDescriptors();
  try {
    korvane::cmd::registerBackends();
    korvane::collect::collector::RegisterBuiltins();
    korvane::cmd::setUpAgentTables();
    korvane::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = korvane::cmd::Run(args);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, fail cleanly.
    std::fprintf(stderr, "korvane: internal error: %s\n", e.what());
    return korvane::cmd::kExitFailed;
  }
}
