// Feeds arbitrary bytes, as the Google credential file the environment
// names, to its reader, and the service-account key it holds to the key
// reader. A refusal never quotes the file's text (it holds a private key, a
// client secret or a refresh token), so it carries no raw control character
// either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/util.h"
#include "internal/credentials/gcp.h"

namespace credentials = korvane::credentials;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = korvane::fuzz::ScratchDir() + "/credentials.json";
  korvane::fuzz::WriteFile(path, data, size);
  if (setenv(std::string(credentials::kGCPCredentialsVariable).c_str(), path.c_str(), 1) != 0)
    std::abort();

  auto file = credentials::loadApplicationDefaultCredentials();
  if (!file.ok()) {
    korvane::fuzz::AbortOnControl(file.error().Text());
    return 0;
  }
  if (!file->account || file->path != path) std::abort();
  if (!file->account->private_key.empty()) {
    auto key = credentials::parseRSAPrivateKey(file->account->private_key.view());
    if (!key.ok()) korvane::fuzz::AbortOnControl(key.error().Text());
  }
  return 0;
}
