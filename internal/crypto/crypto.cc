/*
 * Puts hashing, HMAC, random bytes, scrypt, secretbox, Ed25519, ECDSA checks, EC public keys and
 * base64 behind string views, owning handles and error values. Where an OpenSSL failure goes back
 * to the caller as an Error, its queued reasons move into the text through OpenSSLError; where a
 * verification yields only a bool or a curve is left out, they are dropped instead. Code that
 * calls libsodium relies on ensureSodium having run. Two pieces of state outlive a call: each
 * thread's cache of ECDSA verify contexts, and one table of curve parameters built on first use
 * and read-only afterwards.
 */
#include "internal/crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "internal/sys/sys.h"
#include "internal/wire/wire.h"

namespace korvane::crypto {

void PKeyDeleter::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void PKeyCtxDeleter::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void MDCtxDeleter::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
// Frees a whole chain, so a filter BIO pushed on top of another takes the lower one with it.
void BIODeleter::operator()(BIO* p) const noexcept { BIO_free_all(p); }

errors::Error OpenSSLError(std::string_view what) {
  std::string reasons;
  // ERR_get_error removes the oldest entry as it returns it, so the loop both orders the reasons
  // and leaves the queue empty.
  while (unsigned long code = ERR_get_error()) {
    if (!reasons.empty()) reasons += "; ";
    // Codes without a registered reason text give null; those fall back to OpenSSL's generic
    // rendering, cut to fit buf.
    if (const char* reason = ERR_reason_error_string(code)) {
      reasons += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reasons += buf;
    }
  }
  if (reasons.empty()) reasons = "unknown OpenSSL error";
  return errors::Error(fmt::format("{}: {}", what, reasons));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp takes a single length for both inputs. A
  // difference in length is therefore answered at once; only the contents are compared in constant
  // time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SHA256Digest SHA256(std::string_view data) {
  SHA256Digest out;
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

SHA1Digest SHA1(std::string_view data) {
  SHA1Digest out;
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

SHA256Digest SHA256(std::initializer_list<std::string_view> parts) {
  // With the built-in provider SHA-256 fails only for want of memory, which
  // is reported the way every other allocation failure is.
  MDCtx ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  // An empty part adds nothing, and the boundaries between parts leave no trace: {"ab", "c"} and
  // {"a", "bc"} give the same digest. Callers that need them told apart must put a separator or
  // length in.
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw std::bad_alloc();
  }
  SHA256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

SHA256Digest HMACSHA256(std::string_view key, std::string_view message) {
  SHA256Digest out;
  unsigned int len = 0;
  // A key of any length is valid, so this fails only for want of memory.
  if (::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
             &len) == nullptr ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

errors::Status RandomBytes(std::span<uint8_t> out) { return sys::FillRandom(out); }

errors::Status RandomBytes(std::span<char> out) {
  return RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

namespace {

// libsodium picks its implementations once; every entry point here goes
// through this first.
void ensureSodium() {
  // A function-local static is initialised once even when threads race here; the others wait until
  // it is done. sodium_init returns 1 when the library is already set up, so only a negative
  // result counts as failure.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      // Only fails when the system's random source is unusable.
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

errors::Result<Ed25519SigningKey> Ed25519SigningKey::FromPKey(const EVP_PKEY* key) {
  ensureSodium();
  // The null test must stay first, since the id is read from the key.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return errors::Error("crypto: not an Ed25519 private key");
  }
  secret::Bytes seed;
  seed.resize(crypto_sign_SEEDBYTES);
  // Goes in as the room in seed and comes back as the number of bytes written, which is why it is
  // checked again after the call.
  size_t size = seed.size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.data()), &size) !=
          1 ||
      size != crypto_sign_SEEDBYTES) {
    return OpenSSLError("crypto: reading the Ed25519 private key");
  }
  Ed25519SigningKey out;
  // Sized before the call because libsodium writes through the raw pointer: 64 bytes, the 32-byte
  // seed and then the 32-byte public key. The copy in pk is only there because the call requires
  // it.
  out.expanded_.resize(crypto_sign_SECRETKEYBYTES);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, reinterpret_cast<unsigned char*>(out.expanded_.data()),
                           bytes(seed.view()));
  return out;
}

std::string Ed25519SigningKey::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  // No ensureSodium is needed: the constructor is private, so a key comes from FromPKey, which has
  // already run it. The null argument is the optional length output; a detached signature has a
  // fixed size.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytes(message),
                       message.size(), bytes(expanded_.view()));
  return sig;
}

errors::Status Scrypt(std::string_view passphrase, std::string_view salt, uint64_t n, uint32_t r,
                      uint32_t p, secret::Bytes& out) {
  ensureSodium();
  // Cleared so that a value left by some earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  // The size of out is the length of the key to derive, so the caller resizes it before calling.
  if (crypto_pwhash_scryptsalsa208sha256_ll(
          bytes(passphrase), passphrase.size(), bytes(salt), salt.size(), n, r, p,
          reinterpret_cast<uint8_t*>(out.data()), out.size()) != 0) {
    const int err = errno;
    return err != 0 ? sys::ErrnoError(err) : errors::Error("refused");
  }
  return errors::Ok();
}

// The header states these sizes as plain numbers so that it need not include sodium.h; a mismatch
// with the library stops the build here.
static_assert(kSecretboxNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kSecretboxKeySize == crypto_secretbox_KEYBYTES);
static_assert(kSecretboxTagSize == crypto_secretbox_MACBYTES);

std::string SecretboxSeal(std::string_view key, std::string_view nonce,
                          std::string_view plaintext) {
  ensureSodium();
  // The tag takes the first 16 bytes and the ciphertext is as long as the plaintext, so a 5-byte
  // message makes a 21-byte box. The nonce is not stored in it; the caller must keep it for
  // SecretboxOpen and must not use it twice with one key.
  std::string box(kSecretboxTagSize + plaintext.size(), '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()), bytes(plaintext),
                        plaintext.size(), bytes(nonce), bytes(key));
  return box;
}

bool SecretboxOpen(std::string_view key, std::string_view nonce, std::string_view box,
                   secret::Bytes& plaintext) {
  plaintext.clear();
  // Checked before anything else because libsodium gets key and nonce as bare pointers, and
  // because box.size() - kSecretboxTagSize would wrap around for a box shorter than the tag.
  if (box.size() < kSecretboxTagSize || nonce.size() != kSecretboxNonceSize ||
      key.size() != kSecretboxKeySize) {
    return false;
  }
  ensureSodium();
  // At least one byte, so the buffer exists even for an empty message.
  plaintext.resize(std::max<size_t>(box.size() - kSecretboxTagSize, 1));
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), bytes(box),
                                 box.size(), bytes(nonce), bytes(key)) != 0) {
    plaintext.clear();
    return false;
  }
  // Brings the one-byte minimum back to the true length: a 16-byte box holds an empty message, so
  // the buffer goes from 1 to 0.
  plaintext.resize(box.size() - kSecretboxTagSize);
  return true;
}

bool VerifyEd25519(const std::array<uint8_t, kEd25519PublicKeySize>& public_key,
                   std::string_view message, std::string_view signature) {
  static_assert(kEd25519PublicKeySize == crypto_sign_PUBLICKEYBYTES);
  static_assert(kEd25519SignatureSize == crypto_sign_BYTES);
  // The call below takes no signature length and reads 64 bytes, so a shorter input has to be
  // turned away here.
  if (signature.size() != kEd25519SignatureSize) return false;
  ensureSodium();
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                     public_key.data()) == 0;
}

bool IsStrictDERSignature(std::string_view signature) {
  wire::Reader in(signature);
  wire::Reader seq;
  std::string_view r, s;
  // The first Empty refuses bytes after the SEQUENCE, the second refuses bytes after the two
  // integers inside it. The values of r and s are not used; reading them is the check.
  return in.ReadDerElement(wire::kDerSequence, &seq) && in.Empty() &&
         seq.ReadDerUnsignedInteger(&r) && seq.ReadDerUnsignedInteger(&s) && seq.Empty();
}

namespace {

// Verify contexts of the keys this thread checked last, ready to use again:
// making one costs about 4 % of a P-256 check. A context holds a reference
// to its key, so no other key can take a cached key's address. At most
// kCachedVerifiers keys are kept; the cache starts over when it is full.
constexpr size_t kCachedVerifiers = 64;

// Returns a pointer that the calling thread's cache owns. It must not be freed or handed to
// another thread, and a later miss on this thread may destroy it, so use it at once. Null means
// OpenSSL failed, with its reasons still queued for the caller to clear.
EVP_PKEY_CTX* verifierFor(const EVP_PKEY* key) {
  thread_local std::vector<std::pair<const EVP_PKEY*, PKeyCtx>> cache;
  for (auto& [cached, ctx] : cache) {
    if (cached == key) return ctx.get();
  }
  // OpenSSL takes a non-const key only to count references.
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) return nullptr;
  // Emptied before the new context goes in, so the one returned survives: the 65th key leaves a
  // cache of one entry.
  if (cache.size() == kCachedVerifiers) cache.clear();
  cache.emplace_back(key, std::move(ctx));
  return cache.back().second.get();
}

}  // namespace

bool VerifyECDSADigest(const EVP_PKEY* key, const SHA256Digest& digest,
                       std::string_view signature) {
  if (key == nullptr || !IsStrictDERSignature(signature)) return false;
  EVP_PKEY_CTX* ctx = verifierFor(key);
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative number for other errors;
  // comparing with 1 turns the last two into a refusal.
  const bool ok = ctx != nullptr && EVP_PKEY_verify(ctx, bytes(signature), signature.size(),
                                                    digest.data(), digest.size()) == 1;
  if (!ok) ClearOpenSSLErrors();
  return ok;
}

namespace {

// One supported curve: the name callers use, OpenSSL's name for it, and the key holding its
// parameters.
struct groupTemplate {
  std::string_view name;
  const char* openssl_name;
  PKey params;
};

// A parameters-only key per curve: copying its group into a new key and
// setting the point is several times cheaper than building the group anew.
const std::vector<groupTemplate>& groupTemplates() {
  static const std::vector<groupTemplate> templates = [] {
    std::vector<groupTemplate> out;
    for (auto [name, openssl_name] : {std::pair{"P-256", "prime256v1"},
                                      {"P-384", "secp384r1"},
                                      {"P-521", "secp521r1"},
                                      {"P-224", "secp224r1"}}) {
      PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      // Starts as null so that paramgen allocates the key; the PKey pushed below takes ownership
      // of it.
      EVP_PKEY* params = nullptr;
      if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
          EVP_PKEY_CTX_set_group_name(ctx.get(), openssl_name) != 1 ||
          EVP_PKEY_paramgen(ctx.get(), &params) != 1) {
        ClearOpenSSLErrors();
        continue;  // a curve this OpenSSL lacks simply stays unknown
      }
      out.push_back({name, openssl_name, PKey(params)});
    }
    return out;
  }();
  return templates;
}

}  // namespace

errors::Result<PKey> ECPublicKeyFromPoint(std::string_view group, std::string_view point) {
  const EVP_PKEY* params = nullptr;
  for (const groupTemplate& t : groupTemplates()) {
    // The pointer is borrowed from the static table, which is not changed after it is built, so it
    // stays valid for the copy below.
    if (t.name == group) params = t.params.get();
  }
  if (params == nullptr) return errors::Error(fmt::format("unsupported curve {}", group));
  // 0x04 is the SEC 1 prefix of an uncompressed point. Compressed points, which begin with 0x02 or
  // 0x03, are refused here before OpenSSL sees them.
  if (point.empty() || point[0] != 0x04) {
    return errors::Error("EC point is not in uncompressed form");
  }
  PKey key(EVP_PKEY_new());
  // The order matters: the new key has no type or group until the parameters are copied, and the
  // encoded point can only be decoded against a group.
  if (key == nullptr || EVP_PKEY_copy_parameters(key.get(), params) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), bytes(point), point.size()) != 1) {
    return OpenSSLError(fmt::format("invalid {} point", group));
  }
  return key;
}

namespace {

std::string base64Encode(std::string_view data, int variant) {
  ensureSodium();
  // The length counts the terminating NUL: one input byte with padding gives 5, and the string is
  // cut to 4 afterwards. Empty input gives 1 and ends as an empty string.
  const size_t size = sodium_base64_encoded_len(data.size(), variant);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(), variant);
  out.resize(size - 1);  // the encoder's terminating NUL
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return base64Encode(data, sodium_base64_VARIANT_ORIGINAL);
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  ensureSodium();
  // libsodium looks bytes up in the ignore list with strchr, which would
  // skip a NUL byte as if it were listed.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return errors::Error(fmt::format("invalid base64 at input byte {}", nul));
  }
  // Every four symbols make three bytes, and the up to three symbols left over by the division
  // make at most two, so the extra 3 is always enough.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  const int rc =
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &size, &end, sodium_base64_VARIANT_ORIGINAL);
  // Because end is passed, libsodium does not treat leftover input as an error: "Zg==Zg==" decodes
  // one byte, returns 0 and stops at 4. Only the comparison with the text's size catches that.
  const size_t stopped = static_cast<size_t>(end - text.data());
  if (rc != 0 || stopped != text.size()) {
    return errors::Error(fmt::format("invalid base64 at input byte {}", stopped));
  }
  out.resize(size);
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  return base64Encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

errors::Result<std::string> Base64URLDecode(std::string_view text) {
  ensureSodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  // Nothing is skipped: a NUL, a line break or "=" stops the decoder.
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                   text.data(), text.size(), nullptr, &size, &end,
                                   sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Same check as in Base64Decode: "Zg" is read to its end and gives one byte, while "Zg==" stops
  // at 2 of 4 and is refused.
  const size_t stopped = static_cast<size_t>(end - text.data());
  if (rc != 0 || stopped != text.size()) {
    return errors::Error(fmt::format("invalid base64url at input byte {}", stopped));
  }
  out.resize(size);
  return out;
}

}  // namespace korvane::crypto
