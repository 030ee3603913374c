// Private keys read from PEM and written and read as PKCS#8, their public
// halves, RSA signing, and the DER form of an ECDSA signature given as r‖s.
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

// Lets every early return in the PKCS#8 functions release the structure.
struct pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
using pkcs8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, pkcs8Deleter>;

// The DER length octets of n.
void appendLength(std::string& out, size_t n) {
  // Short form: lengths up to 127 are a single byte with the top bit clear.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  std::string digits;
  // Takes the lowest byte first and inserts it at the front, which gives big-endian order without
  // leading zeros. For 300 the digits are 01 2C, and the byte written before them is 82, the
  // long-form flag plus the count of two.
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(0x80 | digits.size()));
  out += digits;
}

// magnitude is not zero.
void appendInteger(std::string& out, std::string_view magnitude) {
  // DER wants the shortest form, so leading zeros go first. An all-zero magnitude would leave
  // nothing for front() to read, which is why callers must rule out zero.
  magnitude.remove_prefix(magnitude.find_first_not_of('\0'));
  // A set top bit would make the INTEGER negative. The magnitude 00 80 is cut to 80 and then
  // written as 02 02 00 80, with the padding byte counted in the length.
  const bool pad = (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0;
  out.push_back(0x02);
  appendLength(out, magnitude.size() + (pad ? 1 : 0));
  if (pad) out.push_back('\0');
  out += magnitude;
}

}  // namespace

errors::Result<PEMBlock> DecodePEM(std::string_view text) {
  // The memory BIO reads text in place and does not copy it.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return OpenSSLError("reading PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success OpenSSL allocates name, header and data, and this function has to free all three.
  // On failure the queued reasons are dropped in favour of one plain message.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ClearOpenSSLErrors();
    return errors::Error("no PEM block");
  }
  PEMBlock block;
  block.label = name;
  block.der.append(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The bytes may be a private key, so this copy is wiped before it is released; the block keeps
  // its own in wiped memory.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

errors::Result<PKey> ParsePKCS8PrivateKey(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  // d2i moves in past what it consumed, so comparing it with end afterwards shows whether anything
  // follows the key.
  pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
  if (info == nullptr) return OpenSSLError("PKCS#8");
  if (in != end) return errors::Error("PKCS#8: trailing data after the key");
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) return OpenSSLError("PKCS#8");
  return key;
}

errors::Result<secret::Bytes> MarshalPKCS8PrivateKey(const EVP_PKEY* key) {
  pkcs8Info info(EVP_PKEY2PKCS8(key));
  if (info == nullptr) return OpenSSLError("PKCS#8");
  // With a null output the encoder only reports the size. The second call writes into the buffer
  // and advances the pointer it is given, hence the separate variable out.
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0) return OpenSSLError("PKCS#8");
  secret::Bytes der;
  der.resize(static_cast<size_t>(size));
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != size) return OpenSSLError("PKCS#8");
  return der;
}

errors::Result<std::string> MarshalPKIXPublicKey(const EVP_PKEY* key) {
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return OpenSSLError("encoding the public key");
  // The same two calls as for the private key, but into an ordinary string, since the public half
  // is not secret.
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key, &out) != size) return OpenSSLError("encoding the public key");
  return der;
}

bool CanSign(const EVP_PKEY* key) {
  // RSA and RSA-PSS keys have different ids, so both must be listed. A kind not named here counts
  // as unable to sign.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_DSA:
      return true;
    default:
      return false;
  }
}

std::string PrivateKeyKindName(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return fmt::format("{} private key", name != nullptr ? name : "unknown");
}

// False for an RSA-PSS key, which has its own id; SignRSAPKCS1SHA256 therefore refuses such a key,
// although PrivateKeyTypeName gives both kinds the same name.
bool IsRSA(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }
bool IsEd25519(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }
bool IsEC(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

errors::Result<PKey> GenerateEd25519Key() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return OpenSSLError("OpenSSL");
  return key;
}

errors::Result<PKey> GenerateECP256Key() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSSLError("OpenSSL");
  return key;
}

errors::Result<std::string> SignEd25519(const EVP_PKEY* key, std::string_view message) {
  MDCtx md(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t size = sig.size();
  // No digest is named because Ed25519 does its own hashing and needs the whole message at once,
  // so this is the one-shot EVP_DigestSign with no updates before it. A null key argument aside,
  // size goes in as the room in sig and comes back as the length written.
  if (md == nullptr ||
      EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(key)) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return OpenSSLError("signing");
  }
  sig.resize(size);
  return sig;
}

errors::Result<std::string> SignECDSADigest(const EVP_PKEY* key, const SHA256Digest& digest) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  // The first EVP_PKEY_sign call, without a buffer, reports the largest size the signature can
  // have. A DER signature is often shorter, as r and s vary in length: for P-256 the limit is 72
  // bytes and many come out at 70 or 71, so sig is cut to the real size after signing.
  size_t size = 0;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
    return OpenSSLError("signing");
  }
  std::string sig(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, digest.data(),
                    digest.size()) != 1) {
    return OpenSSLError("signing");
  }
  sig.resize(size);
  return sig;
}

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
  // The first call asks only for the size, which for RSA is that of the modulus; the second hashes
  // the message and signs.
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

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to its source file.
const errors::Error ErrRSLength("crypto: r‖s is not two components long");
const errors::Error ErrRSZero("crypto: r or s is zero");

errors::Result<std::string> ECDSASignatureFromRS(std::string_view rs, size_t component_size) {
  // A zero component size is refused on its own, since an empty rs would otherwise satisfy the
  // length test. With 32-byte components rs must be 64 bytes.
  if (component_size == 0 || rs.size() != 2 * component_size) return ErrRSLength;
  const std::string_view r = rs.substr(0, component_size);
  const std::string_view s = rs.substr(component_size);
  const auto zero = [](std::string_view v) { return v.find_first_not_of('\0') == v.npos; };
  // Must come before appendInteger, which relies on a non-zero magnitude.
  if (zero(r) || zero(s)) return ErrRSZero;
  std::string body;
  appendInteger(body, r);
  appendInteger(body, s);
  // The body is built first because its length is written ahead of it. With one-byte components,
  // rs 01 80 gives the body 02 01 01 02 02 00 80 and the result 30 07 followed by those seven
  // bytes.
  std::string out(1, '\x30');
  appendLength(out, body.size());
  return out + body;
}

}  // namespace korvane::crypto
