/*
 * Signs payloads with a key held in AWS KMS, and makes such keys, over the service's JSON API.
 * newAWSWith splits the ARN, checks its region and fills in the hooks left empty; the provider it
 * returns sends its operations through call, which resolves a credential, sets the headers and
 * signs the request last. The credential sits in a cache that the provider's requests share. The
 * region taken from the ARN settles both the default host and the scope of the signature.
 * createAWSKey builds the same provider and then runs DescribeKey, CreateKey and CreateAlias in
 * that order.
 */
#include "internal/signing/backend/kms/aws.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/credentials/cache.h"
#include "internal/credentials/sigv4.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/value.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kDisplayName = "AWS KMS";
constexpr std::string_view kService = "kms";

// arn_ goes out unchanged as the KeyId of DescribeKey, GetPublicKey and Sign, so one provider
// serves one key. Both hooks must be set by the time of construction, as newAWSWith sees to: call
// and resolve invoke them without testing for an empty function.
class awsProvider final : public provider {
 public:
  awsProvider(std::string arn, std::string region, awsHooks hooks)
      : arn_(std::move(arn)), region_(std::move(region)), hooks_(std::move(hooks)) {}

  std::string name() const override { return std::string(kDisplayName); }
  std::string reference() const override { return arn_; }

  // Makes the key the alias ARN names: the alias must not exist; CreateKey,
  // then CreateAlias. Returns the new key's ARN.
  errors::Result<std::string> create(const context::Context& ctx, const GenerateRequest& request) {
    // The 7 characters of ":alias/" must be followed by a name: "...:alias/ops-signing" passes,
    // while "...:alias/" and an ARN ending in "key/abcd" are refused.
    const size_t alias_at = arn_.rfind(":alias/");
    if (alias_at == std::string::npos || alias_at + 7 == arn_.size()) {
      return errors::Error(fmt::format(
          "kms: {} names no alias. A new AWS KMS key is named by the alias it is to have, which "
          "is how korvane knows it is not made yet: "
          "awskms:arn:aws:kms:eu-central-1:123456789012:alias/ops-signing#ops-kms-1",
          text::Quote(arn_)));
    }
    if (!request.protection_level.empty()) {
      return errors::Error(
          "kms: AWS KMS keeps every key in its HSMs and offers no protection level to choose");
    }
    // Stepping over the colon turns "...:alias/ops-signing" into "alias/ops-signing", the prefixed
    // form that CreateAlias takes.
    const std::string alias = arn_.substr(alias_at + 1);
    std::string key_spec;
    if (request.algorithm == kEd25519) {
      key_spec = "ECC_NIST_EDWARDS25519";
    } else if (request.algorithm == kECDSAP256) {
      key_spec = "ECC_NIST_P256";
    } else {
      return errors::Format("kms: {}: {}", ErrUnknownAlgorithm,
                            text::QuoteExcerpt(request.algorithm));
    }
    std::string existing;
    // DescribeKey changes nothing in the store, so it can be repeated when throttled, unlike
    // CreateKey below.
    auto described = retryThrottled(ctx, [&]() -> errors::Status {
      return call(ctx, "DescribeKey", {{"KeyId", arn_}}, [&](const jsonio::Value& doc) {
        const jsonio::Value* meta = jsonio::Member(doc, "KeyMetadata");
        return meta == nullptr ? errors::Ok() : jsonio::ReadString(*meta, "Arn", existing);
      });
    });
    if (described.ok()) {
      return errors::Error(fmt::format(
          "kms: AWS KMS already has {} (key {}); nothing was made. Name a new alias, or use "
          "that key with korvane key show --in awskms:{}#<key-id>",
          text::Quote(alias), text::EscapeControls(existing, false),
          text::EscapeControls(existing, false)));
    }
    // Of the failures, only NotFoundException shows that the alias is free. Denied access or a
    // lost connection says nothing about it, so such an error is returned as it came and no key is
    // made.
    const apiError* refused = errors::As<apiError>(described.error());
    if (refused == nullptr || refused->body.find("NotFoundException") == std::string::npos) {
      return std::move(described).error();
    }

    // Not retried: a throttled CreateKey made nothing, but an answer lost
    // on the way back would leave a second key behind.
    std::string key_arn;
    RETURN_IF_ERROR(call(ctx, "CreateKey",
                         {{"Description", "korvane signing key " + request.key_id},
                          {"KeySpec", key_spec},
                          {"KeyUsage", "SIGN_VERIFY"}},
                         [&](const jsonio::Value& doc) {
                           const jsonio::Value* meta = jsonio::Member(doc, "KeyMetadata");
                           // No error here when KeyMetadata is missing: key_arn stays empty, and
                           // the check after the call reports that with the hint that a key may
                           // exist.
                           if (meta == nullptr) return errors::Ok();
                           return jsonio::ReadString(*meta, "Arn", key_arn);
                         }));
    if (key_arn.empty()) {
      return errors::Error(
          "kms: AWS KMS answered CreateKey without the new key's ARN; a key may have been made: "
          "look for one described as \"korvane signing key " +
          text::EscapeControls(request.key_id, false) + "\" with aws kms list-keys");
    }
    const std::string shown = text::EscapeControls(key_arn, false);
    // The alias comes second because it needs the new key's ARN as its target. The request carries
    // key_arn itself; shown is the escaped copy for messages.
    auto aliased = call(ctx, "CreateAlias", {{"AliasName", alias}, {"TargetKeyId", key_arn}}, {});
    if (!aliased.ok()) {
      return errors::Format(
          "kms: AWS KMS made the key {} but refused its alias {}: {}. The key exists without a "
          "name: give it one with aws kms create-alias --alias-name {} --target-key-id {}, or "
          "remove it with aws kms schedule-key-deletion --key-id {} --pending-window-in-days 7",
          shown, text::Quote(alias), aliased.error(), alias, shown, shown);
    }
    return key_arn;
  }

  // The algorithm is derived from the key and not from KeySpec: the DER is parsed, and
  // EncodePublicKey decides whether it is a kind that can be carried. KeySpec only serves to name
  // a key that is refused.
  errors::Result<fetchedKey> publicKey(const context::Context& ctx) override {
    std::string public_b64;
    std::string key_spec;
    const jsonTarget target = [&](const jsonio::Value& doc) -> errors::Status {
      RETURN_IF_ERROR(jsonio::ReadString(doc, "PublicKey", public_b64));
      RETURN_IF_ERROR(jsonio::ReadString(doc, "KeySpec", key_spec));
      std::vector<std::string> algorithms;
      return jsonio::ReadStrings(doc, "SigningAlgorithms", algorithms);
    };
    RETURN_IF_ERROR(call(ctx, "GetPublicKey", {{"KeyId", arn_}}, target));
    auto der = crypto::Base64Decode(public_b64);
    if (!der.ok()) {
      return errors::Format("kms: AWS KMS returned a public key that is not base64: {}",
                            der.error());
    }
    auto key = ParsePKIXPublicKey(*der);
    if (!key.ok()) {
      return errors::Format("kms: AWS KMS returned a public key this build cannot parse: {}",
                            key.error());
    }
    auto encoded = EncodePublicKey(*key);
    if (!encoded.ok()) {
      return unsupportedAlgorithm(
          kDisplayName, key_spec.empty() ? "a key type this build does not recognise" : key_spec);
    }
    return fetchedKey{.key = std::move(*key), .algorithm = encoded->algorithm};
  }

  // Needs no credential and sends nothing, so it can be asked ahead of sign. An Ed25519 payload of
  // 4096 bytes passes and one of 4097 is refused; for other algorithms the length does not matter.
  errors::Status checkPayload(const signing::Algorithm& algorithm,
                              std::string_view payload) const override {
    if (algorithm.Text() != kEd25519 || payload.size() <= kMaxEd25519Payload) return errors::Ok();
    return errors::Error(fmt::format(
        "kms: this payload is {} bytes and AWS KMS accepts at most {} for an Ed25519 "
        "signature; nothing was sent. The limit is on MessageType RAW, which pure Ed25519 "
        "requires — ED25519_PH_SHA_512 would prehash on top of it and produce a signature no "
        "host accepts. An ecdsa-p256 key has no such limit, because it signs a digest",
        payload.size(), kMaxEd25519Payload));
  }

  errors::Result<std::string> sign(const context::Context& ctx, const signing::Algorithm& algorithm,
                                   std::string_view payload) override {
    // Checked again for callers that did not ask first, and ahead of call, so that an oversized
    // payload costs neither a credential nor a request.
    RETURN_IF_ERROR(checkPayload(algorithm, payload));
    jsonio::Value request{{"KeyId", arn_}};
    if (algorithm.Text() == kEd25519) {
      // Pure Ed25519 needs the message itself, so the payload travels whole. The limit counts
      // bytes before the encoding: 4096 of them become 5464 base64 characters.
      request["Message"] = crypto::Base64Encode(payload);
      request["MessageType"] = "RAW";
      request["SigningAlgorithm"] = "ED25519_SHA_512";
    } else if (algorithm.Text() == kECDSAP256) {
      // Only the 32-byte SHA-256 digest travels, 44 characters in base64, however long the payload
      // is. MessageType has to say DIGEST, or KMS would hash the digest again and the signature
      // would not verify over the payload.
      request["Message"] = crypto::Base64Encode(sha256Sum(payload));
      request["MessageType"] = "DIGEST";
      request["SigningAlgorithm"] = "ECDSA_SHA_256";
    } else {
      return errors::Format("kms: {}: {}", ErrUnknownAlgorithm, text::Quote(algorithm.Text()));
    }
    std::string signature_b64;
    RETURN_IF_ERROR(call(ctx, "Sign", request, [&](const jsonio::Value& doc) {
      return jsonio::ReadString(doc, "Signature", signature_b64);
    }));
    auto signature = crypto::Base64Decode(signature_b64);
    if (!signature.ok()) {
      return errors::Format("kms: AWS KMS returned a signature that is not base64: {}",
                            signature.error());
    }
    return std::move(*signature);
  }

 private:
  // The class's one way to KMS. The credential is resolved first, so a failure there ends the call
  // with nothing sent, and the local result stays alive while the signing callback reads it.
  errors::Status call(const context::Context& ctx, std::string_view operation,
                      const jsonio::Value& request, const jsonTarget& target) {
    errors::Result<awsCredential> credential = resolve(ctx);
    if (!credential.ok()) return credential.error();
    // An endpoint set in outside() takes the place of the regional host; the signature is still
    // made for region_.
    return postJSON(
        ctx, kDisplayName,
        outside().aws_kms ? at(*outside().aws_kms) : atHost(awsKMSHost(region_), "/"), request,
        [&](http::Request& req, std::string_view body) {
          // Both headers are set before signV4 so that the signature covers them. The operation is
          // told in X-Amz-Target alone, for example "TrentService.Sign".
          http::SetHeader(req.headers, "Content-Type", "application/x-amz-json-1.1");
          http::SetHeader(req.headers, "X-Amz-Target", fmt::format("TrentService.{}", operation));
          signV4(req, body, region_, kService, credential->accessKeyID, credential->secretAccessKey,
                 credential->sessionToken, hooks_.now());
          return errors::Ok();
        },
        target);
  }

  // One resolution serves every request for a while (the opening and a
  // whole batch of signatures): until shortly before the credential's own
  // Expiration, and never longer than kCredentialReuse.
  errors::Result<awsCredential> resolve(const context::Context& ctx) {
    return cache_.get(
        ctx, [this](const context::Context& c) -> errors::Result<expiring<awsCredential>> {
          // Bounds the credential source by itself, so a helper or metadata service that hangs is
          // given up even when the caller's context has no deadline.
          context::Cancellable limited = context::WithTimeout(c, kHelperTimeout);
          ASSIGN_OR_RETURN(awsCredential fresh, hooks_.credentials(limited.context()));
          // Taken out before fresh is moved into the result. With nullopt the source gave no
          // Expiration, which leaves kCredentialReuse as the bound.
          std::optional<text::Time> expires = fresh.expiration;
          return expiring<awsCredential>{.value = std::move(fresh), .expires = expires};
        });
  }

  std::string arn_;
  std::string region_;
  awsHooks hooks_;
  expiringCache<awsCredential> cache_{kCredentialReuse, copyCredential};
};

}  // namespace

// The region is inserted as it stands, so it has to be validated beforehand; newAWSWith does that
// before a provider exists.
std::string awsKMSHost(std::string_view region) {
  return fmt::format("kms.{}.{}", region,
                     region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com");
}

errors::Result<std::unique_ptr<provider>> newAWSWith(std::string_view resource, awsHooks hooks) {
  std::vector<std::string_view> fields;
  std::string_view rest = resource;
  // Splits at the first five colons only, since the last field may hold colons itself:
  // "arn:aws:kms:eu-central-1:123456789012:alias/with:colon" ends in "alias/with:colon". With
  // fewer colons the loop stops early and the count below falls short of 6.
  while (fields.size() < 5) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  fields.push_back(rest);
  if (fields.size() != 6 || fields[0] != "arn" || fields[2] != "kms" || fields[3].empty()) {
    return errors::Error(fmt::format(
        "kms: {} is not a KMS key ARN. Paste the full ARN — it carries the region, which is "
        "where the endpoint comes from: "
        "awskms:arn:aws:kms:eu-central-1:123456789012:key/abcd-…#ops-kms-1",
        text::Quote(resource)));
  }
  if (!validRegion(fields[3])) {
    return errors::Error(fmt::format(
        "kms: {} is not an AWS region such as eu-central-1 (lower-case letters, digits and "
        "hyphens). That is checked because the region decides which host the signed request and "
        "its credentials go to",
        text::Quote(fields[3])));
  }
  if (!hooks.now) hooks.now = [] { return std::chrono::system_clock::now(); };
  if (!hooks.credentials) {
    // The closure outlives resource, which the views in fields point into, so it carries its own
    // copy of the region.
    hooks.credentials = [region = std::string(fields[3])](const context::Context& c) {
      return awsCredentials(c, region);
    };
  }
  return std::unique_ptr<provider>(std::make_unique<awsProvider>(
      std::string(resource), std::string(fields[3]), std::move(hooks)));
}

errors::Result<std::string> createAWSKey(const context::Context& ctx, std::string_view resource,
                                         const GenerateRequest& request, awsHooks hooks) {
  // create is no override of a provider method, so it is reached through the concrete type. An ARN
  // that names a key instead of an alias passes newAWSWith and is refused by create.
  ASSIGN_OR_RETURN(std::unique_ptr<provider> prov, newAWSWith(resource, std::move(hooks)));
  // newAWSWith makes nothing else.
  return static_cast<awsProvider&>(*prov).create(ctx, request);
}

// Empty hooks select the system clock and awsCredentials for the ARN's region.
errors::Result<std::unique_ptr<provider>> newAWS(std::string_view resource) {
  return newAWSWith(resource, awsHooks{});
}

}  // namespace korvane::signing::backend::kms
