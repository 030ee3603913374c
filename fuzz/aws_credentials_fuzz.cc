// The shared credentials file's reader and the key stores' JSON member
// readers on arbitrary text: the first line is the wanted profile.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloudapi/exchange.h"
#include "internal/credentials/aws.h"

namespace credentials = korvane::credentials;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string_view profile = input.substr(0, lf);
  const std::string_view text = lf == std::string_view::npos ? "" : input.substr(lf + 1);
  (void)credentials::parseSharedCredentials(text, profile, "fuzz");

  std::string id;
  korvane::secret::Bytes secret;
  std::vector<std::string> list;
  (void)korvane::cloudapi::decodeJSONString(input, [&](const korvane::jsonio::Value& doc) {
    (void)korvane::jsonio::ReadString(doc, "AccessKeyId", id);
    (void)korvane::jsonio::ReadSecret(doc, "SecretAccessKey", secret);
    return korvane::jsonio::ReadStrings(doc, "SigningAlgorithms", list);
  });
  return 0;
}
