#include <curl/curlver.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <ostream>
#include <string>

#include "cmd/korvane/commands.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/flags/flags.h"
#include "internal/jsonio/jsonio.h"

namespace korvane::cmd {
namespace {

// The version, the revision and what the build runs on. libcurl is loaded
// only when a command speaks HTTP, so its version is the one built against.
errors::Result<std::string> versionJSON() {
  jsonio::Value libraries = jsonio::Value::object();
  libraries["libcurl"] = LIBCURL_VERSION;
  libraries["libsodium"] = sodium_version_string();
  libraries["openssl"] = OpenSSL_version(OPENSSL_VERSION_STRING);
  jsonio::Value out = jsonio::Value::object();
  out["version"] = std::string(buildinfo::Version());
  out["revision"] = std::string(buildinfo::Revision());
  out["libraries"] = std::move(libraries);
  ASSIGN_OR_RETURN(std::string text, jsonio::Write(out, jsonio::Style::kIndented));
  return text + "\n";
}

}  // namespace

// Only --json is looked at. Arguments that do not parse as this command's
// flags are ignored whole, as every argument was before the flag existed.
int versionCommand(const Args& args) {
  std::ostream quiet(nullptr);
  flags::FlagSet set("version");
  set.SetOutput(&quiet);
  set.SetUsage([] {});
  const bool* json = set.Bool("json", false, "print the version and libraries as a JSON object");
  auto parsed = set.Parse(args);
  if (!parsed.ok() && errors::Is(parsed.error(), flags::ErrRecorded)) return kExitUsage;
  auto text = parsed.ok() && *json
                  ? versionJSON()
                  : errors::Result<std::string>(fmt::format("korvane {}\n", buildinfo::String()));
  auto written = text.ok() ? writeOut(*text) : errors::Status(text.error());
  if (!written.ok()) {
    fmt::print(stderr, "korvane: writing the version: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
