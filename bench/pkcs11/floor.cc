// The floor of `korvane key show` and `korvane sign` with a token key: the
// module calls they cannot avoid, made directly. Load the module, initialise,
// find the slot by token label, open a session, log in, find the private and
// public key, read the public point; in sign mode also sign a SHA-256 digest
// (P-256) or the message (Ed25519) and verify the signature with OpenSSL.
// `start` stops before loading the module: the program's own start-up.
//
//   pkcs11_floor start|show|sign MODULE TOKEN-LABEL OBJECT-LABEL PIN-FILE
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/pkcs11/token.h"

namespace p = korvane::signing::backend::pkcs11;
using tokenfloor::die;
using tokenfloor::entry;
using tokenfloor::must;
using tokenfloor::unwrapPoint;

namespace {

// Rebuilds the public key from the point read off the token, then checks the signature over the
// full message; hashing happens in here, so callers must not pass a digest. The point is 32 raw
// bytes for Ed25519 and, for P-256, the encoded point, 65 bytes when uncompressed. A point OpenSSL
// rejects, or a P-256 signature that is not 64 bytes, gives false.
bool verify(bool ed25519, const std::string& point, std::string_view message,
            const std::string& signature) {
  EVP_PKEY* key = nullptr;
  if (ed25519) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(point.data()),
                                      point.size());
  } else {
    // The OSSL_PARAM constructors take writable pointers and keep them without copying, so group
    // and pub are local copies that must outlive EVP_PKEY_fromdata. The size 0 for the group name
    // makes OpenSSL measure the string itself.
    char group[] = "prime256v1";
    std::string pub = point;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (from == nullptr || EVP_PKEY_fromdata_init(from) != 1 ||
        EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      key = nullptr;
    }
    EVP_PKEY_CTX_free(from);
  }
  if (key == nullptr) return false;
  const auto* m = reinterpret_cast<const unsigned char*>(message.data());
  bool ok = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ed25519) {
    // Ed25519 hashes internally, so the digest argument must be null.
    ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), m, message.size()) == 1;
  } else if (signature.size() == 64) {
    // The token returns r || s; OpenSSL verifies DER.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const auto* rs = reinterpret_cast<const unsigned char*>(signature.data());
    unsigned char* der = nullptr;
    int der_len = -1;
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them too.
    // Each half is a fixed 32 bytes, big-endian, with leading zeros kept.
    if (sig != nullptr &&
        ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr)) == 1) {
      // With der null, OpenSSL allocates the output, which is why it is released with
      // OPENSSL_free. If this step is not reached, der_len stays -1 and the check below fails.
      der_len = i2d_ECDSA_SIG(sig, &der);
    }
    ok = der_len > 0 && ctx != nullptr &&
         EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len), m, message.size()) == 1;
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pkcs11_floor start|show|sign MODULE TOKEN OBJECT PIN-FILE\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const bool sign = mode == "sign";
  if (mode == "start") return 0;
  if (!sign && mode != "show") return 2;

  tokenfloor::token t = tokenfloor::openToken(argv[2], argv[3], argv[5]);
  const p::ckHandle private_key = t.findOne(p::CKO_PRIVATE_KEY, argv[4]);
  const p::ckHandle public_key = t.findOne(p::CKO_PUBLIC_KEY, argv[4]);
  const std::string type = t.attribute(public_key, p::CKA_KEY_TYPE);
  p::ckULong key_type = 0;
  // The attribute holds a native CK_ULONG, so any other size would make the copy below read too
  // much or leave part of key_type unset.
  if (type.size() != sizeof key_type) die("reading CKA_KEY_TYPE");
  std::memcpy(&key_type, type.data(), sizeof key_type);
  // Any key type other than Edwards takes the P-256 path from here on.
  const bool ed25519 = key_type == p::CKK_EC_EDWARDS;
  (void)t.attribute(public_key, p::CKA_EC_PARAMS);
  const std::string point = unwrapPoint(t.attribute(public_key, p::CKA_EC_POINT));

  int status = 0;
  if (sign) {
    const std::string message(300, 'p');
    std::string data = message;
    // CKM_ECDSA signs a digest the caller has already made, while CKM_EDDSA takes the message
    // itself. The token therefore gets 32 bytes for P-256 and all 300 for Ed25519.
    if (!ed25519) {
      std::array<unsigned char, 32> digest{};
      unsigned int len = 0;
      if (EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha256(), nullptr) !=
          1) {
        die("SHA-256");
      }
      data.assign(reinterpret_cast<const char*>(digest.data()), len);
    }
    p::ckMechanism mechanism{ed25519 ? p::CKM_EDDSA : p::CKM_ECDSA, nullptr, 0};
    must("C_SignInit", entry<p::ckSignInit>(t.f, p::kSignInit)(t.session, &mechanism, private_key));
    // C_Sign reads sig_len as the buffer's capacity and writes back the real length. Both kinds of
    // signature take 64 bytes, so 128 leaves room, and the resize afterwards matters because
    // verify tests for exactly 64.
    std::string signature(128, '\0');
    p::ckULong sig_len = signature.size();
    must("C_Sign", entry<p::ckSign>(t.f, p::kSign)(
                       t.session, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       reinterpret_cast<uint8_t*>(signature.data()), &sig_len));
    signature.resize(sig_len);
    // A bad signature sets the status instead of returning, so the logout, session close and
    // finalize below still run.
    if (!verify(ed25519, point, message, signature)) {
      std::fprintf(stderr, "pkcs11_floor: the signature does not verify\n");
      status = 1;
    }
  }

  (void)entry<p::ckLogout>(t.f, p::kLogout)(t.session);
  (void)entry<p::ckCloseSession>(t.f, p::kCloseSession)(t.session);
  (void)entry<p::ckFinalize>(t.f, p::kFinalize)(nullptr);
  ::dlclose(t.lib);
  // The point is an ordinary string, so it outlives the unloaded module. An uncompressed P-256
  // point prints 65, an Ed25519 one 32.
  if (std::printf("%zu\n", point.size()) < 0) return 1;
  return status;
}
