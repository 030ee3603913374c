#include <fmt/format.h>

#include "internal/signing/backend/kms/internal.h"

namespace korvane::signing::backend::kms {

errors::Result<std::unique_ptr<provider>> newAzure(std::string_view /*resource*/) {
  return errors::Error("kms: Azure Key Vault is not in this build yet");
}

}  // namespace korvane::signing::backend::kms
