// Private keys read from PEM and PKCS#8, RSA signing, and the DER form of
// an ECDSA signature built from its two numbers.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal/crypto/crypto.h"

namespace korvane::crypto {
namespace {

struct pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The DER length octets of n.
void appendLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  std::string digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(0x80 | digits.size()));
  out += digits;
}

void appendInteger(std::string& out, std::string_view magnitude) {
  while (magnitude.size() > 1 && magnitude.front() == '\0') magnitude.remove_prefix(1);
  if (magnitude.empty()) magnitude = std::string_view("\0", 1);
  const bool pad = (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0;
  out.push_back(0x02);
  appendLength(out, magnitude.size() + (pad ? 1 : 0));
  if (pad) out.push_back('\0');
  out += magnitude;
}

}  // namespace

errors::Result<PEMBlock> DecodePEM(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return OpenSSLError("reading PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ClearOpenSSLErrors();
    return errors::Error("no PEM block");
  }
  PEMBlock block;
  block.label = name;
  block.der.append(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

errors::Result<PKey> ParsePKCS8PrivateKey(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, pkcs8Deleter> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
  if (info == nullptr) return OpenSSLError("PKCS#8");
  if (in != end) return errors::Error("PKCS#8: trailing data after the key");
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) return OpenSSLError("PKCS#8");
  return key;
}

bool IsRSA(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

std::string PrivateKeyTypeName(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "crypto::RSAPrivateKey";
    case EVP_PKEY_EC:
      return "crypto::ECDSAPrivateKey";
    case EVP_PKEY_ED25519:
      return "crypto::Ed25519PrivateKey";
    case EVP_PKEY_ED448:
      return "crypto::Ed448PrivateKey";
    case EVP_PKEY_DSA:
      return "crypto::DSAPrivateKey";
    case EVP_PKEY_X25519:
      return "crypto::X25519PrivateKey";
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      return fmt::format("crypto::PrivateKey({})", name != nullptr ? name : "unknown");
    }
  }
}

errors::Result<std::string> SignRSAPKCS1SHA256(const EVP_PKEY* key, std::string_view message) {
  if (!IsRSA(key)) return errors::Error("not an RSA key");
  MDCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (ctx == nullptr ||
      EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) !=
          1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return OpenSSLError("RSA signing");
  }
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &size, in, message.size()) != 1) {
    return OpenSSLError("RSA signing");
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, in,
                     message.size()) != 1) {
    return OpenSSLError("RSA signing");
  }
  sig.resize(size);
  return sig;
}

std::string ECDSASignatureDER(std::string_view r, std::string_view s) {
  std::string body;
  appendInteger(body, r);
  appendInteger(body, s);
  std::string out(1, '\x30');
  appendLength(out, body.size());
  return out + body;
}

}  // namespace korvane::crypto
