// Feeds arbitrary bytes to the key-reference grammar and to the key stores'
// resource readers (AWS ARN, Google resource name, Azure key URL); none
// sends anything. An Azure reference it accepts names a DNS host, and the
// key URL built from it leads to that host and no other: that host decides
// where a token and a payload go.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/http.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/kms/azure.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/kms.h"

namespace backend = korvane::signing::backend;
namespace kms = korvane::signing::backend::kms;

namespace {

const std::string kSchemes[] = {"awskms", "azurekms", "gcpkms", "pkcs11"};

bool dnsName(std::string_view host) {
  if (host.empty()) return false;
  size_t label = 0;
  for (char c : host) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label != 0;
}

void checkAzure(std::string_view resource) {
  auto key = kms::parseAzureKey(resource);
  if (!key.ok()) return;
  if (!dnsName(key->host)) std::abort();
  // key_url is what the operator wrote, for display; requests go to the
  // host with the escaped path, and that URL must lead nowhere else.
  if (!key->key_url.starts_with("https://" + key->host + "/keys/")) std::abort();
  auto parts = korvane::http::SplitURL("https://" + key->host + key->path);
  if (!parts.ok() || parts->scheme != "https" || parts->host != key->host) std::abort();
  if (!key->path.starts_with("/keys/")) std::abort();
  for (char c : key->path) {
    if (c == '#' || c == '?' || static_cast<unsigned char>(c) <= 0x20) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // What follows the scheme, or the whole text when it names none.
  std::string rest(in);
  if (auto ref = backend::ParseReference(in, kSchemes); ref.ok()) {
    bool known = ref->scheme == "file";
    for (const std::string& s : kSchemes) known = known || ref->scheme == s;
    if (!known) std::abort();
    rest = ref->rest;
  }

  const backend::SplitID split = backend::SplitKeyID(rest);
  if (split.key_id.empty() != (rest.find('#') == std::string::npos || rest.back() == '#'))
    std::abort();
  if (!split.key_id.empty() && std::string(split.rest) + "#" + std::string(split.key_id) != rest)
    std::abort();
  (void)backend::ValidateKeyID(split.key_id);

  for (std::string_view scheme : {kms::kAWSScheme, kms::kGCPScheme, kms::kAzureScheme}) {
    auto made = kms::newProvider(scheme, split.rest);
    if (made.ok() && ((*made)->name().empty() || (*made)->reference().empty())) std::abort();
  }
  checkAzure(split.rest);
  return 0;
}
