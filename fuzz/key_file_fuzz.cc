// Feeds arbitrary bytes to the key file's envelope reader. An envelope it
// reads writes back to text that reads to the same envelope, and opening it
// with a wrong passphrase fails (only cheap scrypt parameters are tried: the
// cost bounds are what keep a planted file from taking minutes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/signing/backend/file/internal.h"

namespace file = korvane::signing::backend::file;

namespace {

bool same(const file::envelope& a, const file::envelope& b) {
  return a.version == b.version && a.key_id == b.key_id && a.algorithm == b.algorithm &&
         a.public_key == b.public_key && a.kdf == b.kdf && a.n == b.n && a.r == b.r && a.p == b.p &&
         a.salt == b.salt && a.nonce == b.nonce && a.ciphertext == b.ciphertext;
}

bool cheap(const file::envelope& env) {
  return env.n > 0 && env.n <= 1024 && env.r > 0 && env.r <= 8 && env.p > 0 && env.p <= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = file::decodeEnvelope(in);
  if (!env.ok()) return 0;
  auto text = file::encodeEnvelope(*env);
  if (!text.ok()) std::abort();
  auto again = file::decodeEnvelope(*text);
  if (!again.ok() || !same(*env, *again)) std::abort();
  if (cheap(*env) && file::unseal("fuzz.key", *env, "not the passphrase").ok()) std::abort();
  return 0;
}
