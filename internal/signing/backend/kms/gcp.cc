#include <fmt/format.h>

#include "internal/signing/backend/kms/internal.h"

namespace korvane::signing::backend::kms {

errors::Result<std::unique_ptr<provider>> newGCP(std::string_view /*resource*/) {
  return errors::Error("kms: Google Cloud KMS is not in this build yet");
}

}  // namespace korvane::signing::backend::kms
