/*
 * Reads, signs with and creates P-256 keys held in Azure Key Vault or a Managed HSM, over the
 * service's JSON API. A textual reference is first split and checked, which fixes the host, the
 * path and the token scope; from these come either a provider for an existing key version or a
 * maker for a new key. Replies are copied into local variables through small reader callbacks and
 * then converted: a JWK becomes a public key, a raw signature becomes DER, a key identifier
 * becomes a version. Both paths take bearer tokens from a source built for the scope that matches
 * the host's suffix.
 */
#include "internal/signing/backend/kms/azure.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/jsonio/value.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::kms {
namespace {

constexpr std::string_view kDisplayName = "Azure Key Vault";
// P-256 coordinates, and the r and s of a P-256 signature, are 32 bytes each, so a JOSE signature
// or an x‖y pair is 64.
constexpr size_t kCoordinateSize = 32;
constexpr size_t kJOSESize = 2 * kCoordinateSize;

}  // namespace

// Builds the callback that copies the reply's "key" object into the caller's jwk. The callback
// holds a reference, so the jwk must outlive the request. A reply with no "key", or a null one, is
// not an error here: the fields stay as they were, and fromJWK then refuses the empty kty with its
// own message.
jsonTarget jwkInto(jwk& key) {
  return [&key](const jsonio::Value& doc) -> errors::Status {
    const jsonio::Value* k = jsonio::Member(doc, "key");
    if (k == nullptr || k->is_null()) return errors::Ok();
    RETURN_IF_ERROR(jsonio::ReadString(*k, "kty", key.kty));
    RETURN_IF_ERROR(jsonio::ReadString(*k, "crv", key.crv));
    RETURN_IF_ERROR(jsonio::ReadString(*k, "x", key.x));
    return jsonio::ReadString(*k, "y", key.y);
  };
}

namespace {

// The vault host of a reference, or the tests' replacement.
destination vaultAt(std::string_view host, std::string_view rest) {
  // The replacement takes the place of the host alone; the path and query go through unchanged, so
  // a test server sees the same request targets as a real vault.
  if (outside().azure_vault) return at(*outside().azure_vault, rest);
  return atHost(host, rest);
}

// One existing key version. Its public key and its signatures are fetched from URLs built on the
// same key_.path, so both concern the version the reference named.
class azureProvider final : public provider {
 public:
  azureProvider(azureKey key, expiringTokenFetch token)
      : key_(std::move(key)), token_(reusedToken(std::move(token))) {}

  std::string name() const override { return std::string(kDisplayName); }
  std::string reference() const override { return key_.key_url; }

  // The reader fills key during the request, and conversion starts after the request has
  // succeeded, so a failed fetch is reported as such and not as a malformed key.
  errors::Result<fetchedKey> publicKey(const context::Context& ctx) override {
    jwk key;
    RETURN_IF_ERROR(getJSON(ctx, kDisplayName,
                            to(fmt::format("{}?api-version={}", key_.path, kKeyVaultAPIVersion)),
                            jwkInto(key), authorise(ctx)));
    return fromJWK(key);
  }

  // Turns the JWK's separate x and y into one curve point. It is static and uses no provider
  // state, so jwkPublicKey can run the same checks without a key reference or a token.
  static errors::Result<fetchedKey> fromJWK(const jwk& key) {
    if (key.kty.empty()) return errors::Error("kms: Azure Key Vault returned a key with no type");
    // EC-HSM marks an EC key held in hardware; its public half has the same crv, x and y, so both
    // types take the same route.
    if (key.kty != "EC" && key.kty != "EC-HSM") {
      return unsupportedAlgorithm(
          kDisplayName,
          fmt::format("a {} key. Key Vault has no EdDSA algorithm and no OKP key type, so an "
                      "ed25519 key cannot exist there: create a P-256 key and use the ecdsa-p256 "
                      "line",
                      key.kty));
    }
    // An absent curve is refused too, since an empty crv does not equal "P-256".
    if (key.crv != "P-256") {
      return unsupportedAlgorithm(kDisplayName, "a key on curve " + key.crv);
    }
    auto x = crypto::Base64URLDecode(key.x);
    if (!x.ok())
      return errors::Format("kms: the key's x coordinate is not base64url: {}", x.error());
    auto y = crypto::Base64URLDecode(key.y);
    if (!y.ok())
      return errors::Format("kms: the key's y coordinate is not base64url: {}", y.error());
    // An uncompressed point is 65 bytes: the marker 0x04, x in bytes 1 to 32 and y in bytes 33 to
    // 64. Starting from zeros matters, because a coordinate shorter than 32 bytes leaves its
    // leading bytes untouched and they must read as zero.
    std::string point(1 + kJOSESize, '\0');
    point[0] = '\x04';
    place(point, 1, *x);
    place(point, 1 + kCoordinateSize, *y);
    auto pub = ECDSAPublicKey::FromPoint("P-256", point);
    if (!pub.ok()) {
      return errors::Format(
          "kms: Azure Key Vault returned coordinates that are not a P-256 point: {}", pub.error());
    }
    return fetchedKey{.key = std::move(*pub), .algorithm = signing::Algorithm(kECDSAP256)};
  }

  // Signs remotely: the payload is hashed here and the digest is sent, so the request stays small
  // whatever the payload's size. The answer is a raw r‖s pair in base64url, which derFromJOSE
  // turns into the DER form this method returns.
  errors::Result<std::string> sign(const context::Context& ctx, const signing::Algorithm& algorithm,
                                   std::string_view payload) override {
    // Checked before the request is built, so an algorithm this key cannot serve costs no remote
    // signature.
    if (algorithm.Text() != kECDSAP256) {
      return unsupportedAlgorithm(kDisplayName, "asked for " + algorithm.Text());
    }
    // ES256 is ECDSA on P-256 with SHA-256, so "value" has to be the SHA-256 digest of the
    // payload, not the payload itself.
    const jsonio::Value request = {{"alg", "ES256"},
                                   {"value", crypto::Base64URLEncode(sha256Sum(payload))}};
    std::string value;
    RETURN_IF_ERROR(postJSON(
        ctx, kDisplayName,
        to(fmt::format("{}/sign?api-version={}", key_.path, kKeyVaultAPIVersion)), request,
        authorise(ctx),
        [&value](const jsonio::Value& doc) { return jsonio::ReadString(doc, "value", value); }));
    auto jose = crypto::Base64URLDecode(value);
    if (!jose.ok()) {
      return errors::Format("kms: Azure Key Vault returned a signature that is not base64url: {}",
                            jose.error());
    }
    return derFromJOSE(*jose);
  }

 private:
  // A coordinate fills the end of its 32-byte field; of a longer one only
  // the first 32 bytes are taken.
  static void place(std::string& point, size_t at, std::string_view coordinate) {
    if (coordinate.size() > kCoordinateSize) coordinate = coordinate.substr(0, kCoordinateSize);
    // Right-aligns the coordinate as a big-endian number. A 31-byte x with at = 1 is written from
    // offset 1 + 32 - 31 = 2, leaving byte 1 as the zero pad. The replaced and inserted lengths
    // are equal, so the point keeps its 65 bytes.
    point.replace(at + kCoordinateSize - coordinate.size(), coordinate.size(), coordinate);
  }

  destination to(std::string_view rest) const { return vaultAt(key_.host, rest); }

  requestHook authorise(const context::Context& ctx) const { return bearerHook(ctx, token_); }

  azureKey key_;
  // Shared by publicKey and sign, both of which reach it through authorise.
  tokenSource token_;
};

}  // namespace

errors::Result<fetchedKey> jwkPublicKey(const jwk& key) { return azureProvider::fromJWK(key); }

namespace {

// Keeps empty parts, so callers can detect doubled slashes: "keys/a" gives 2 parts, "keys//a"
// gives 3 with an empty middle, and "" gives one empty part. The parts are views into s and are
// valid as long as its characters are.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find('/');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

namespace {

// A reference's vault host, checked, and the path after it.
struct vaultPath {
  std::string_view host;
  std::string_view suffix;  // kKeyVaultSuffix or kManagedHSMSuffix
  std::string_view path;
};

// Separates host from path at the first slash and checks the host, leaving the path to the caller,
// because existing and new keys need different shapes. The example is the hint appended when there
// is no slash at all.
errors::Result<vaultPath> splitVault(std::string_view resource, std::string_view example) {
  const size_t slash = resource.find('/');
  if (slash == std::string_view::npos) {
    return errors::Error(
        fmt::format("kms: {} is not a Key Vault key. {}", text::Quote(resource), example));
  }
  const std::string_view host = resource.substr(0, slash);
  if (host.find_first_of(":@") != std::string_view::npos) {
    return errors::Error(fmt::format(
        "kms: {} is not a bare vault host; the transport is always https and is not part of the "
        "reference",
        text::Quote(host)));
  }
  std::string_view matched;
  for (std::string_view suffix : {kKeyVaultSuffix, kManagedHSMSuffix}) {
    // The strict size comparison refuses a host that is nothing but the suffix, since that names
    // no vault.
    if (host.size() > suffix.size() && host.ends_with(suffix)) {
      matched = suffix;
      break;
    }
  }
  if (matched.empty()) {
    return errors::Error(fmt::format(
        "kms: {} is not an Azure vault host; it must end in {} or {}. That is checked because "
        "this host decides where the payload is sent and whose public key ends up in a fleet's "
        "trusted-signers",
        text::Quote(host), kKeyVaultSuffix, kManagedHSMSuffix));
  }
  // The suffix test looks at the end of the host alone, so odd characters earlier in it would
  // still pass; this test covers the whole name.
  if (!http::ValidHostName(host)) {
    return errors::Error(fmt::format(
        "kms: {} is not a DNS host name (letters, digits and hyphens in labels joined by dots). "
        "That is checked because this host decides where the token and the payload are sent",
        text::Quote(host)));
  }
  // The separating slash is dropped: "ops-vault.vault.azure.net/keys/ops-signing" gives the path
  // "keys/ops-signing".
  return vaultPath{host, matched, resource.substr(slash + 1)};
}

// The two services take tokens for different scopes. Callers pass the suffix splitVault matched,
// so whatever is not the Managed HSM suffix is the Key Vault one.
std::string scopeOf(std::string_view suffix) {
  return std::string(suffix == kManagedHSMSuffix ? kManagedHSMScope : kKeyVaultScope);
}

}  // namespace

// Accepts <host>/keys/<name>/<version> and fills in what a provider needs: host, escaped request
// path, readable URL and token scope.
errors::Result<azureKey> parseAzureKey(std::string_view resource) {
  ASSIGN_OR_RETURN(
      vaultPath vault,
      splitVault(resource,
                 "Name the vault host and the key version: "
                 "azurekms:ops-vault.vault.azure.net/keys/ops-signing/6f0c2e…#ops-kms-1"));
  const std::string_view host = vault.host;
  std::string_view path = vault.path;
  // Kept before the slashes are trimmed, so the error quotes the path as it was given.
  const std::string_view written = path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::vector<std::string_view> parts = splitSlash(path);
  // Dot segments are refused because percent-escaping normally leaves dots alone, and URL handling
  // may resolve "." or ".." into a different path.
  const auto segment = [](std::string_view part) {
    return !part.empty() && part != "." && part != "..";
  };
  // Slashes at the ends were trimmed, so "/keys/a/b/" passes as three parts, while "keys/a//b" has
  // four and "keys/a" has two, and both are refused.
  if (parts.size() != 3 || parts[0] != "keys" || !segment(parts[1]) || !segment(parts[2])) {
    return errors::Error(fmt::format(
        "kms: {} does not name a key version. Name the version explicitly: "
        "keys/<name>/<version> — a reference without one follows a rotation onto a public key no "
        "host trusts",
        text::Quote(written)));
  }
  azureKey key;
  key.host = std::string(host);
  // Escaped, so that a "#" or "?" in a name or version stays in its segment
  // instead of cutting off the query.
  key.path = fmt::format("/keys/{}/{}", pathSegmentEscape(parts[1]), pathSegmentEscape(parts[2]));
  // The unescaped form, which the provider returns as its reference; requests use key.path
  // instead.
  key.key_url = fmt::format("https://{}/keys/{}/{}", key.host, parts[1], parts[2]);
  key.scope = scopeOf(vault.suffix);
  return key;
}

// Converts the fixed-width r‖s pair, 32 bytes each, to DER. A zero component gets its own message
// because the length would be right in that case, and a message about size would mislead.
errors::Result<std::string> derFromJOSE(std::string_view jose) {
  auto der = crypto::ECDSASignatureFromRS(jose, kCoordinateSize);
  if (der.ok()) return der;
  if (errors::Is(der.error(), crypto::ErrRSZero)) {
    return errors::Error("kms: Azure Key Vault returned an ECDSA signature with a zero component");
  }
  return errors::Error(fmt::format(
      "kms: Azure Key Vault returned a {}-byte ES256 signature, expected {} (a P-256 r‖s pair)",
      jose.size(), kJOSESize));
}

namespace {

constexpr std::string_view kNewKeyExample =
    "azurekms:ops-vault.vault.azure.net/keys/ops-signing#ops-kms-1";
constexpr size_t kMaxKeyName = 127;

// A key not made yet: <vault host>/keys/<name>.
struct azureNewKey {
  std::string host;
  std::string name;  // letters, digits and "-" only: safe in a path as is
  std::string scope;
  // Kept from the matched suffix so that keyTypeFor can refuse software protection without parsing
  // the host again.
  bool managed_hsm = false;
  std::string url() const { return fmt::format("https://{}/keys/{}", host, name); }
};

// The counterpart of parseAzureKey for a key that has no version yet. Only trailing slashes are
// trimmed here, so a path with an extra leading slash begins with an empty part and is refused.
errors::Result<azureNewKey> parseNewAzureKey(std::string_view resource) {
  ASSIGN_OR_RETURN(vaultPath vault,
                   splitVault(resource, fmt::format("Name the vault host and the key to make: {}",
                                                    kNewKeyExample)));
  std::string_view path = vault.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::vector<std::string_view> parts = splitSlash(path);
  // Tested before the general shape check, so that someone who pastes a full version reference
  // learns which part to drop.
  if (parts.size() == 3 && parts[0] == "keys") {
    return errors::Error(fmt::format(
        "kms: {} names a key version, and a new key has none yet: name the key, and Key Vault "
        "gives its first version a name: {}",
        text::Quote(resource), kNewKeyExample));
  }
  if (parts.size() != 2 || parts[0] != "keys") {
    return errors::Error(fmt::format(
        "kms: {} is not a Key Vault key to make. Name the vault host and the new key: {}",
        text::Quote(resource), kNewKeyExample));
  }
  const std::string_view name = parts[1];
  // This character set is what lets the name go into request paths and URLs without escaping;
  // widening it would mean escaping the name in azureKeyMaker too.
  if (name.empty() || name.size() > kMaxKeyName ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
          std::string_view::npos) {
    return errors::Error(fmt::format(
        "kms: {} is not a name Key Vault gives a key: 1 to {} letters, digits and \"-\"",
        text::Quote(name), kMaxKeyName));
  }
  return azureNewKey{.host = std::string(vault.host),
                     .name = std::string(name),
                     .scope = scopeOf(vault.suffix),
                     .managed_hsm = vault.suffix == kManagedHSMSuffix};
}

// The key type to ask for; nothing is asked for a key Key Vault cannot hold.
errors::Result<std::string> keyTypeFor(const azureNewKey& key, const GenerateRequest& request) {
  // Answered apart from unknown algorithms, since this one is known to the program but cannot be
  // held by the service.
  if (request.algorithm == kEd25519) {
    return errors::Error(
        "kms: Azure Key Vault has no Ed25519 keys (no EdDSA algorithm and no OKP key type), so "
        "nothing was asked of it. Make a P-256 key with --algorithm ecdsa-p256");
  }
  if (request.algorithm != kECDSAP256) {
    return errors::Format("kms: {}: {}", ErrUnknownAlgorithm,
                          text::QuoteExcerpt(request.algorithm));
  }
  // Hardware is the default: an empty level gives EC-HSM, and a software key has to be asked for
  // by name.
  if (request.protection_level.empty() || request.protection_level == "hsm") {
    return std::string("EC-HSM");
  }
  if (request.protection_level != "software") {
    return errors::Error(fmt::format("kms: the protection level is hsm or software, not {}",
                                     text::QuoteExcerpt(request.protection_level)));
  }
  // Reached only with "software", as the other levels have already returned.
  if (key.managed_hsm) {
    return errors::Error(
        "kms: a Managed HSM keeps every key in its HSMs; leave --protection-level out, or give "
        "hsm");
  }
  return std::string("EC");
}

// The "kid" of a key bundle's "key".
jsonTarget kidInto(std::string& kid) {
  return [&kid](const jsonio::Value& doc) -> errors::Status {
    const jsonio::Value* k = jsonio::Member(doc, "key");
    return k == nullptr || k->is_null() ? errors::Ok() : jsonio::ReadString(*k, "kid", kid);
  };
}

// The version a key identifier names for the key name: letters and digits
// after ".../keys/<name>/"; "" when it names none.
std::string versionIn(std::string_view kid, std::string_view name) {
  // With name "ops", a kid ending in "/keys/ops/6f0c" gives "6f0c". The slash after the name keeps
  // "ops" from matching a key called "ops-2", and a kid that stops at the name gives "".
  const std::string prefix = fmt::format("/keys/{}/", name);
  const size_t at = kid.rfind(prefix);
  if (at == std::string_view::npos) return "";
  const std::string_view version = kid.substr(at + prefix.size());
  if (version.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
      std::string_view::npos) {
    return "";
  }
  return std::string(version);
}

// Makes one new key in two steps, a lookup of the name and then the create, both using the same
// host, name and token source.
class azureKeyMaker {
 public:
  azureKeyMaker(azureNewKey key, std::string key_id, tokenSource token)
      : key_(std::move(key)), key_id_(std::move(key_id)), token_(std::move(token)) {}

  // The name must be free (Key Vault's create would add a version to a key
  // of that name without a word); then keys/{name}/create. The new
  // version's resource.
  errors::Result<std::string> make(const context::Context& ctx, std::string_view kty) {
    // Must come before the create: once that request succeeds on a taken name, the extra version
    // already exists.
    RETURN_IF_ERROR(nameIsFree(ctx));
    const jsonio::Value body = {{"crv", "P-256"},
                                {"key_ops", jsonio::Value::array({"sign", "verify"})},
                                {"kty", std::string(kty)}};
    std::string kid;
    // Not retried: a second create would add a second version silently.
    RETURN_IF_ERROR(postJSON(ctx, kDisplayName,
                             vaultAt(key_.host, fmt::format("/keys/{}/create?api-version={}",
                                                            key_.name, kKeyVaultAPIVersion)),
                             body, bearerHook(ctx, token_), kidInto(kid)));
    const std::string version = versionIn(kid, key_.name);
    // The key exists by this point, so the error names it and gives the commands to inspect or
    // delete it; a plain failure would suggest that nothing had been made.
    if (version.empty()) {
      return errors::Error(fmt::format(
          "kms: Azure Key Vault made the key {} and named its version unreadably ({}); see its "
          "versions with az keyvault key list-versions --id {}, or remove it with az keyvault key "
          "delete --id {}",
          key_.url(), text::QuoteExcerpt(kid), key_.url(), key_.url()));
    }
    // Host first and no scheme, the same shape parseAzureKey accepts, so the result can serve
    // directly as the resource of the new key.
    return fmt::format("{}/keys/{}/{}", key_.host, key_.name, version);
  }

 private:
  errors::Status nameIsFree(const context::Context& ctx) {
    std::string kid;
    // Unlike the create, this is a read, so repeating it when throttled changes nothing in the
    // vault.
    auto found = retryThrottled(ctx, [&]() -> errors::Status {
      return getJSON(ctx, kDisplayName,
                     vaultAt(key_.host, fmt::format("/keys/{}?api-version={}", key_.name,
                                                    kKeyVaultAPIVersion)),
                     kidInto(kid), bearerHook(ctx, token_));
    });
    // Success is the bad case here: the lookup found a key. If its version cannot be read, the
    // suggested command shows the placeholder "<version>" instead.
    if (found.ok()) {
      const std::string version = versionIn(kid, key_.name);
      return errors::Error(fmt::format(
          "kms: Azure Key Vault already has the key {}; nothing was made, since a create there "
          "would only add a version to it. Name a new key, or use its current version with "
          "korvane key show --in azurekms:{}/keys/{}/{}#{}",
          key_.url(), key_.host, key_.name, version.empty() ? "<version>" : version,
          text::EscapeControls(key_id_, false)));
    }
    // Only Key Vault's own word that no key has the name will do: any other
    // answer could hide a key a create would add a version to.
    const apiError* answer = errors::As<apiError>(found.error());
    // Both the status and the error code in the body are required, since a 404 alone could come
    // from something other than a missing key.
    if (answer != nullptr && answer->status == 404 &&
        answer->body.find("KeyNotFound") != std::string::npos) {
      return errors::Ok();
    }
    // The lookup's own error goes back to make, which stops before creating anything.
    return found;
  }

  azureNewKey key_;
  std::string key_id_;
  tokenSource token_;
};

}  // namespace

// Creates the key and returns the resource of its first version. The reference and the request are
// fully checked before a token source is built, so bad input causes no network traffic.
errors::Result<std::string> createAzureKey(const context::Context& ctx, std::string_view resource,
                                           const GenerateRequest& request,
                                           scopedTokenSource token) {
  ASSIGN_OR_RETURN(azureNewKey key, parseNewAzureKey(resource));
  ASSIGN_OR_RETURN(std::string kty, keyTypeFor(key, request));
  expiringTokenFetch fetch;
  if (token) {
    // The scope is copied into the closure because key is moved into the maker below, while the
    // token is fetched later. For the same reason kty is worked out before that move.
    fetch = withoutExpiry([token = std::move(token), scope = key.scope](const context::Context& c) {
      return token(c, scope);
    });
  } else {
    // With no token source supplied, tokens come from azureAccessToken, as they do in newAzure.
    fetch = [scope = key.scope](const context::Context& c) { return azureAccessToken(c, scope); };
  }
  azureKeyMaker maker(std::move(key), request.key_id, reusedToken(std::move(fetch)));
  return maker.make(ctx, kty);
}

// Builds a provider whose tokens come from the caller. The source is passed through withoutExpiry
// because it returns a token with no lifetime, while the provider expects a fetch that reports
// one.
errors::Result<std::unique_ptr<provider>> newAzureWith(std::string_view resource,
                                                       scopedTokenSource token) {
  ASSIGN_OR_RETURN(azureKey key, parseAzureKey(resource));
  expiringTokenFetch fetch =
      withoutExpiry([token = std::move(token), scope = key.scope](const context::Context& c) {
        return token(c, scope);
      });
  return std::unique_ptr<provider>(
      std::make_unique<azureProvider>(std::move(key), std::move(fetch)));
}

errors::Result<std::unique_ptr<provider>> newAzure(std::string_view resource) {
  ASSIGN_OR_RETURN(azureKey key, parseAzureKey(resource));
  // The closure owns its copy of the scope, so it stays usable after key has been moved into the
  // provider.
  expiringTokenFetch fetch = [scope = key.scope](const context::Context& c) {
    return azureAccessToken(c, scope);
  };
  return std::unique_ptr<provider>(
      std::make_unique<azureProvider>(std::move(key), std::move(fetch)));
}

}  // namespace korvane::signing::backend::kms
