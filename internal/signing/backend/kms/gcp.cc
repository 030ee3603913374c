/*
 * Signs with a key version held in Google Cloud KMS, and makes new keys there, over its REST
 * interface. Opening a key checks and escapes the resource name and builds a provider, whose
 * public-key and signing calls each send one request, fill an answer struct through a JSON reader,
 * and check the CRC-32C where one came before using the bytes. Making a key checks the name and
 * the requested kind first, then creates the key and polls its version 1 until it can be used.
 * Both paths authorise requests through the same hook, with a token source wrapped for reuse.
 */
#include "internal/signing/backend/kms/gcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // get<bool> is reached only when the member is a boolean, so a missing member, a null or the
  // string "true" gives false instead of a conversion error.
  const jsonio::Value* v = jsonio::Member(doc, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

// The returned reader keeps a reference to resp, so resp must live until the request that uses the
// reader has finished. The callers keep it as a local beside the call.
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
    // Both flags are read whichever form was sent: the reader does not know whether the request
    // carried data or a digest, and sign decides what the flags must show.
    resp.verified_digest = memberTrue(doc, "verifiedDigestCrc32c");
    resp.verified_data = memberTrue(doc, "verifiedDataCrc32c");
    return errors::Ok();
  };
}

namespace {

// The bearer token and, when there is one, the project the requests are
// billed to, as google-auth sends it.
requestHook gcpAuthorise(const context::Context& ctx, const tokenSource& token,
                         std::string quota_project) {
  requestHook bearer = bearerHook(ctx, token);
  // Without a quota project the plain bearer hook is returned, so the header is left out
  // altogether rather than sent empty.
  if (quota_project.empty()) return bearer;
  return [bearer = std::move(bearer), quota_project = std::move(quota_project)](
             http::Request& request, std::string_view body) -> errors::Status {
    // The token comes first: when it cannot be had, the hook returns that error and the billing
    // header is never set.
    RETURN_IF_ERROR(bearer(request, body));
    http::SetHeader(request.headers, "x-goog-user-project", quota_project);
    return errors::Ok();
  };
}

// One key version. It keeps the name in two forms: resource_ as the caller wrote it, for display,
// and path_ escaped, for URLs. Mixing them up would either send an unescaped URL or show the user
// a name they did not type.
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

  // Works from the outside in: checksum, PEM, DER, then whether the key's kind can be carried. The
  // algorithm in the result comes from the key itself; the one the service names is used only to
  // word a refusal.
  errors::Result<fetchedKey> publicKey(const context::Context& ctx) override {
    publicKeyResponse resp;
    RETURN_IF_ERROR(getJSON(ctx, kDisplayName, at(endpoint_, "/v1/" + path_ + "/publicKey"),
                            publicKeyInto(resp), authorise(ctx)));
    // The checksum covers the PEM text exactly as it arrived, so it has to be checked before
    // decoding.
    RETURN_IF_ERROR(checkCRC32C("the public key", resp.pem, resp.pem_crc32c));
    auto block = crypto::DecodePEM(resp.pem);
    if (!block.ok()) return errors::Error("kms: Cloud KMS returned a public key that is not PEM");
    auto key = ParsePKIXPublicKey(block->der.view());
    if (!key.ok()) {
      return errors::Format("kms: Cloud KMS returned a public key this build cannot parse: {}",
                            key.error());
    }
    // Encoding is the test for a supported kind. An RSA key parses above but fails here, and is
    // then reported under the service's name for it, such as RSA_SIGN_PKCS1_2048_SHA256.
    auto encoded = EncodePublicKey(*key);
    if (!encoded.ok()) {
      return unsupportedAlgorithm(kShortName, resp.algorithm.empty()
                                                  ? "a key type this build does not recognise"
                                                  : resp.algorithm);
    }
    return fetchedKey{.key = std::move(*key), .algorithm = encoded->algorithm};
  }

  // Sends either the whole payload or its SHA-256 digest, depending on the algorithm, with a
  // checksum of the same bytes. An algorithm that is neither of the two is refused before anything
  // is sent.
  errors::Result<std::string> sign(const context::Context& ctx, const signing::Algorithm& algorithm,
                                   std::string_view payload) override {
    jsonio::Value request = jsonio::Value::object();
    // Ed25519 hashes the message itself as part of signing, so the service needs the full payload.
    // ECDSA P-256 signs a digest, so there only 32 bytes leave this process. Each checksum is over
    // the raw bytes, not their base64 form.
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
    // Both flags start as false, so an answer that mentions neither is refused here, before its
    // signature is looked at.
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
    // Unlike the PEM, the signature's checksum is over the decoded bytes, so this check must
    // follow the base64 decoding.
    RETURN_IF_ERROR(checkCRC32C("the signature", *signature, resp.signature_crc32c));
    return std::move(*signature);
  }

 private:
  requestHook authorise(const context::Context& ctx) const {
    return gcpAuthorise(ctx, token_, quota_project_);
  }

  std::string resource_;
  std::string path_;  // resource_ with each segment escaped
  std::string endpoint_;
  // Wrapped by reusedToken in the constructor and kept as long as the provider, so the opening and
  // later signatures can share a token.
  tokenSource token_;
  std::string quota_project_;  // "" for none
};

}  // namespace

// Protobuf's JSON form writes 64-bit integers as decimal strings, so the checksums are text in
// both directions. For "123456789" this gives "3808858755".
std::string crc32Value(std::string_view data) { return std::to_string(crc32c::Value(data)); }

errors::Status checkCRC32C(std::string_view what, std::string_view data,
                           std::string_view received) {
  // An empty checksum means none was received, and the data is accepted unchecked. Otherwise the
  // texts must be identical: a leading zero alone is a mismatch.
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

// The resource as a URL path, each segment escaped; a "." or ".." segment
// would be resolved away on the way and name another project's key. what
// and tail complete the refusal's example.
errors::Result<std::string> escapedPath(std::string_view resource, std::string_view what,
                                        std::string_view tail) {
  std::string path;
  std::string_view rest = resource;
  // Takes one segment per round. "projects/p//x" yields "projects", "p" and then "", which is
  // refused; an empty resource or a trailing slash ends in the same refusal.
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return errors::Error(fmt::format(
          "kms: {} has an empty, \".\" or \"..\" segment; name the {} as Cloud KMS writes it: "
          "projects/p/locations/l/keyRings/r/cryptoKeys/k{}{}",
          text::Quote(resource), what, tail.empty() ? "" : "/", tail));
    }
    if (!path.empty()) path += '/';
    path += pathSegmentEscape(segment);
    // This must come before the line below: with no slash left, npos + 1 wraps to 0, nothing would
    // be removed, and the last segment would repeat forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

errors::Result<std::unique_ptr<provider>> newGCPProvider(std::string_view resource,
                                                         expiringTokenFetch token,
                                                         std::string quota_project) {
  // Only the start and the version part are checked here, so projects/p/cryptoKeyVersions/x passes
  // and the service judges the rest. The comparison is case-sensitive.
  if (!resource.starts_with("projects/") ||
      resource.find("/cryptoKeyVersions/") == std::string_view::npos) {
    return errors::Error(fmt::format(
        "kms: {} is not a Cloud KMS key version. Name the version, not the key: "
        "gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1#ops-kms-1 — a "
        "reference to the key alone would follow a rotation onto a public key no host trusts",
        text::Quote(resource)));
  }
  ASSIGN_OR_RETURN(std::string path, escapedPath(resource, "key version", "cryptoKeyVersions/1"));
  return std::unique_ptr<provider>(
      std::make_unique<gcpProvider>(std::string(resource), std::move(path), outside().gcp_kms,
                                    std::move(token), std::move(quota_project)));
}

constexpr std::string_view kNewKeyExample =
    "gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/ops-signing#ops-kms-1";
// The first wait for a new version to be generated, and the longest.
constexpr std::chrono::milliseconds kFirstGenerationPoll{250};
// The waits run 250, 500, 1000, 2000 and 4000 ms, and stay at 4000 from then on.
constexpr std::chrono::milliseconds kLongestGenerationPoll{4000};

// A key not made yet: projects/P/locations/L/keyRings/R/cryptoKeys/K.
struct gcpNewKey {
  std::string resource;
  std::string ring_path;  // the key ring's, escaped
  std::vector<std::string> segments;
  // Valid only for a key that parseNewKey returned, which has exactly eight segments; the index is
  // not checked here.
  std::string id() const { return segments[7]; }
};

// Each permitted character stands for itself in a URL, which lets the maker put the name into the
// query and the path unescaped.
bool validCryptoKeyID(std::string_view id) {
  return !id.empty() && id.size() <= 63 &&
         id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
             std::string_view::npos;
}

// Refuses a key version first, to give it a message of its own, then bad segments, then a wrong
// shape, then a bad key name.
errors::Result<gcpNewKey> parseNewKey(std::string_view resource) {
  if (resource.find("/cryptoKeyVersions/") != std::string_view::npos) {
    return errors::Error(fmt::format(
        "kms: {} names a key version, and a new key has none yet: name the key, and its version "
        "1 is made with it: {}",
        text::Quote(resource), kNewKeyExample));
  }
  ASSIGN_OR_RETURN(std::string path, escapedPath(resource, "key", ""));
  gcpNewKey key{.resource = std::string(resource), .ring_path = {}, .segments = {}};
  for (std::string_view rest = resource;;) {
    const size_t slash = rest.find('/');
    key.segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::vector<std::string>& g = key.segments;
  // The size is tested first, so the indexes after it are in range. The fixed words sit at 0, 2, 4
  // and 6, the caller's names at 1, 3, 5 and 7.
  if (g.size() != 8 || g[0] != "projects" || g[2] != "locations" || g[4] != "keyRings" ||
      g[6] != "cryptoKeys") {
    return errors::Error(fmt::format(
        "kms: {} is not a Cloud KMS key to make. Name the key ring and the new key in it: {}",
        text::Quote(resource), kNewKeyExample));
  }
  if (!validCryptoKeyID(g[7])) {
    return errors::Error(fmt::format(
        "kms: {} is not a name Cloud KMS gives a key: 1 to 63 letters, digits, \"_\" and \"-\"",
        text::Quote(g[7])));
  }
  // The last match is the right one because the key name has no slash. With a ring itself called
  // cryptoKeys, searching from the front would cut the ring's name off too.
  key.ring_path = path.substr(0, path.rfind("/cryptoKeys/"));
  return key;
}

// The version template's algorithm and protection level of a request.
struct gcpTemplate {
  std::string algorithm;
  std::string protection;
};

errors::Result<gcpTemplate> templateFor(const GenerateRequest& request) {
  gcpTemplate t;
  if (request.algorithm == kEd25519) {
    t.algorithm = "EC_SIGN_ED25519";
  } else if (request.algorithm == kECDSAP256) {
    t.algorithm = "EC_SIGN_P256_SHA256";
  } else {
    return errors::Format("kms: {}: {}", ErrUnknownAlgorithm,
                          text::QuoteExcerpt(request.algorithm));
  }
  // No stated level means HSM; software protection has to be asked for by name.
  if (request.protection_level.empty() || request.protection_level == "hsm") {
    t.protection = "HSM";
  } else if (request.protection_level == "software") {
    t.protection = "SOFTWARE";
  } else {
    return errors::Error(fmt::format("kms: the protection level is hsm or software, not {}",
                                     text::QuoteExcerpt(request.protection_level)));
  }
  return t;
}

// Makes one key and waits for its first version. key_id_ is never sent: it only completes the
// references printed in error messages, after the "#".
class gcpKeyMaker {
 public:
  gcpKeyMaker(gcpNewKey key, const GenerateRequest& request, tokenSource token,
              std::string quota_project)
      : key_(std::move(key)),
        key_id_(request.key_id),
        token_(std::move(token)),
        quota_project_(std::move(quota_project)) {}

  // cryptoKeys.create, then the wait for version 1; the version's resource.
  errors::Result<std::string> make(const context::Context& ctx, const gcpTemplate& t) {
    const jsonio::Value body = {
        {"purpose", "ASYMMETRIC_SIGN"},
        {"versionTemplate", {{"algorithm", t.algorithm}, {"protectionLevel", t.protection}}}};
    // A throttled create made nothing, and the key's name makes a second
    // one impossible; so it is asked again like any other call.
    auto created = retryThrottled(ctx, [&]() -> errors::Status {
      // The request and its authorisation are built anew on each attempt. The empty last argument
      // means the answer's content is not read; success alone is enough.
      return postJSON(ctx, kDisplayName,
                      at(outside().gcp_kms, fmt::format("/v1/{}/cryptoKeys?cryptoKeyId={}",
                                                        key_.ring_path, key_.id())),
                      body, gcpAuthorise(ctx, token_, quota_project_), {});
    });
    if (!created.ok()) {
      const apiError* answer = errors::As<apiError>(created.error());
      // Both the status and the text must match before the key is reported as existing already. A
      // failure that carries no API answer gives a null pointer, so that is tested first.
      if (answer != nullptr && answer->status == 409 &&
          answer->body.find("ALREADY_EXISTS") != std::string::npos) {
        return errors::Error(fmt::format(
            "kms: Cloud KMS already has the key {}; nothing was made. Name a new key, or use one "
            "of its versions: gcpkms:{}/cryptoKeyVersions/<n>#{}",
            text::Quote(key_.resource), text::EscapeControls(key_.resource, false),
            text::EscapeControls(key_id_, false)));
      }
      return std::move(created).error();
    }
    return awaitFirstVersion(ctx);
  }

 private:
  // Polls version 1 until it is ENABLED, waiting longer each time, for as
  // long as ctx lasts (its deadline, or an interrupt).
  errors::Result<std::string> awaitFirstVersion(const context::Context& ctx) {
    const std::string version = key_.resource + "/cryptoKeyVersions/1";
    const destination to = at(outside().gcp_kms, "/v1/" + key_.ring_path + "/cryptoKeys/" +
                                                     key_.id() + "/cryptoKeyVersions/1");
    for (std::chrono::milliseconds pause = kFirstGenerationPoll;;
         pause = std::min(2 * pause, kLongestGenerationPoll)) {
      // Declared inside the loop so that each poll starts from an empty state and cannot see the
      // previous answer's.
      std::string state;
      auto got = retryThrottled(ctx, [&]() -> errors::Status {
        return getJSON(
            ctx, kDisplayName, to,
            [&state](const jsonio::Value& doc) { return jsonio::ReadString(doc, "state", state); },
            gcpAuthorise(ctx, token_, quota_project_));
      });
      if (!got.ok()) return notReady(version, std::move(got).error());
      if (state == "ENABLED") return version;
      // Only PENDING_GENERATION is worth waiting on; a different state, or none, ends the polling
      // at once.
      if (state != "PENDING_GENERATION") {
        return notReady(version,
                        errors::Error(fmt::format("its state is {}", text::QuoteExcerpt(state))));
      }
      if (ctx.Wait(pause)) {
        return notReady(version,
                        errors::Format("it was still PENDING_GENERATION when the wait ended: {}",
                                       ctx.Err().error()));
      }
    }
  }

  // The key exists, and its first version cannot be used yet (or ever).
  errors::Error notReady(const std::string& version, const errors::Error& why) const {
    // The key name goes into the gcloud command as it is, since validCryptoKeyID has limited its
    // characters. The project, location and ring were not limited that way, so their control
    // characters are escaped.
    const std::vector<std::string>& g = key_.segments;
    return errors::Format(
        "kms: Cloud KMS made the key {}, and its version 1 is not ready: {}. When it is ENABLED, "
        "korvane key show --in gcpkms:{}#{} prints its line; to give it up, destroy the version "
        "with gcloud kms keys versions destroy 1 --key {} --keyring {} --location {} --project {}",
        text::Quote(key_.resource), why, text::EscapeControls(version, false),
        text::EscapeControls(key_id_, false), g[7], text::EscapeControls(g[5], false),
        text::EscapeControls(g[3], false), text::EscapeControls(g[1], false));
  }

  gcpNewKey key_;
  std::string key_id_;
  tokenSource token_;
  std::string quota_project_;
};

}  // namespace

errors::Result<std::string> createGCPKey(const context::Context& ctx, std::string_view resource,
                                         const GenerateRequest& request, tokenSource token) {
  // Name and template are both settled before a token is looked for, so a mistyped request fails
  // without contacting the service.
  ASSIGN_OR_RETURN(gcpNewKey key, parseNewKey(resource));
  ASSIGN_OR_RETURN(gcpTemplate t, templateFor(request));
  std::string quota_project;
  // A supplied token source replaces discovery completely, so quota_project stays empty and no
  // billing header is sent.
  if (token) {
    token = reusedToken(withoutExpiry(std::move(token)));
  } else {
    token = reusedToken(gcpAccessToken);
    quota_project = gcpQuotaProject();
  }
  gcpKeyMaker maker(std::move(key), request, std::move(token), std::move(quota_project));
  return maker.make(ctx, t);
}

errors::Result<std::unique_ptr<provider>> newGCPWith(std::string_view resource, tokenSource token) {
  return newGCPProvider(resource, withoutExpiry(std::move(token)), "");
}

errors::Result<std::unique_ptr<provider>> newGCP(std::string_view resource) {
  return newGCPProvider(resource, gcpAccessToken, gcpQuotaProject());
}

}  // namespace korvane::signing::backend::kms
