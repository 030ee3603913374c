/*
 * Makes a fresh key, seals it under the passphrase at a low scrypt cost and stores it with
 * writeAtomic, so an existing path is refused here too and the first failing step ends the call.
 */
#include "internal/signing/backend/file/testing.h"

#include "internal/signing/backend/file/internal.h"

namespace korvane::signing::backend::file::testing {

errors::Status WriteQuickKeyFile(std::string_view path, std::string_view key_id,
                                 std::string_view algorithm, std::string_view passphrase) {
  ASSIGN_OR_RETURN(crypto::PKey key, generateKey(algorithm));
  ASSIGN_OR_RETURN(envelope env,
                   seal(key_id, algorithm, key.get(), passphrase, scryptParams{1024, 8, 1}));
  return writeAtomic(path, env);
}

}  // namespace korvane::signing::backend::file::testing
