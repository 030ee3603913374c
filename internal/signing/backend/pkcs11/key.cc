// The key pair a reference names on an open session, its public half as
// the token stores it, and the token's signature in the form hosts check.
#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/text/text.h"
#include "internal/wire/wire.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

// Bytes in each of r and s for P-256, so a whole raw signature is 64 bytes.
constexpr size_t kRSHalf = 32;

std::string_view className(ckULong cls) {
  return cls == CKO_PRIVATE_KEY ? "private key" : "public key";
}

// Keys named in a message about a wrong or ambiguous reference.
constexpr size_t kKeysListed = 16;

// The keys of class cls that match tmpl, each as reference attributes, so
// that the operator can copy the one meant; "none" when there are none.
// Best effort: this only adds to a message, so a failing module call ends
// the list.
std::string listKeys(module& mod, ckHandle session, std::vector<ckAttribute> tmpl) {
  // Asks for one key more than is shown: 17 handles give 16 entries and "and more", while 16 give
  // no suffix.
  auto found = mod.find(session, std::move(tmpl), kKeysListed + 1);
  if (!found.ok()) return "not readable";
  if (found->empty()) return "none";
  std::string out;
  for (size_t i = 0; i < found->size() && i < kKeysListed; ++i) {
    // A label or id that cannot be read becomes an empty string, so the key still has its place in
    // the list.
    auto label = mod.attribute(session, (*found)[i], CKA_LABEL);
    auto id = mod.attribute(session, (*found)[i], CKA_ID);
    if (!out.empty()) out += ", ";
    out += referenceAttributes(label.ok() ? *label : "", id.ok() ? *id : "");
  }
  if (found->size() > kKeysListed) out += " and more";
  // Labels are whatever was stored on the token, so the text is escaped before it goes into a
  // message.
  return text::EscapeControls(out, false);
}

// Returns the handle only when exactly one key of the class matches. Label and id narrow the
// search together, and an empty one is left out; with both empty, the reference works only if the
// session sees a single key of that class.
errors::Result<ckHandle> findOne(module& mod, ckHandle session, ckULong cls, const uri& u) {
  ckULong class_value = cls;
  std::string label = u.object;
  std::string id = u.id;
  // The template points into class_value, label and id, which therefore have to outlive the
  // listKeys calls below as well as the search.
  const ckAttribute by_class{CKA_CLASS, &class_value, sizeof class_value};
  std::vector<ckAttribute> tmpl{by_class};
  if (!label.empty()) tmpl.push_back({CKA_LABEL, label.data(), label.size()});
  if (!id.empty()) tmpl.push_back({CKA_ID, id.data(), id.size()});
  // Two handles are enough to tell none, one and several apart. The template is passed as a copy
  // because the ambiguity message needs it again.
  ASSIGN_OR_RETURN(std::vector<ckHandle> found, mod.find(session, tmpl, 2));
  if (found.empty()) {
    std::string message =
        fmt::format("pkcs11: the token holds no {} matching this reference", className(cls));
    // As a wrong token label lists the tokens, a wrong key label lists the
    // keys. (A missing public half is explained by the caller.)
    if (cls == CKO_PRIVATE_KEY) {
      // Lists by class alone, since the full template has just matched nothing.
      message += "; the private keys on it are " + listKeys(mod, session, {by_class});
    }
    return errors::Error(std::move(message));
  }
  if (found.size() > 1) {
    // Here the full template is reused, so only the keys competing for this reference are listed.
    return errors::Error(fmt::format(
        "pkcs11: more than one {} matches this reference; narrow it with object=<label> or "
        "id=<hex>. The ones that match are {}: id= takes the bytes percent-encoded, as these "
        "show",
        className(cls), listKeys(mod, session, std::move(tmpl))));
  }
  return found.front();
}

}  // namespace

// Looks up both halves through the same reference, so each must carry the label and id it names.
// The private half goes first: if the reference is simply wrong, the error is the one that lists
// the keys to choose from.
errors::Result<resolved> resolveKey(module& mod, ckHandle session, const uri& u) {
  ASSIGN_OR_RETURN(ckHandle private_key, findOne(mod, session, CKO_PRIVATE_KEY, u));
  // Kept as a result instead of returned at once, so that a missing or ambiguous public half can
  // be reported along with the fact that the private one was found.
  auto public_key = findOne(mod, session, CKO_PUBLIC_KEY, u);
  if (!public_key.ok()) {
    return errors::Format(
        "{}\nThe private key was found; its public half is what a host verifies against, so it "
        "has to be readable too",
        public_key.error());
  }
  // Type, curve and point are all read from the public half; of the private key only the handle is
  // used.
  ASSIGN_OR_RETURN(ckULong key_type, mod.attributeULong(session, *public_key, CKA_KEY_TYPE));
  // Tested before the curve attributes are read, because an RSA key has none and the failed read
  // would hide the real reason.
  if (key_type == CKK_RSA) {
    return errors::Error(
        "pkcs11: this key is RSA, and Korvane's wire format carries ed25519 and ecdsa-p256 only. "
        "A YubiKey PIV slot holding an RSA key needs a new key pair generated as ECCP256 before "
        "it can authorise anything here");
  }
  if (key_type != CKK_EC && key_type != CKK_EC_EDWARDS) {
    return errors::Error(fmt::format(
        "pkcs11: this key's CKA_KEY_TYPE is 0x{:X}, which is neither CKK_EC nor CKK_EC_EDWARDS; "
        "Korvane carries ed25519 and ecdsa-p256 only",
        key_type));
  }
  ASSIGN_OR_RETURN(std::string params, mod.attribute(session, *public_key, CKA_EC_PARAMS));
  ASSIGN_OR_RETURN(std::string point, mod.attribute(session, *public_key, CKA_EC_POINT));
  ASSIGN_OR_RETURN(decodedKey key, decodeKey(key_type, params, point));
  return resolved{private_key, std::move(key)};
}

// PKCS#11 defines CKA_EC_POINT as a DER OCTET STRING around the point. The wrapper is removed only
// when it spans the whole value: 04 20 followed by 32 bytes yields those 32 bytes. A value that
// does not parse that way is returned as it stands, and decodeKey judges it.
errors::Result<std::string> unwrapECPoint(std::string_view point) {
  if (point.empty())
    return errors::Error("pkcs11: the token returned no CKA_EC_POINT for this key");
  wire::Reader r(point);
  std::string_view inner;
  if (r.ReadDerElement(wire::kDerOctetString, &inner) && r.Empty()) return std::string(inner);
  return std::string(point);
}

// Needs no session, only attribute values already read. resolveKey and listKeyPairs both use it,
// so it checks the key type itself and does not rely on the caller having done so.
errors::Result<decodedKey> decodeKey(ckULong key_type, std::string_view params,
                                     std::string_view point) {
  ASSIGN_OR_RETURN(std::string raw, unwrapECPoint(point));
  if (key_type == CKK_EC) {
    // A byte-for-byte comparison: only the named-curve OID passes, and the same curve spelled out
    // as explicit parameters is refused.
    if (params != kP256Params) {
      return errors::Error(fmt::format(
          "pkcs11: this key is on an elliptic curve Korvane does not carry (CKA_EC_PARAMS {}). "
          "The wire format is ed25519 and ecdsa-p256; generate a P-256 key on the token, or use "
          "an Ed25519 one",
          text::HexEncode(params)));
    }
    auto key = ECDSAPublicKey::FromPoint("P-256", raw);
    if (!key.ok()) {
      return errors::Format("pkcs11: the token's CKA_EC_POINT is not a P-256 point: {}",
                            key.error());
    }
    return decodedKey{signing::Algorithm(kECDSAP256), Key(std::move(*key))};
  }
  if (key_type == CKK_EC_EDWARDS) {
    // Either form of the curve's name is accepted, since modules differ in which one they return.
    if (params != kEd25519OIDParams && params != kEd25519NameParams) {
      return errors::Error(fmt::format(
          "pkcs11: this Edwards key names a curve Korvane does not carry (CKA_EC_PARAMS {}); "
          "only Ed25519 is on the wire",
          text::HexEncode(params)));
    }
    Ed25519PublicKey key;
    // This check has to precede the memcpy, which copies raw.size() bytes into a fixed array: a
    // longer point would overrun it and a shorter one would leave part of the key unset.
    if (raw.size() != key.bytes.size()) {
      return errors::Error(fmt::format("pkcs11: the token's Ed25519 point is {} bytes, expected {}",
                                       raw.size(), key.bytes.size()));
    }
    std::memcpy(key.bytes.data(), raw.data(), raw.size());
    return decodedKey{signing::Algorithm(kEd25519), Key(key)};
  }
  // Reached from listKeyPairs, for instance with an RSA key; resolveKey has turned such types away
  // earlier.
  return errors::Error(fmt::format(
      "pkcs11: this key's CKA_KEY_TYPE is 0x{:X}, which is neither CKK_EC nor CKK_EC_EDWARDS; "
      "Korvane carries ed25519 and ecdsa-p256 only",
      key_type));
}

// CKM_ECDSA returns r and s as bare fixed-width halves, 64 bytes for P-256. signOnToken sends only
// ECDSA signatures through here; Ed25519 ones are passed on unchanged.
errors::Result<std::string> derFromRS(std::string_view rs) {
  auto der = crypto::ECDSASignatureFromRS(rs, kRSHalf);
  if (der.ok()) return der;
  // A zero component gets its own message because the length may be right, and the text below
  // would then report 64 bytes where 64 were expected.
  if (errors::Is(der.error(), crypto::ErrRSZero)) {
    return errors::Error("pkcs11: the token returned an ECDSA signature with a zero component");
  }
  return errors::Error(fmt::format(
      "pkcs11: the token returned a {}-byte ECDSA signature, expected {} (a P-256 r‖s pair)",
      rs.size(), 2 * kRSHalf));
}

}  // namespace korvane::signing::backend::pkcs11
