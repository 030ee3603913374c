/*
 * Hashes the machine id together with a random salt kept in the state directory, so the result
 * holds for as long as both stay the same. MachineIDHash reads the id before it asks
 * loadOrCreateSalt for the salt, so a missing id leaves no new salt behind.
 */
#include "internal/agent/fsutil.h"
#include "internal/agent/internal.h"
#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::agent {
namespace {

// /etc/machine-id holds 33 bytes and the salt 44; anything far larger is
// not what these files should be.
constexpr size_t kMaxIdentityFile = 64 << 10;

}  // namespace

errors::Result<std::string> loadOrCreateSalt(const openDir& state_dir) {
  auto stored = readFileIn(state_dir, kSaltFile, kMaxIdentityFile);
  if (stored.ok() && !stored->empty()) return *stored;
  // Only an absent or empty file leads to a new salt; replacing one that merely failed to read
  // would change the hash.
  if (!stored.ok() && !errors::Is(stored.error(), sys::ErrNotExist)) {
    return errors::Format("agent: reading the machine-id salt: {}", stored.error());
  }
  auto raw = randomBytes(32);
  if (!raw.ok()) return errors::Format("agent: generating a machine-id salt: {}", raw.error());
  // 32 bytes become 44 characters, and that text, not the raw bytes, is what gets hashed.
  std::string salt = crypto::Base64Encode(*raw);
  RETURN_IF_ERROR(writeFileAtomicIn(state_dir, kSaltFile, salt, 0600));
  return salt;
}

errors::Result<std::string> MachineIDHash(std::string_view state_dir) {
  const std::string& id_path = hostpaths::Get().MachineID;
  auto id = sys::ReadFile(id_path, kMaxIdentityFile);
  if (!id.ok()) return errors::Format("agent: reading {}: {}", id_path, id.error());
  ASSIGN_OR_RETURN(openDir dir, openStateDir(state_dir));
  ASSIGN_OR_RETURN(std::string salt, loadOrCreateSalt(dir));
  return canonical::SaltedDigest(salt, text::TrimSpace(*id));
}

}  // namespace korvane::agent
