// The process's entry: everything else of the program is the command
// library, which tests link too.
#include <cstdio>
#include <exception>

#include "cmd/korvane/commands.h"
#include "internal/sys/sys.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could land on a closed stream.
  korvane::sys::ReserveStandardDescriptors();
  try {
    korvane::cmd::setUp();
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
