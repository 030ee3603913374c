/*
 * Opens, inspects and creates signing keys that live in a cloud key store. NewBackend binds a
 * scheme to three hooks, which lead to openWith, inspectWith and generateWith with the program's
 * own provider and key creator. openWith checks the key id, builds the provider, fetches the
 * public key once and wraps them all in a kmsSigner. Inspecting opens a signer just to read its
 * public half, and generating creates the key first and then inspects it. Requests for the public
 * key and for signatures go through retryThrottled.
 */
#include "internal/signing/backend/kms/kms.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

#include "internal/signing/backend/kms/aws.h"
#include "internal/signing/backend/kms/azure.h"
#include "internal/signing/backend/kms/gcp.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/signers.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kBackendName = "kms";

// The algorithm and public key are fixed at opening and answered from memory; signing goes to the
// provider each time.
class kmsSigner final : public Signer {
 public:
  kmsSigner(std::unique_ptr<provider> prov, std::string key_id, signing::Algorithm algorithm,
            Key public_key, std::shared_ptr<http::ConnectionPool> connections)
      : connections_(std::move(connections)),
        prov_(std::move(prov)),
        key_id_(std::move(key_id)),
        algorithm_(std::move(algorithm)),
        public_(std::move(public_key)) {}

  // Inside the class the bare name Algorithm means this method, so the type has to be written
  // signing::Algorithm.
  signing::Algorithm Algorithm() const override { return algorithm_; }
  std::string Backend() const override { return std::string(kBackendName); }
  // The connections it keeps go with the signer itself; nothing to release
  // before that.
  errors::Status Close() override { return errors::Ok(); }
  std::string KeyID() const override { return key_id_; }
  Key Public() const override { return public_; }
  size_t MaxInFlight() const override { return kMaxInFlight; }
  // Passes the algorithm fixed at opening. A provider that does not override checkPayload accepts
  // any payload.
  errors::Status CheckPayload(std::string_view payload) const override {
    return prov_->checkPayload(algorithm_, payload);
  }
  std::optional<std::string> Reference() const override {
    return prov_->name() + " " + prov_->reference();
  }

  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    // A context that is already cancelled ends here, before the provider is asked.
    RETURN_IF_ERROR(ctx.Err());
    // Lives outside the lambda because the retried function hands back only a status; the attempt
    // that succeeds leaves its signature here. The self-check below stands outside the retry, so a
    // signature that fails it is not asked for again.
    std::string signature;
    RETURN_IF_ERROR(retryThrottled(ctx, [&]() -> errors::Status {
      ASSIGN_OR_RETURN(signature, prov_->sign(ctx, algorithm_, payload));
      return errors::Ok();
    }));
    // A store that signs with another key, another algorithm or a broken
    // encoding must not produce a request every host would refuse.
    RETURN_IF_ERROR(SelfCheck(*this, payload, signature));
    return signature;
  }

 private:
  // Declared before prov_, so it is destroyed after it: the signer's hold on the pool outlasts the
  // provider.
  std::shared_ptr<http::ConnectionPool> connections_;
  std::unique_ptr<provider> prov_;
  std::string key_id_;
  signing::Algorithm algorithm_;
  Key public_;
};

}  // namespace

// The key type can be text from the store's answer, so its control characters are escaped before
// it is shown.
errors::Error unsupportedAlgorithm(std::string_view display_name, std::string_view key_type) {
  return errors::Error(fmt::format(
      "kms: {} reports this key as {}, and Korvane's wire format carries ed25519 and ecdsa-p256 "
      "only. Create a key of one of those types; docs/EXTENDING.md explains why ecdsa-p256 "
      "exists, and it is the one every provider here can do",
      display_name, text::EscapeControls(key_type, false)));
}

// Schemes are compared exactly, and parsing the resource is left to each store's constructor. A
// new scheme needs a branch here and in newKey, or its keys could be opened but not generated.
errors::Result<std::unique_ptr<provider>> newProvider(std::string_view scheme,
                                                      std::string_view resource) {
  if (scheme == kAWSScheme) return newAWS(resource);
  if (scheme == kGCPScheme) return newGCP(resource);
  if (scheme == kAzureScheme) return newAzure(resource);
  return errors::Error(fmt::format("kms: {} is not a key-store scheme", text::Quote(scheme)));
}

errors::Result<std::string> newKey(const context::Context& ctx, std::string_view scheme,
                                   std::string_view resource, const GenerateRequest& request) {
  if (scheme == kAWSScheme) return createAWSKey(ctx, resource, request);
  if (scheme == kGCPScheme) return createGCPKey(ctx, resource, request);
  if (scheme == kAzureScheme) return createAzureKey(ctx, resource, request);
  return errors::Error(fmt::format("kms: {} is not a key-store scheme", text::Quote(scheme)));
}

errors::Result<std::unique_ptr<Signer>> openWith(const context::Context& ctx,
                                                 std::string_view scheme, std::string_view rest,
                                                 const providerFactory& make) {
  // For example, "res#ops-1" splits into the resource "res" and the key id "ops-1".
  const SplitID split = SplitKeyID(rest);
  if (split.key_id.empty()) {
    return errors::Error(fmt::format(
        "kms: the reference needs a #key-id — the identity this key is listed under in every "
        "host's trusted-signers and recorded under in the audit log. A resource name is not one: "
        "write {}:{}#ops-kms-1",
        scheme, split.rest));
  }
  // Both key id checks come before make and the first request, so a bad reference fails without
  // asking the store.
  RETURN_IF_ERROR(ValidateKeyID(split.key_id));
  ASSIGN_OR_RETURN(std::unique_ptr<provider> prov, make(scheme, split.rest));
  // The opening's connections serve the signatures that follow.
  auto connections = keepConnections();
  // Empty until an attempt succeeds. The dereference below relies on the early return when the
  // retries end in an error.
  std::optional<fetchedKey> fetched;
  RETURN_IF_ERROR(retryThrottled(ctx, [&]() -> errors::Status {
    ASSIGN_OR_RETURN(fetched, prov->publicKey(ctx));
    return errors::Ok();
  }));
  return std::unique_ptr<Signer>(std::make_unique<kmsSigner>(
      std::move(prov), std::string(split.key_id), std::move(fetched->algorithm),
      std::move(fetched->key), std::move(connections)));
}

// Goes through a full opening, so it applies the same checks and needs the same access to the
// public key. The signer is dropped on return and signs nothing.
errors::Result<PublicKey> inspectWith(const context::Context& ctx, std::string_view scheme,
                                      std::string_view rest, const providerFactory& make) {
  ASSIGN_OR_RETURN(std::unique_ptr<Signer> signer, openWith(ctx, scheme, rest, make));
  return PublicKeyOf(*signer);
}

errors::Result<Generated> generateWith(const context::Context& ctx, std::string_view scheme,
                                       std::string_view rest, const GenerateRequest& request,
                                       const keyCreator& create, const providerFactory& make) {
  // The key id may be left out of the reference here, unlike in openWith. With request id "b", the
  // references "r" and "r#b" pass and "r#a" is refused. This has to come before create, which
  // changes the store.
  const SplitID split = SplitKeyID(rest);
  if (!split.key_id.empty() && split.key_id != request.key_id) {
    return errors::Error(fmt::format(
        "kms: the reference says #{} and --id says {}; give one key id",
        text::EscapeControls(split.key_id, false), text::EscapeControls(request.key_id, false)));
  }
  // From here on a key exists in the store, and a later failure does not remove it. That is why
  // the error below says the key was made and how to go on.
  ASSIGN_OR_RETURN(std::string resource, create(ctx, scheme, split.rest, request));
  // Built from the resource create returned, not from the one given. Scheme "s", resource "r/1"
  // and id "k" give "s:r/1#k"; inspectWith takes the scheme apart from the rest and so gets
  // "r/1#k".
  const std::string reference = fmt::format("{}:{}#{}", scheme, resource, request.key_id);
  auto opened = inspectWith(ctx, scheme, fmt::format("{}#{}", resource, request.key_id), make);
  if (!opened.ok()) {
    return errors::Format(
        "kms: the key was made, and reading it back failed: {}. Try korvane key show --in {} "
        "again, or remove the key in the store",
        opened.error(), text::EscapeControls(reference, false));
  }
  return Generated{std::move(*opened), reference};
}

errors::Result<std::unique_ptr<Signer>> Open(const context::Context& ctx, std::string_view scheme,
                                             std::string_view rest) {
  return openWith(ctx, scheme, rest, newProvider);
}

void ReportCredentialSources(std::function<void(std::string_view line)> report) {
  credentials::ReportSources(std::move(report));
}

void ReportNotices(std::function<void(std::string_view line)> notice) {
  credentials::ReportNotices(std::move(notice));
}

// Each hook captures its own copy of the scheme, since the view passed in may be gone by the time
// the hook runs. The passphrase callback is ignored in all three.
Backend NewBackend(std::string_view scheme) {
  Backend b;
  b.scheme = std::string(scheme);
  b.open = [s = std::string(scheme)](const context::Context& ctx, std::string_view rest,
                                     const PassphraseFunc& /*passphrase*/) {
    return Open(ctx, s, rest);
  };
  b.inspect = [s = std::string(scheme)](const context::Context& ctx, std::string_view rest,
                                        const PassphraseFunc& /*passphrase*/) {
    return inspectWith(ctx, s, rest, newProvider);
  };
  b.generate = [s = std::string(scheme)](const context::Context& ctx, std::string_view rest,
                                         const GenerateRequest& request,
                                         const PassphraseFunc& /*passphrase*/) {
    return generateWith(ctx, s, rest, request, newKey, newProvider);
  };
  return b;
}

}  // namespace korvane::signing::backend::kms
