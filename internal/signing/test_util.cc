/*
 * Generates key pairs with OpenSSL and converts their public halves and ECDSA signatures between
 * encodings. Each generator passes its key through fromPKey, which stores the DER form and the
 * value the package parses from it. Signing uses the private key but picks its digest by the
 * parsed one, so the two must stay a pair. A failure caught by must ends the process, which lets
 * the helpers return plain values.
 */
#include "internal/signing/test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <stdexcept>

namespace korvane::signing::testing {
namespace {

// ADD_FAILURE only records the failure and returns, so the abort is what keeps callers from going
// on with a null pointer or a bad length.
void must(bool ok, const char* what) {
  if (!ok) {
    ADD_FAILURE() << crypto::OpenSSLError(what).Text();
    std::abort();
  }
}

std::string derOf(EVP_PKEY* pkey) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which is then ours to free once
  // copied.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(pkey, &der);
  must(n > 0, "i2d_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TestKey fromPKey(EVP_PKEY* raw) {
  must(raw != nullptr, "generating a key");
  TestKey k{crypto::PKey(raw), Key(), derOf(raw)};
  auto key = ParsePKIXPublicKey(k.der);
  must(key.ok(), "parsing a generated key");
  k.key = std::move(key).value();
  return k;
}

}  // namespace

TestKey NewEd25519() { return fromPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
TestKey NewEC(const char* curve) { return fromPKey(EVP_EC_gen(curve)); }
TestKey NewRSA() { return fromPKey(EVP_RSA_gen(2048)); }

std::string TestKey::Sign(std::string_view message) const {
  crypto::MDCtx ctx(EVP_MD_CTX_new());
  const bool ed = std::holds_alternative<Ed25519PublicKey>(key);
  must(
      EVP_DigestSignInit(ctx.get(), nullptr, ed ? nullptr : EVP_sha256(), nullptr, pkey.get()) == 1,
      "EVP_DigestSignInit");
  // The first call, without a buffer, reports the largest possible size; the second sets the real
  // one. DER-encoded ECDSA varies, so a P-256 signature may get 72 bytes and use 70, hence the
  // final resize.
  size_t size = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  must(EVP_DigestSign(ctx.get(), nullptr, &size, msg, message.size()) == 1, "EVP_DigestSign");
  std::string sig(size, '\0');
  must(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, msg,
                      message.size()) == 1,
       "EVP_DigestSign");
  sig.resize(size);
  return sig;
}

std::string Base64(std::string_view bytes) { return crypto::Base64Encode(bytes); }

std::string SSHString(std::string_view s) {
  std::string out;
  const auto n = static_cast<uint32_t>(s.size());
  // The length goes out as four bytes, highest first: 11 becomes 00 00 00 0b.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(s);
  return out;
}

std::string RawPublic(const TestKey& key) {
  if (const auto* ed = std::get_if<Ed25519PublicKey>(&key.key)) {
    return std::string(ed->bytes.begin(), ed->bytes.end());
  }
  // An RSA key makes std::get throw here.
  return std::get<ECDSAPublicKey>(key.key).Point();
}

std::string SSHPublicKeyBlob(const TestKey& key) {
  if (std::holds_alternative<Ed25519PublicKey>(key.key)) {
    return SSHString("ssh-ed25519") + SSHString(RawPublic(key));
  }
  const std::string& curve = std::get<ECDSAPublicKey>(key.key).Curve();
  const std::string name = curve == "P-256"   ? "nistp256"
                           : curve == "P-384" ? "nistp384"
                                              : "nistp521";
  return SSHString("ecdsa-sha2-" + name) + SSHString(name) + SSHString(RawPublic(key));
}

std::string DERToP1363(std::string_view der) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  must(sig != nullptr, "d2i_ECDSA_SIG");
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Padding on the left keeps s at offset 32 even when r is short: a 31-byte r gets one leading
  // zero.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

std::string P1363ToDER(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free below releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(p, static_cast<int>(half), nullptr),
                 BN_bin2bn(p + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  must(n > 0, "i2d_ECDSA_SIG");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace korvane::signing::testing
