// The create calls of FakeCloud's Cloud KMS and Key Vault: each request held
// to the shape its REST document gives (only the members the resource has,
// of their types, the values key generate may ask for), the keys made kept
// and served by the key versions' own routes.
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/fakes.h"

namespace korvane::signing::backend::kms::fakes {
namespace {

using nlohmann::json;

// Each reply in these routes, good or bad, is written here, so body and content type are set
// together with the status.
void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Google's error shape: a canonical status beside the HTTP one.
void googleError(httplib::Response& res, int status, const std::string& code,
                 const std::string& message) {
  // The HTTP status goes out twice, as the response status and as error.code, while the canonical
  // name sits in error.status.
  answer(res, status, json{{"error", {{"code", status}, {"message", message}, {"status", code}}}});
}

// Key Vault's error shape.
void vaultError(httplib::Response& res, int status, const std::string& code,
                const std::string& message) {
  // Unlike Google's shape, error.code here is the text code and the number appears only as the
  // HTTP status.
  answer(res, status, json{{"error", {{"code", code}, {"message", message}}}});
}

// Refuses any member outside the list, but says nothing of members that are absent: an empty
// object passes. Callers check is_object() first, as items() on an array would give indexes as
// names.
bool onlyMembers(const json& body, std::initializer_list<const char*> members) {
  for (const auto& [name, value] : body.items()) {
    if (std::find_if(members.begin(), members.end(), [&](const char* m) { return name == m; }) ==
        members.end()) {
      return false;
    }
  }
  return true;
}

// Here allowed is a set of single characters, not a pattern, so a range must be spelled out in
// full. The limit is inclusive: with longest 63, a text of 63 characters passes and one of 64 does
// not. Empty text is refused.
bool matchesOnly(const std::string& text, size_t longest, const char* allowed) {
  return !text.empty() && text.size() <= longest &&
         text.find_first_not_of(allowed) == std::string::npos;
}

// Makes 32 lower-case hex characters from 16 random bytes, high half first: byte 0xa7 becomes
// "a7". Throws when RAND_bytes does not report success, so a version is never built from unfilled
// bytes.
std::string randomVersion() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("fakes: RAND_bytes");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The JWK Key Vault answers with for a P-256 key.
json jwkOf(const signing::testing::TestKey& key, const std::string& kid, const std::string& kty) {
  // The kty is echoed as the caller gives it, so a key asked for as EC-HSM is answered as EC-HSM
  // though the key itself is made in software. The inner braces of key_ops hold plain strings, not
  // pairs, so they become a JSON array.
  json out = {{"kid", kid}, {"kty", kty}, {"key_ops", {"sign", "verify"}}, {"crv", "P-256"}};
  if (const auto* ec = std::get_if<ECDSAPublicKey>(&key.key)) {
    const std::string& point = ec->Point();
    // The point is one format byte followed by X and Y of equal length. For an uncompressed P-256
    // point of 65 bytes, half is (65 - 1) / 2 = 32, so x is bytes 1 to 32 and y is bytes 33 to 64.
    const size_t half = (point.size() - 1) / 2;
    out["x"] = crypto::Base64URLEncode(point.substr(1, half));
    out["y"] = crypto::Base64URLEncode(point.substr(1 + half));
  }
  return out;
}

}  // namespace

// The two settings act at different times. The poll count is copied into a key when it is created,
// so a change reaches later keys only; the final state is read on each lookup, so a change also
// reaches keys already made.
void FakeCloud::SetGoogleGeneration(int pending_polls, std::string final_state) {
  const std::lock_guard lock(mu_);
  google_pending_polls_ = pending_polls;
  google_final_state_ = std::move(final_state);
}

// A non-empty kid replaces the one in the create answer only; the stored version, MadeKeys and the
// GET route keep the real one. An empty string brings back the kid built from the request.
void FakeCloud::SetAzureCreateKid(std::string kid) {
  const std::lock_guard lock(mu_);
  azure_create_kid_ = std::move(kid);
}

// Returns a copy taken under the lock, in order of creation across both services. Google entries
// are full CryptoKey names, Key Vault entries are name/version.
std::vector<std::string> FakeCloud::MadeKeys() const {
  const std::lock_guard lock(mu_);
  return made_;
}

// The caller must hold mu_, since this reads the map the routes change and takes no lock itself.
// It returns null for a made key that is not usable yet, and then leaves algorithm untouched.
const signing::testing::TestKey* FakeCloud::googleKeyLocked(const std::string& version,
                                                            std::string& algorithm) const {
  const std::string first = "/cryptoKeyVersions/1";
  if (version.ends_with(first)) {
    // Made keys are stored under the CryptoKey name, so the suffix is cut off first:
    // projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1 is looked up as
    // projects/p/locations/l/keyRings/r/cryptoKeys/k.
    const auto made = google_made_.find(version.substr(0, version.size() - first.size()));
    if (made != google_made_.end()) {
      // Only a version that got to ENABLED is usable.
      if (made->second.pending > 0 || google_final_state_ != "ENABLED") return nullptr;
      algorithm = made->second.algorithm;
      return &made->second.key;
    }
  }
  // A name that was not made through the create route gets the fake's preset key and algorithm.
  algorithm = google_algorithm_;
  return &google_key_;
}

// The caller must hold mu_ and finish with the pointer before letting go: a later create for the
// same name appends to the vector, which may move its keys. Without a match on both name and
// version, the preset key is returned.
const signing::testing::TestKey* FakeCloud::azureKeyLocked(const std::string& name,
                                                           const std::string& version) const {
  const auto made = azure_made_.find(name);
  if (made != azure_made_.end()) {
    for (const madeKey& k : made->second) {
      if (k.version == version) return &k.key;
    }
  }
  return &azure_key_;
}

// The handlers capture this and run on the server's threads, so the FakeCloud must outlive the
// server and shared state is touched under mu_.
void FakeCloud::mountGoogleCreate(httplib::Server& server) {
  server.Post(
      R"(/v1/(projects/[^/]+/locations/[^/]+/keyRings/[^/]+)/cryptoKeys)",
      [this](const httplib::Request& req, httplib::Response& res) {
        // Called before any check, so requests that are refused below are passed to it too.
        record(req);
        if (!authorised(req, res)) return;
        if (req.get_header_value("Content-Type") != "application/json") {
          return googleError(res, 400, "INVALID_ARGUMENT", "wrong content type");
        }
        const std::string id = req.get_param_value("cryptoKeyId");
        if (!matchesOnly(id, 63,
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-")) {
          return googleError(res, 400, "INVALID_ARGUMENT", "cryptoKeyId");
        }
        // A CryptoKey resource, of which key generate sets purpose and the
        // version template's algorithm and protection level.
        const json in = json::parse(req.body, nullptr, false);
        // The order matters: versionTemplate is known to exist and be an object before it is
        // indexed, as operator[] on a const json needs the member to be there. Permitted members
        // that are not read later, such as labels, are accepted and left out of the answer.
        if (!in.is_object() ||
            !onlyMembers(in, {"name", "primary", "purpose", "createTime", "nextRotationTime",
                              "rotationPeriod", "versionTemplate", "labels", "importOnly",
                              "destroyScheduledDuration", "cryptoKeyBackend",
                              "keyAccessJustificationsPolicy"}) ||
            in.value("purpose", "") != "ASYMMETRIC_SIGN" || !in.contains("versionTemplate") ||
            !in["versionTemplate"].is_object() ||
            !onlyMembers(in["versionTemplate"], {"algorithm", "protectionLevel"})) {
          return googleError(res, 400, "INVALID_ARGUMENT", "CryptoKey shape");
        }
        const std::string algorithm = in["versionTemplate"].value("algorithm", "");
        // A missing protection level counts as SOFTWARE, while a missing algorithm becomes empty
        // text and is refused below.
        const std::string protection = in["versionTemplate"].value("protectionLevel", "SOFTWARE");
        if ((algorithm != "EC_SIGN_P256_SHA256" && algorithm != "EC_SIGN_ED25519") ||
            (protection != "HSM" && protection != "SOFTWARE")) {
          return googleError(res, 400, "INVALID_ARGUMENT", "algorithm or protection level");
        }
        const std::string name = req.matches[1].str() + "/cryptoKeys/" + id;
        // Held from the duplicate check through the insert, so of two simultaneous creates with
        // one name, one succeeds and the other gets 409.
        const std::lock_guard lock(mu_);
        if (google_made_.count(name) != 0) {
          return googleError(res, 409, "ALREADY_EXISTS", "CryptoKey " + name + " already exists.");
        }
        google_made_.emplace(
            name, madeKey{.key = algorithm == "EC_SIGN_ED25519" ? signing::testing::NewEd25519()
                                                                : signing::testing::NewEC("P-256"),
                          .algorithm = algorithm,
                          .protection = protection,
                          .pending = google_pending_polls_,
                          .version = "1"});
        made_.push_back(name);
        answer(
            res, 200,
            json{{"name", name},
                 {"purpose", "ASYMMETRIC_SIGN"},
                 {"createTime", "2026-01-01T00:00:00.000000Z"},
                 {"versionTemplate", {{"protectionLevel", protection}, {"algorithm", algorithm}}},
                 {"destroyScheduledDuration", "2592000s"}});
      });
  // The last group excludes a colon, so a path with a verb after the version, such as
  // 1:asymmetricSign, does not match this route.
  server.Get(
      R"(/v1/(projects/[^/]+/locations/[^/]+/keyRings/[^/]+/cryptoKeys/[^/]+)/cryptoKeyVersions/([^/:]+))",
      [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (!authorised(req, res)) return;
        const std::lock_guard lock(mu_);
        const auto made = google_made_.find(req.matches[1].str());
        if (made == google_made_.end() || req.matches[2].str() != "1") {
          return googleError(res, 404, "NOT_FOUND", "CryptoKeyVersion not found.");
        }
        std::string state = google_final_state_;
        // Each poll uses up one pending count. With a count of 2, the first two GETs answer
        // PENDING_GENERATION and the third the final state; googleKeyLocked refuses the key until
        // the count is 0.
        if (made->second.pending > 0) {
          --made->second.pending;
          state = "PENDING_GENERATION";
        }
        answer(res, 200,
               json{{"name", req.matches[1].str() + "/cryptoKeyVersions/1"},
                    {"state", state},
                    {"protectionLevel", made->second.protection},
                    {"algorithm", made->second.algorithm},
                    {"createTime", "2026-01-01T00:00:00.000000Z"}});
      });
}

void FakeCloud::mountAzureCreate(httplib::Server& server) {
  // The latest version of a key, which key generate asks for to learn that
  // the name is free.
  server.Get(R"(/keys/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    if (req.get_param_value("api-version") != "7.4") {
      return vaultError(res, 400, "BadParameter", "api-version");
    }
    const std::string name = req.matches[1].str();
    const std::lock_guard lock(mu_);
    const auto made = azure_made_.find(name);
    if (made == azure_made_.end()) {
      return vaultError(res, 404, "KeyNotFound",
                        "A key with (name/id) " + name + " was not found in this key vault.");
    }
    // Create appends, so the last element is the newest version.
    const madeKey& latest = made->second.back();
    answer(res, 200,
           json{{"key", jwkOf(latest.key,
                              "https://" + req.get_header_value("Host") + "/keys/" + name + "/" +
                                  latest.version,
                              latest.algorithm)},
                {"attributes", {{"enabled", true}}}});
  });
  server.Post(
      R"(/keys/([^/]+)/create)", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (!authorised(req, res)) return;
        if (req.get_param_value("api-version") != "7.4") {
          return vaultError(res, 400, "BadParameter", "api-version");
        }
        if (req.get_header_value("Content-Type") != "application/json") {
          return vaultError(res, 400, "BadParameter", "content type");
        }
        const std::string name = req.matches[1].str();
        if (!matchesOnly(name, 127,
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-")) {
          return vaultError(res, 400, "BadParameter", "key name");
        }
        // KeyCreateParameters; key generate asks for a P-256 key that signs.
        const json in = json::parse(req.body, nullptr, false);
        if (!in.is_object() || !onlyMembers(in, {"kty", "key_size", "public_exponent", "key_ops",
                                                 "attributes", "tags", "crv", "release_policy"})) {
          return vaultError(res, 400, "BadParameter", "KeyCreateParameters shape");
        }
        const std::string kty = in.value("kty", "");
        // A missing key_ops becomes an empty array, which the check below refuses, so the
        // operations must be asked for explicitly.
        const json ops = in.value("key_ops", json::array());
        if ((kty != "EC" && kty != "EC-HSM") || in.value("crv", "") != "P-256" || !ops.is_array() ||
            ops.empty() || in.contains("key_size") || in.contains("public_exponent")) {
          return vaultError(res, 400, "BadParameter", "kty, crv or key_ops");
        }
        // Either operation alone is enough, and an element that is not a string compares unequal
        // to both and is refused. The answer lists sign and verify whichever was asked for.
        for (const json& op : ops) {
          if (op != "sign" && op != "verify")
            return vaultError(res, 400, "BadParameter", "key_ops");
        }
        const std::lock_guard lock(mu_);
        // As Key Vault does: a name that exists gets a new version.
        std::vector<madeKey>& versions = azure_made_[name];
        versions.push_back(madeKey{.key = signing::testing::NewEC("P-256"),
                                   .algorithm = kty,
                                   .protection = {},
                                   .pending = 0,
                                   .version = randomVersion()});
        // This reference points into the vector and stays valid because the lock, held until the
        // handler returns, keeps another create from appending.
        const madeKey& made = versions.back();
        made_.push_back(name + "/" + made.version);
        const std::string kid =
            azure_create_kid_.empty()
                ? "https://" + req.get_header_value("Host") + "/keys/" + name + "/" + made.version
                : azure_create_kid_;
        answer(res, 200,
               json{{"key", jwkOf(made.key, kid, kty)},
                    {"attributes",
                     {{"enabled", true},
                      {"created", 1767225600},
                      {"updated", 1767225600},
                      {"recoveryLevel", "Recoverable+Purgeable"},
                      {"recoverableDays", 90}}}});
      });
}

}  // namespace korvane::signing::backend::kms::fakes
