// Every signing backend this build carries, registered in one place.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/korvane/commands.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/file/file.h"
#include "internal/signing/backend/kms/kms.h"
#include "internal/signing/backend/pkcs11/pkcs11.h"
#include "internal/signing/backend/sshagent/sshagent.h"

namespace korvane::cmd {

void registerBackends() {
  signing::backend::RegisterAll({
      signing::backend::file::NewBackend(),
      signing::backend::pkcs11::NewBackend(),
      signing::backend::kms::NewBackend(signing::backend::kms::kAWSScheme),
      signing::backend::kms::NewBackend(signing::backend::kms::kGCPScheme),
      signing::backend::kms::NewBackend(signing::backend::kms::kAzureScheme),
      signing::backend::sshagent::NewBackend(),
  });
  // That one token stands for a store's credentials is said by every
  // command that opens a key store, every time: Google and Azure share the
  // variable.
  signing::backend::kms::ReportNotices(
      [](std::string_view line) { fmt::print(stderr, "korvane: {}\n", line); });
}

void reportCredentialSources(bool verbose) {
  if (!verbose) return;
  signing::backend::kms::ReportCredentialSources(
      [](std::string_view line) { fmt::print(stderr, "korvane: {}\n", line); });
}

}  // namespace korvane::cmd
