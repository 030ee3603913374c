// Feeds arbitrary bytes to the trusted-signers reader: nothing may crash, and
// every set it accepts must hold only keys a host could verify with, under
// unique key ids, each of which reads back the same from its own field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "internal/signing/signers.h"
#include "internal/signing/signing.h"

namespace signing = korvane::signing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto set = signing::ParseSigners(in, "fuzz");
  if (!set.ok()) return 0;
  if (set->Source() != "fuzz") std::abort();
  std::set<std::string> key_ids;
  for (const signing::PublicKey& key : set->Keys()) {
    if (!key.algorithm.Valid() || key.key_id.empty() || key.encoded.empty()) std::abort();
    if (!key_ids.insert(key.key_id).second) std::abort();
    const bool ed25519 = std::holds_alternative<signing::Ed25519PublicKey>(key.key);
    if (ed25519 != (key.algorithm == signing::kEd25519)) std::abort();
    auto again = signing::ParsePublicKey(key.algorithm.Text(), key.encoded);
    if (!again.ok() || *again != key.key) std::abort();
    auto encoded = signing::EncodePublicKey(key.key);
    if (!encoded.ok() || encoded->algorithm != key.algorithm) std::abort();
  }
  // Whatever the input, a check against the set must come back.
  (void)set->Verify(in, in.substr(0, 64));
  (void)set->Verify(in, in);
  return 0;
}
