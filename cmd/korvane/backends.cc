// Every signing backend this build carries, registered in one place.
#include "cmd/korvane/commands.h"
#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/file/file.h"

namespace korvane::cmd {

void registerBackends() {
  signing::backend::RegisterAll({
      signing::backend::file::NewBackend(),
  });
}

}  // namespace korvane::cmd
