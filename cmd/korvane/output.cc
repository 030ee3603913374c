#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <utility>

#include "cmd/korvane/commands.h"
#include "internal/sys/sys.h"

namespace korvane::cmd {

errors::Status writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    return err != 0 ? sys::ErrnoError(err) : errors::Error("short write");
  }
  return errors::Ok();
}

std::optional<bool> jsonSwitch(const Args& args, std::string name, std::string usage) {
  std::ostream quiet(nullptr);
  flags::FlagSet set(std::move(name));
  set.SetOutput(&quiet);
  set.SetUsage([] {});
  const bool* json = set.Bool("json", false, std::move(usage));
  auto parsed = set.Parse(args);
  if (!parsed.ok() && errors::Is(parsed.error(), flags::ErrRecorded)) return std::nullopt;
  return parsed.ok() && *json;
}

int writeResult(const errors::Result<std::string>& text, std::string_view what) {
  auto written = text.ok() ? writeOut(*text) : errors::Status(text.error());
  if (!written.ok()) {
    fmt::print(stderr, "korvane: writing {}: {}\n", what, written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
