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

#include "internal/signing/backend/pkcs11/ffi.h"

namespace p = korvane::signing::backend::pkcs11;

namespace {

// CK_TOKEN_INFO starts with its 32-byte blank-padded label; the whole
// structure is 208 bytes on LP64.
constexpr size_t kTokenInfoBytes = 256;
constexpr size_t kLabelBytes = 32;

[[noreturn]] void die(const char* what, p::ckRV rv = 0) {
  std::fprintf(stderr, "pkcs11_floor: %s failed (0x%lX)\n", what, rv);
  std::exit(1);
}

void must(const char* what, p::ckRV rv) {
  if (rv != p::CKR_OK) die(what, rv);
}

template <typename F>
F entry(p::functionList* list, size_t index) {
  return reinterpret_cast<F>(list->entries[index]);
}

struct token {
  p::functionList* f = nullptr;
  p::ckHandle session = 0;

  std::string attribute(p::ckHandle object, p::ckULong kind) const {
    auto get = entry<p::ckGetAttributeValue>(f, p::kGetAttributeValue);
    p::ckAttribute query{kind, nullptr, 0};
    must("C_GetAttributeValue", get(session, object, &query, 1));
    if (query.value_len == p::CK_UNAVAILABLE_INFORMATION || query.value_len > 4096) {
      die("C_GetAttributeValue length");
    }
    std::string value(query.value_len, '\0');
    p::ckAttribute read{kind, value.data(), value.size()};
    must("C_GetAttributeValue", get(session, object, &read, 1));
    value.resize(read.value_len);
    return value;
  }

  p::ckHandle findOne(p::ckULong cls, std::string label) const {
    p::ckAttribute tmpl[] = {{p::CKA_CLASS, &cls, sizeof cls},
                             {p::CKA_LABEL, label.data(), label.size()}};
    must("C_FindObjectsInit",
         entry<p::ckFindObjectsInit>(f, p::kFindObjectsInit)(session, tmpl, 2));
    std::array<p::ckHandle, 2> found{};
    p::ckULong count = 0;
    must("C_FindObjects",
         entry<p::ckFindObjects>(f, p::kFindObjects)(session, found.data(), found.size(), &count));
    must("C_FindObjectsFinal", entry<p::ckFindObjectsFinal>(f, p::kFindObjectsFinal)(session));
    if (count != 1) die("finding exactly one object");
    return found[0];
  }
};

// CKA_EC_POINT is the point wrapped in a DER OCTET STRING.
std::string unwrapPoint(const std::string& der) {
  if (der.size() >= 2 && der[0] == 0x04 && static_cast<uint8_t>(der[1]) == der.size() - 2) {
    return der.substr(2);
  }
  return der;
}

bool verify(bool ed25519, const std::string& point, std::string_view message,
            const std::string& signature) {
  EVP_PKEY* key = nullptr;
  if (ed25519) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(point.data()),
                                      point.size());
  } else {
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
    ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), m, message.size()) == 1;
  } else if (signature.size() == 64) {
    // The token returns r || s; OpenSSL verifies DER.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const auto* rs = reinterpret_cast<const unsigned char*>(signature.data());
    unsigned char* der = nullptr;
    int der_len = -1;
    if (sig != nullptr &&
        ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr)) == 1) {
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

  std::string pin;
  std::ifstream pin_file(argv[5]);
  if (!std::getline(pin_file, pin)) die("reading the PIN");

  void* lib = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) die("dlopen");
  auto get_list = reinterpret_cast<p::ckGetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  if (get_list == nullptr) die("dlsym C_GetFunctionList");
  token t;
  must("C_GetFunctionList", get_list(&t.f));

  p::ckInitializeArgs init{};
  init.flags = p::CKF_OS_LOCKING_OK;
  must("C_Initialize", entry<p::ckInitialize>(t.f, p::kInitialize)(&init));

  auto slot_list = entry<p::ckGetSlotList>(t.f, p::kGetSlotList);
  p::ckULong count = 0;
  must("C_GetSlotList", slot_list(p::CK_TRUE, nullptr, &count));
  std::vector<p::ckULong> slots(count);
  must("C_GetSlotList", slot_list(p::CK_TRUE, slots.data(), &count));
  slots.resize(count);
  std::string wanted = argv[3];
  wanted.resize(kLabelBytes, ' ');
  bool found = false;
  p::ckULong slot = 0;
  for (p::ckULong s : slots) {
    std::array<char, kTokenInfoBytes> info{};
    must("C_GetTokenInfo", entry<p::ckGetTokenInfo>(t.f, p::kGetTokenInfo)(s, info.data()));
    if (std::memcmp(info.data(), wanted.data(), kLabelBytes) == 0) {
      slot = s;
      found = true;
      break;
    }
  }
  if (!found) die("finding the token");

  must("C_OpenSession", entry<p::ckOpenSession>(t.f, p::kOpenSession)(
                            slot, p::CKF_SERIAL_SESSION, nullptr, nullptr, &t.session));
  must("C_Login",
       entry<p::ckLogin>(t.f, p::kLogin)(t.session, p::CKU_USER,
                                         reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));

  const p::ckHandle private_key = t.findOne(p::CKO_PRIVATE_KEY, argv[4]);
  const p::ckHandle public_key = t.findOne(p::CKO_PUBLIC_KEY, argv[4]);
  const std::string type = t.attribute(public_key, p::CKA_KEY_TYPE);
  p::ckULong key_type = 0;
  if (type.size() != sizeof key_type) die("reading CKA_KEY_TYPE");
  std::memcpy(&key_type, type.data(), sizeof key_type);
  const bool ed25519 = key_type == p::CKK_EC_EDWARDS;
  (void)t.attribute(public_key, p::CKA_EC_PARAMS);
  const std::string point = unwrapPoint(t.attribute(public_key, p::CKA_EC_POINT));

  int status = 0;
  if (sign) {
    const std::string message(300, 'p');
    std::string data = message;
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
    std::string signature(128, '\0');
    p::ckULong sig_len = signature.size();
    must("C_Sign", entry<p::ckSign>(t.f, p::kSign)(
                       t.session, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       reinterpret_cast<uint8_t*>(signature.data()), &sig_len));
    signature.resize(sig_len);
    if (!verify(ed25519, point, message, signature)) {
      std::fprintf(stderr, "pkcs11_floor: the signature does not verify\n");
      status = 1;
    }
  }

  (void)entry<p::ckLogout>(t.f, p::kLogout)(t.session);
  (void)entry<p::ckCloseSession>(t.f, p::kCloseSession)(t.session);
  (void)entry<p::ckFinalize>(t.f, p::kFinalize)(nullptr);
  ::dlclose(lib);
  if (std::printf("%zu\n", point.size()) < 0) return 1;
  return status;
}
