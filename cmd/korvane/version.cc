#include <curl/curlver.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "cmd/korvane/commands.h"
#include "internal/buildinfo/buildinfo.h"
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

// Only --json is looked at.
int versionCommand(const Args& args) {
  const std::optional<bool> json =
      jsonSwitch(args, "version", "print the version and libraries as a JSON object");
  if (!json.has_value()) return kExitUsage;
  return writeResult(*json ? versionJSON() : fmt::format("korvane {}\n", buildinfo::String()),
                     "the version");
}

}  // namespace korvane::cmd
