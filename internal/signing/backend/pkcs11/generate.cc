// key generate on a token: a key pair made with every attribute stated, so
// no module's defaults (decrypt, unwrap, an extractable private half) reach
// a signing key, and the reference that selects exactly this key.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

// Bytes of a fresh CKA_ID: unique on one token, and short enough to read.
constexpr size_t kFreshIDBytes = 8;
// Draws before giving up on an id no object has.
constexpr int kFreshIDTries = 4;

// The result appears only in messages. The two values planKey can choose are the Edwards mechanism
// and the plain EC one, so the fallback stands for the latter.
std::string_view mechanismName(ckULong mechanism) {
  return mechanism == CKM_EC_EDWARDS_KEY_PAIR_GEN ? "CKM_EC_EDWARDS_KEY_PAIR_GEN"
                                                  : "CKM_EC_KEY_PAIR_GEN";
}

// Whether any object (of any class) carries the attribute's value.
errors::Result<bool> anyObjectWith(module& mod, ckHandle session, ckULong kind, std::string value) {
  // The value is taken by copy because the attribute points into it, and the copy outlives the
  // search. One match settles the question, hence the limit of 1.
  ASSIGN_OR_RETURN(std::vector<ckHandle> found,
                   mod.find(session, {{kind, value.data(), value.size()}}, 1));
  return !found.empty();
}

// Draws random ids until the token has no object with that CKA_ID. A failed draw or search returns
// at once and is not retried; only a taken id uses up a try.
errors::Result<std::string> freshID(module& mod, ckHandle session) {
  for (int i = 0; i < kFreshIDTries; ++i) {
    std::string id(kFreshIDBytes, '\0');
    RETURN_IF_ERROR(crypto::RandomBytes(std::span<char>(id.data(), id.size())));
    ASSIGN_OR_RETURN(bool taken, anyObjectWith(mod, session, CKA_ID, id));
    if (!taken) return id;
  }
  return errors::Error(
      "pkcs11: every fresh CKA_ID drawn is already on the token; name one with id=");
}

}  // namespace

// Works from the reference and the request alone, so generate can refuse a bad request before it
// loads the module or asks for a PIN.
errors::Result<keyPlan> planKey(const uri& u, const GenerateRequest& request) {
  keyPlan plan;
  if (request.algorithm == kEd25519) {
    plan.mechanism = CKM_EC_EDWARDS_KEY_PAIR_GEN;
    // New keys get the OID form; decodeKey also accepts the name form when it reads a key back.
    plan.params = std::string(kEd25519OIDParams);
  } else if (request.algorithm == kECDSAP256) {
    plan.mechanism = CKM_EC_KEY_PAIR_GEN;
    plan.params = std::string(kP256Params);
  } else {
    return errors::Format("pkcs11: {}: {}", ErrUnknownAlgorithm,
                          text::QuoteExcerpt(request.algorithm));
  }
  plan.algorithm = signing::Algorithm(request.algorithm);
  // An x-key-id in the reference may only confirm the requested id: x-key-id=ops with --id ops
  // passes, with --id ci it is refused, and a reference without one takes --id as it is.
  if (!u.key_id.empty() && u.key_id != request.key_id) {
    return errors::Error(
        fmt::format("pkcs11: the reference says x-key-id={} and --id says {}; give one key id",
                    shownText(u.key_id), shownText(request.key_id)));
  }
  // With object=release and --id ci the key is labelled release but keeps the key id ci; without
  // object= both are ci.
  plan.label = u.object.empty() ? request.key_id : u.object;
  plan.id = u.id;
  plan.key_id = request.key_id;
  return plan;
}

// Every check that can refuse comes before generateKeyPair, since from that call on a failure
// leaves a key pair on the token. The session must be logged in, because PKCS#11 hides private
// objects from a search until then, and a label or id in use would look free.
errors::Result<Generated> makeKeyPair(module& mod, ckHandle session, ckULong slot, const uri& u,
                                      const keyPlan& plan) {
  ASSIGN_OR_RETURN(tokenFields info, mod.tokenInfo(slot));
  const std::string token_name = tokenIdentity{info.label, info.serial}.String();

  // Asking for the mechanism list first gives an error that names the token and the algorithm,
  // instead of whatever code the module returns for an unsupported mechanism.
  ASSIGN_OR_RETURN(std::vector<ckULong> listed, mod.mechanisms(slot));
  if (std::find(listed.begin(), listed.end(), plan.mechanism) == listed.end()) {
    std::string message =
        fmt::format("pkcs11: token {} does not list {}, so it cannot make an {} key", token_name,
                    mechanismName(plan.mechanism), plan.algorithm.Text());
    if (plan.mechanism == CKM_EC_EDWARDS_KEY_PAIR_GEN) message += "; --algorithm ecdsa-p256 may";
    return errors::Error(std::move(message));
  }

  // Checked even when id= is given: a reference that carries only object= would match both keys
  // once two share a label.
  ASSIGN_OR_RETURN(bool label_taken, anyObjectWith(mod, session, CKA_LABEL, plan.label));
  if (label_taken) {
    return errors::Error(fmt::format(
        "pkcs11: token {} already holds an object labelled {}; nothing was made. Choose another "
        "label, or use the key that is there (korvane tokens lists it)",
        token_name, text::Quote(plan.label)));
  }
  std::string id = plan.id;
  if (!id.empty()) {
    ASSIGN_OR_RETURN(bool id_taken, anyObjectWith(mod, session, CKA_ID, id));
    if (id_taken) {
      return errors::Error(fmt::format(
          "pkcs11: token {} already holds an object with {}; nothing was made. Leave id= out "
          "and a fresh one is drawn",
          token_name, referenceAttributes("", id)));
    }
  } else {
    ASSIGN_OR_RETURN(id, freshID(mod, session));
  }

  // Attributes hold pointers, not values, so these locals have to stay alive until generateKeyPair
  // returns. The copies of params and label also provide writable buffers, as plan is const.
  uint8_t yes = CK_TRUE;
  uint8_t no = CK_FALSE;
  std::string params = plan.params;
  std::string label = plan.label;
  // The flag is taken by reference so that the attribute points at yes or no above and not at a
  // parameter that is gone when the lambda returns.
  const auto flag = [](ckULong kind, uint8_t& v) { return ckAttribute{kind, &v, sizeof v}; };
  // Both templates share these two attributes, which is what lets one reference find the private
  // and the public half.
  const ckAttribute label_attr{CKA_LABEL, label.data(), label.size()};
  const ckAttribute id_attr{CKA_ID, id.data(), id.size()};
  // CKA_PRIVATE is off so that the public half can be read without a login. The curve is stated
  // here only, as PKCS#11 takes it from the public template.
  std::vector<ckAttribute> public_template = {
      flag(CKA_TOKEN, yes),
      flag(CKA_PRIVATE, no),
      flag(CKA_VERIFY, yes),
      flag(CKA_ENCRYPT, no),
      flag(CKA_WRAP, no),
      {CKA_EC_PARAMS, params.data(), params.size()},
      label_attr,
      id_attr,
  };
  // Sensitive and not extractable together keep the private value from leaving the token in plain
  // or wrapped form. With derive off, the EC key cannot be used for key agreement either.
  std::vector<ckAttribute> private_template = {
      flag(CKA_TOKEN, yes),
      flag(CKA_PRIVATE, yes),
      flag(CKA_SENSITIVE, yes),
      flag(CKA_EXTRACTABLE, no),
      flag(CKA_SIGN, yes),
      flag(CKA_DECRYPT, no),
      flag(CKA_UNWRAP, no),
      flag(CKA_DERIVE, no),
      label_attr,
      id_attr,
  };
  // Moving the vectors hands over only the attribute records; the buffers they point to stay in
  // this frame.
  RETURN_IF_ERROR(mod.generateKeyPair(session, plan.mechanism, std::move(public_template),
                                      std::move(private_template)));

  // Label and serial come from the token itself, not from u, so the reference names this token
  // even if the one given was looser.
  keyAddress address{.token_label = info.label,
                     .serial = info.serial,
                     .object = plan.label,
                     .id = id,
                     .module_path = u.module_path,
                     .pin_source = u.pin_source,
                     .key_id = plan.key_id};
  const std::string reference = formatReference(address);
  // Read back as signing will find it: by the label and id just written.
  uri made = u;
  made.object = plan.label;
  made.id = id;
  // The error is handled by hand because the key pair now exists, and the operator has to learn
  // its reference to use or remove it.
  auto found = resolveKey(mod, session, made);
  if (!found.ok()) {
    return errors::Format(
        "{}\nThe key pair was made on token {} as {}; remove it with pkcs11-tool "
        "--delete-object, or use it through that reference",
        found.error(), token_name, reference);
  }
  // Encoding comes first because the key is moved into the result below.
  ASSIGN_OR_RETURN(EncodedPublicKey encoded, EncodePublicKey(found->key.key));
  return Generated{PublicKey{.algorithm = encoded.algorithm,
                             .key_id = plan.key_id,
                             .backend = "pkcs11",
                             .key = std::move(found->key.key),
                             .encoded = std::move(encoded.base64)},
                   reference};
}

}  // namespace korvane::signing::backend::pkcs11
