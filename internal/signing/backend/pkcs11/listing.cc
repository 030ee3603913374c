// What korvane tokens shows of one token: its key pairs, each private key
// paired with its public half by id and label, with the reference that
// selects it and, when the public half is readable, its trusted-signers line.
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/signing/backend/pkcs11/pkcs11.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

// Objects of one class read from a token; far above a real token's count.
constexpr ckULong kMaxKeysRead = 1024;

struct keyObject {
  ckHandle handle = 0;
  std::string label;
  std::string id;
};

errors::Result<std::vector<keyObject>> objectsOf(module& mod, ckHandle session, ckULong cls) {
  ckULong class_value = cls;
  ASSIGN_OR_RETURN(
      std::vector<ckHandle> found,
      mod.find(session, {{CKA_CLASS, &class_value, sizeof class_value}}, kMaxKeysRead));
  std::vector<keyObject> out;
  for (ckHandle h : found) {
    // Both are optional attributes; a module that refuses one has none.
    auto label = mod.attribute(session, h, CKA_LABEL);
    auto id = mod.attribute(session, h, CKA_ID);
    out.push_back({h, label.ok() ? std::move(*label) : "", id.ok() ? std::move(*id) : ""});
  }
  return out;
}

// What kind of key an object is, in the words the listing uses.
std::string kindOf(module& mod, ckHandle session, ckHandle object) {
  auto key_type = mod.attributeULong(session, object, CKA_KEY_TYPE);
  if (!key_type.ok()) return "unknown";
  if (*key_type == CKK_RSA) return "rsa";
  auto params = mod.attribute(session, object, CKA_EC_PARAMS);
  if (*key_type == CKK_EC) {
    return params.ok() && *params == kP256Params ? std::string(kECDSAP256) : "ec, another curve";
  }
  if (*key_type == CKK_EC_EDWARDS) {
    return params.ok() && (*params == kEd25519OIDParams || *params == kEd25519NameParams)
               ? std::string(kEd25519)
               : "edwards, another curve";
  }
  return fmt::format("key type 0x{:X}", *key_type);
}

struct pairing {
  std::optional<keyObject> private_key;
  std::optional<keyObject> public_key;
  const keyObject& any() const { return private_key ? *private_key : *public_key; }
};

// A public key belongs to the private key with its id and label, or with its
// id alone when the labels differ.
pairing* partnerOf(std::vector<pairing>& pairs, const keyObject& pub) {
  pairing* by_id = nullptr;
  for (pairing& p : pairs) {
    if (p.public_key || !p.private_key || p.private_key->id != pub.id) continue;
    if (p.private_key->label == pub.label) return &p;
    if (!pub.id.empty() && by_id == nullptr) by_id = &p;
  }
  return by_id;
}

}  // namespace

errors::Result<std::vector<TokenKey>> listKeyPairs(module& mod, ckHandle session,
                                                   const tokenFields& token,
                                                   const std::string& module_path) {
  ASSIGN_OR_RETURN(std::vector<keyObject> privates, objectsOf(mod, session, CKO_PRIVATE_KEY));
  ASSIGN_OR_RETURN(std::vector<keyObject> publics, objectsOf(mod, session, CKO_PUBLIC_KEY));
  std::vector<pairing> pairs;
  for (keyObject& k : privates) pairs.push_back({std::move(k), std::nullopt});
  for (keyObject& k : publics) {
    if (pairing* p = partnerOf(pairs, k)) {
      p->public_key = std::move(k);
    } else {
      pairs.push_back({std::nullopt, std::move(k)});
    }
  }

  std::vector<TokenKey> out;
  for (const pairing& p : pairs) {
    TokenKey key;
    key.label = p.any().label;
    key.id = p.any().id;
    key.private_visible = p.private_key.has_value();
    key.public_visible = p.public_key.has_value();
    key.algorithm = kindOf(mod, session, p.any().handle);
    if (p.private_key) {
      auto sign = mod.attribute(session, p.private_key->handle, CKA_SIGN);
      if (sign.ok() && sign->size() == 1) key.can_sign = (*sign)[0] != 0;
    }
    keyAddress address{.token_label = token.label,
                       .serial = token.serial,
                       .object = key.label,
                       .id = key.id,
                       .module_path = module_path,
                       .pin_source = {},
                       .key_id = {}};
    if (!key.id.empty() || usableLabel(key.label)) key.reference = formatReference(address);
    if (p.public_key) {
      auto params = mod.attribute(session, p.public_key->handle, CKA_EC_PARAMS);
      auto point = mod.attribute(session, p.public_key->handle, CKA_EC_POINT);
      auto key_type = mod.attributeULong(session, p.public_key->handle, CKA_KEY_TYPE);
      if (params.ok() && point.ok() && key_type.ok()) {
        auto decoded = decodeKey(*key_type, *params, *point);
        auto encoded = decoded.ok() ? EncodePublicKey(decoded->key)
                                    : errors::Result<EncodedPublicKey>(decoded.error());
        if (encoded.ok() && !key.reference.empty()) {
          const std::string key_id =
              usableLabel(key.label) ? key.label : "pkcs11:" + text::HexEncode(key.id);
          key.trusted_signers_line =
              fmt::format("{} {} {} pkcs11", encoded->algorithm, encoded->base64, key_id);
        }
      }
    }
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace korvane::signing::backend::pkcs11
