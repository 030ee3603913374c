// AWS STS's XML answer and error (libxml2 behind parseSTSCredentials and
// parseSTSError), a credential_process's JSON and the two settings files'
// INI rules on arbitrary text: the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/util.h"
#include "internal/credentials/aws.h"
#include "internal/credentials/sts.h"

namespace credentials = korvane::credentials;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto got = credentials::parseSTSCredentials(input);
      if (got.ok()) {
        if (got->accessKeyID.empty() || got->secretAccessKey.empty()) std::abort();
      } else {
        korvane::fuzz::AbortOnControl(got.error().Text());
      }
      korvane::fuzz::AbortOnControl(credentials::parseSTSError(input));
      break;
    }
    case 1: {
      auto got = credentials::parseProcessCredential(input, "fuzz");
      if (!got.ok()) korvane::fuzz::AbortOnControl(got.error().Text());
      break;
    }
    default: {
      // Both files' rules, and the profile's view over them.
      const size_t lf = input.find('\n');
      auto settings = credentials::awsSettingsFrom(
          input.substr(0, lf), lf == std::string_view::npos ? "" : input.substr(lf + 1));
      if (!settings.ok()) {
        korvane::fuzz::AbortOnControl(settings.error().Text());
        break;
      }
      for (const auto& [name, section] : (*settings)->config_profiles) {
        const credentials::awsProfile profile(**settings, name);
        if (!profile.exists()) std::abort();
        (void)profile.where("credential_process");
      }
      break;
    }
  }
  return 0;
}
