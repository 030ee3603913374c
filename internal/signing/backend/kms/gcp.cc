#include "internal/signing/backend/kms/gcp.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/crc32c/crc32c.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kDisplayName = "Google Cloud KMS";
constexpr std::string_view kShortName = "Cloud KMS";

// Only a JSON true counts as a confirmation.
bool memberTrue(const jsonio::Value& doc, std::string_view name) {
  const jsonio::Value* v = jsonio::Member(doc, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

jsonTarget publicKeyInto(publicKeyResponse& resp) {
  return [&resp](const jsonio::Value& doc) -> errors::Status {
    RETURN_IF_ERROR(jsonio::ReadString(doc, "pem", resp.pem));
    RETURN_IF_ERROR(jsonio::ReadString(doc, "algorithm", resp.algorithm));
    return jsonio::ReadString(doc, "pemCrc32c", resp.pem_crc32c);
  };
}

jsonTarget signInto(signResponse& resp) {
  return [&resp](const jsonio::Value& doc) -> errors::Status {
    RETURN_IF_ERROR(jsonio::ReadString(doc, "signature", resp.signature));
    RETURN_IF_ERROR(jsonio::ReadString(doc, "signatureCrc32c", resp.signature_crc32c));
    resp.verified_digest = memberTrue(doc, "verifiedDigestCrc32c");
    resp.verified_data = memberTrue(doc, "verifiedDataCrc32c");
    return errors::Ok();
  };
}

namespace {

class gcpProvider final : public provider {
 public:
  gcpProvider(std::string resource, std::string path, std::string endpoint,
              expiringTokenFetch token, std::string quota_project)
      : resource_(std::move(resource)),
        path_(std::move(path)),
        endpoint_(std::move(endpoint)),
        token_(reusedToken(std::move(token))),
        quota_project_(std::move(quota_project)) {}

  std::string name() const override { return std::string(kDisplayName); }
  std::string reference() const override { return resource_; }

  errors::Result<fetchedKey> publicKey(const context::Context& ctx) override {
    publicKeyResponse resp;
    RETURN_IF_ERROR(getJSON(ctx, kDisplayName, at(endpoint_, "/v1/" + path_ + "/publicKey"),
                            publicKeyInto(resp), authorise(ctx)));
    RETURN_IF_ERROR(checkCRC32C("the public key", resp.pem, resp.pem_crc32c));
    auto block = crypto::DecodePEM(resp.pem);
    if (!block.ok()) return errors::Error("kms: Cloud KMS returned a public key that is not PEM");
    auto key = ParsePKIXPublicKey(block->der.view());
    if (!key.ok()) {
      return errors::Format("kms: Cloud KMS returned a public key this build cannot parse: {}",
                            key.error());
    }
    auto encoded = EncodePublicKey(*key);
    if (!encoded.ok()) {
      return unsupportedAlgorithm(kShortName, resp.algorithm.empty()
                                                  ? "a key type this build does not recognise"
                                                  : resp.algorithm);
    }
    return fetchedKey{.key = std::move(*key), .algorithm = encoded->algorithm};
  }

  errors::Result<std::string> sign(const context::Context& ctx, const signing::Algorithm& algorithm,
                                   std::string_view payload) override {
    jsonio::Value request = jsonio::Value::object();
    if (algorithm.Text() == kEd25519) {
      request["data"] = crypto::Base64Encode(payload);
      request["dataCrc32c"] = crc32Value(payload);
    } else if (algorithm.Text() == kECDSAP256) {
      const std::string digest = sha256Sum(payload);
      request["digest"] = {{"sha256", crypto::Base64Encode(digest)}};
      request["digestCrc32c"] = crc32Value(digest);
    } else {
      return errors::Format("kms: {}: {}", ErrUnknownAlgorithm, text::Quote(algorithm.Text()));
    }
    signResponse resp;
    RETURN_IF_ERROR(postJSON(ctx, kDisplayName, at(endpoint_, "/v1/" + path_ + ":asymmetricSign"),
                             request, authorise(ctx), signInto(resp)));
    if (!resp.verified_digest && !resp.verified_data) {
      return errors::Error(
          "kms: Cloud KMS did not confirm the checksum of what it signed, so what it signed "
          "cannot be shown to be what was sent");
    }
    auto signature = crypto::Base64Decode(resp.signature);
    if (!signature.ok()) {
      return errors::Format("kms: Cloud KMS returned a signature that is not base64: {}",
                            signature.error());
    }
    RETURN_IF_ERROR(checkCRC32C("the signature", *signature, resp.signature_crc32c));
    return std::move(*signature);
  }

 private:
  requestHook authorise(const context::Context& ctx) const {
    requestHook bearer = bearerHook(ctx, token_);
    if (quota_project_.empty()) return bearer;
    return [bearer = std::move(bearer), this](http::Request& request,
                                              std::string_view body) -> errors::Status {
      RETURN_IF_ERROR(bearer(request, body));
      // The project the requests are billed to, as google-auth sends it.
      http::SetHeader(request.headers, "x-goog-user-project", quota_project_);
      return errors::Ok();
    };
  }

  std::string resource_;
  std::string path_;  // resource_ with each segment escaped
  std::string endpoint_;
  tokenSource token_;
  std::string quota_project_;  // "" for none
};

}  // namespace

std::string crc32Value(std::string_view data) { return std::to_string(crc32c::Value(data)); }

errors::Status checkCRC32C(std::string_view what, std::string_view data,
                           std::string_view received) {
  if (received.empty()) return errors::Ok();
  const std::string computed = crc32Value(data);
  if (computed != received) {
    return errors::Error(
        fmt::format("kms: Cloud KMS's checksum for {} does not match what arrived ({} against {}); "
                    "something altered it in transit",
                    what, computed, text::EscapeControls(received, false)));
  }
  return errors::Ok();
}

namespace {

errors::Result<std::unique_ptr<provider>> newGCPProvider(std::string_view resource,
                                                         expiringTokenFetch token,
                                                         std::string quota_project) {
  if (!resource.starts_with("projects/") ||
      resource.find("/cryptoKeyVersions/") == std::string_view::npos) {
    return errors::Error(fmt::format(
        "kms: {} is not a Cloud KMS key version. Name the version, not the key: "
        "gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1#ops-kms-1 — a "
        "reference to the key alone would follow a rotation onto a public key no host trusts",
        text::Quote(resource)));
  }
  // Each segment goes into the URL path escaped; a "." or ".." segment would
  // be resolved away on the way and name another project's key.
  std::string path;
  std::string_view rest = resource;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return errors::Error(fmt::format(
          "kms: {} has an empty, \".\" or \"..\" segment; name the key version as Cloud KMS "
          "writes it: projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1",
          text::Quote(resource)));
    }
    if (!path.empty()) path += '/';
    path += pathSegmentEscape(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::unique_ptr<provider>(
      std::make_unique<gcpProvider>(std::string(resource), std::move(path), outside().gcp_kms,
                                    std::move(token), std::move(quota_project)));
}

}  // namespace

errors::Result<std::unique_ptr<provider>> newGCPWith(std::string_view resource, tokenSource token) {
  return newGCPProvider(resource, withoutExpiry(std::move(token)), "");
}

errors::Result<std::unique_ptr<provider>> newGCP(std::string_view resource) {
  return newGCPProvider(resource, gcpAccessToken, gcpQuotaProject());
}

}  // namespace korvane::signing::backend::kms
