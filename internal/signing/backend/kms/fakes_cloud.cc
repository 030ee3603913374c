/*
 * Plays Google, Azure and AWS over HTTP so that signing clients can be run against real requests
 * and real signatures. Mount registers the routes; a handler typically records the request, checks
 * it much as the service would, looks at fault_ for a configured failure, and answers with a
 * token, a credential or a signature by a test key. Tokens from the token routes are what
 * authorised accepts on the key routes. Settings and the request log share mu_, and hold parks a
 * hanging request until Release. CloudTest mounts one fake on an HTTPS and an HTTP server and
 * points the outside table at both.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/crc32c/crc32c.h"
#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/fakes.h"

namespace korvane::signing::backend::kms::fakes {
namespace {

using nlohmann::json;

// The checksum travels as decimal text, not as a JSON number, so a request that sends it as a
// number fails the comparison in asymmetricSign.
std::string crcText(std::string_view data) { return std::to_string(crc32c::Value(data)); }
// One off the true value, yet still a well-formed number, so a client has to fail on comparing it
// and not on parsing it.
std::string crcTextOff(std::string_view data) { return std::to_string(crc32c::Value(data) + 1); }

void answer(httplib::Response& res, int status, const std::string& body,
            const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

void error(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json{{"error", {{"code", status}, {"message", message}}}}.dump());
}

std::string b64(std::string_view data) { return crypto::Base64Encode(data); }

// Input that does not decode becomes an empty string instead of an error; for a digest, the
// 32-byte check then refuses it.
std::string b64Decode(const std::string& text) {
  auto r = crypto::Base64Decode(text);
  return r.ok() ? *r : std::string();
}

std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xAF would be negative and the shift would index before
    // the table; as unsigned it gives a, then f.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because the signing key derivation feeds each result in as
// the next key.
std::string hmacOf(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string sha256Hex(const std::string& data) {
  const crypto::SHA256Digest d = crypto::SHA256(data);
  return hexOf(std::string(d.begin(), d.end()));
}

// What AWS checks of a serialised GetCallerIdentity request (the subject
// token of an AWS-sourced Google account), as Google's security token
// service forwards it: STS of the signed region, the audience named in a
// signed header, and the signature of one of the credentials; nothing when
// it holds, else why not.
std::optional<std::string> callerIdentityFault(const std::string& token,
                                               const std::string& audience) {
  // The token arrives URL-encoded; false keeps plus signs as they are. Parsing is told not to
  // throw, so bad JSON comes back as a discarded value, which is not an object and is refused
  // below.
  const json req = json::parse(httplib::detail::decode_url(token, false), nullptr, false);
  if (!req.is_object() || !req.contains("headers") || !req["headers"].is_array()) {
    return "not a serialised request";
  }
  // Looking up a header that was not sent yields an empty string, so the comparisons below treat a
  // missing header like an empty one.
  std::map<std::string, std::string, caseless> headers;
  for (const json& h : req["headers"]) headers[h.value("key", "")] = h.value("value", "");
  const std::string url = req.value("url", "");
  const std::string prefix = "https://sts.";
  const std::string query = "?Action=GetCallerIdentity&Version=2011-06-15";
  if (req.value("method", "") != "POST" || !url.starts_with(prefix) || !url.ends_with(query)) {
    return "not a GetCallerIdentity request: " + url;
  }
  // For eu-west-1, dropping the 8 characters of the scheme and the query leaves the host; dropping
  // the 4 of "sts." and everything from ".amazonaws.com" on leaves eu-west-1. The region thus
  // comes from the URL, and the signed scope has to agree with it.
  const std::string host = url.substr(8, url.size() - 8 - query.size());
  const std::string region = host.substr(4, host.find(".amazonaws.com") - 4);
  if (headers["host"] != host) return "host";
  if (headers["x-goog-cloud-target-resource"] != audience) return "target resource";
  const std::string auth = headers["Authorization"];
  const size_t c_end = auth.find(", SignedHeaders=");
  const size_t s_end = auth.find(", Signature=");
  const std::string head = "AWS4-HMAC-SHA256 Credential=";
  if (!auth.starts_with(head) || c_end == std::string::npos || s_end == std::string::npos) {
    return "authorization";
  }
  const std::string credential = auth.substr(head.size(), c_end - head.size());
  // 16 is the length of ", SignedHeaders=" and the 12 used at the end is that of ", Signature=",
  // so this takes just the semicolon-separated list between the two.
  const std::string signed_list = auth.substr(c_end + 16, s_end - c_end - 16);
  // The credential reads key id/day/region/sts/aws4_request; the first slash parts the key id from
  // the scope.
  const std::string akid = credential.substr(0, credential.find('/'));
  const std::string scope = credential.substr(credential.find('/') + 1);
  // The second key is a long-lived one: it has no session token, which is stored as an empty
  // string.
  const std::map<std::string, std::pair<std::string, std::string>> known = {
      {FakeCloud::kAWSKeyID, {FakeCloud::kAWSSecret, FakeCloud::kAWSSession}},
      {FakeCloud::kAWSEnvKeyID, {FakeCloud::kAWSEnvSecret, ""}}};
  const auto found = known.find(akid);
  if (found == known.end()) return "unknown key " + akid;
  const std::string stamp = headers["x-amz-date"];
  // A stamp of the form yyyymmddThhmmssZ has 16 characters, and its first 8 are the day that the
  // scope must name. The size test comes first because the day is cut from the stamp.
  if (stamp.size() != 16 || scope != stamp.substr(0, 8) + "/" + region + "/sts/aws4_request") {
    return "scope " + scope;
  }
  // For the key without a session, a missing header reads as empty and matches; sending a session
  // token with that key is refused.
  if (headers["x-amz-security-token"] != found->second.second) return "session token";
  // "host;" is sought with its semicolon, which holds because signed names are sorted and
  // x-amz-date, required as well, comes after host.
  for (const char* must : {"host;", "x-amz-date", "x-goog-cloud-target-resource"}) {
    if (signed_list.find(must) == std::string::npos) return std::string("unsigned ") + must;
  }
  // Rebuilds the canonical request from what was received: method, path, query, then the signed
  // headers in their listed order. A change to a signed header after signing therefore changes the
  // hash.
  std::string canonical = "POST\n/\nAction=GetCallerIdentity&Version=2011-06-15\n";
  for (size_t start = 0;;) {
    const size_t semi = signed_list.find(';', start);
    // On the last name semi is npos, and npos - start still reaches to the end of the list, so
    // that name is added before the loop breaks.
    const std::string name = signed_list.substr(start, semi - start);
    canonical += name + ":" + headers[name] + "\n";
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // The extra newline makes the blank line that ends the header block. The body of this request is
  // empty, so its hash is that of the empty string.
  canonical += "\n" + signed_list + "\n" + sha256Hex("");
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256Hex(canonical);
  // The key is derived in steps: the secret with AWS4 in front keys the day, that result keys the
  // region, then sts, then aws4_request. Changing the order gives another key and so a mismatch.
  std::string k = hmacOf("AWS4" + found->second.first, stamp.substr(0, 8));
  for (const std::string& part : {region, std::string("sts"), std::string("aws4_request")}) {
    k = hmacOf(k, part);
  }
  if (hexOf(hmacOf(k, to_sign)) != auth.substr(s_end + 12)) return "signature mismatch";
  return std::nullopt;
}

// Whether a client assertion is an RS256 JWT signed by the certificate
// named in its x5t, for this client and this token endpoint path.
bool certificateAssertionHolds(const std::string& jwt, const std::string& der,
                               const std::string& client, const std::string& path) {
  const size_t dot1 = jwt.find('.');
  const size_t dot2 = jwt.rfind('.');
  // An empty der means that no certificate has been set, which refuses the assertion. Two equal
  // positions mean a single dot, so there are not three parts.
  if (der.empty() || dot1 == std::string::npos || dot2 == dot1) return false;
  const auto header = crypto::Base64URLDecode(jwt.substr(0, dot1));
  const auto claims = crypto::Base64URLDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = crypto::Base64URLDecode(jwt.substr(dot2 + 1));
  if (!header.ok() || !claims.ok() || !signature.ok()) return false;
  const json h = json::parse(*header, nullptr, false);
  const json c = json::parse(*claims, nullptr, false);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  // x5t is the base64url form of the SHA-1 of the whole DER certificate, so the header must name
  // exactly the certificate that was configured.
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), sha1);
  const std::string thumbprint =
      crypto::Base64URLEncode(std::string(reinterpret_cast<char*>(sha1), sizeof sha1));
  if (!h.is_object() || h.value("alg", "") != "RS256" || h.value("x5t", "") != thumbprint) {
    return false;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The defaults are chosen so that a missing claim fails: without exp it reads 0, which is not
  // after now, and without nbf it reads now + 1, which is still ahead. The audience is compared by
  // its ending, as the host and port belong to the test server.
  if (!c.is_object() || c.value("iss", "") != client || c.value("sub", "") != client ||
      !c.value("aud", "").ends_with(path) || c.value("exp", int64_t(0)) <= now ||
      c.value("nbf", now + 1) > now || c.value("jti", "").empty()) {
    return false;
  }
  // d2i_X509 moves the pointer it is given past what it read, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, x509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  crypto::MDCtx md(EVP_MD_CTX_new());
  // The signature covers the encoded header and claims with the dot between them, exactly as sent,
  // not the decoded JSON.
  const std::string input = jwt.substr(0, dot2);
  return md &&
         EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr,
                              X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

}  // namespace

// Makes a fresh self-signed RSA certificate and returns it in three forms: PEM with the
// certificate first and the PKCS#8 key after it, the bare DER certificate for
// SetClientCertificate, and a PKCS#12 bundle. A password encrypts the key in the PEM and protects
// the bundle; an empty one leaves the PEM key in the clear.
ClientCertificate ClientCertificate::Make(const std::string& password) {
  ClientCertificate out;
  PKey key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, x509Free> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Valid from a minute ago until an hour from now, so a small clock difference does not make it
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("signer app"), -1, -1, 0);
  // The issuer is the subject itself, which makes it self-signed. Names, dates and key have to be
  // in place before X509_sign, since the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  crypto::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  if (password.empty()) {
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>(password.c_str()));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // data points into memory owned by the bio, so it is copied while the bio is alive.
  out.pem.assign(data, static_cast<size_t>(len));
  // With a null pointer, i2d_X509 allocates the buffer itself and the caller frees it with
  // OPENSSL_free.
  unsigned char* raw = nullptr;
  const int size = i2d_X509(cert.get(), &raw);
  out.der.assign(reinterpret_cast<char*>(raw), static_cast<size_t>(size));
  OPENSSL_free(raw);
  PKCS12* p12 = PKCS12_create(password.empty() ? nullptr : password.c_str(), "signer app",
                              key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  // Must be null again: i2d_PKCS12 would otherwise write into the buffer just freed instead of
  // allocating one.
  raw = nullptr;
  const int p12_size = i2d_PKCS12(p12, &raw);
  out.pkcs12.assign(reinterpret_cast<char*>(raw), static_cast<size_t>(p12_size));
  OPENSSL_free(raw);
  PKCS12_free(p12);
  return out;
}

// Makes the metadata routes hand out numbered tokens. lifetime is what expires_in claims,
// usable_for is how long authorised really honours them, so a token can be made to die before its
// stated expiry. A lifetime of zero leaves the ordinary fixed token in place.
void FakeCloud::SetShortTokens(std::chrono::seconds lifetime,
                               std::chrono::milliseconds usable_for) {
  std::lock_guard lock(mu_);
  short_lifetime_ = lifetime;
  short_usable_ = usable_for;
}

size_t FakeCloud::ShortTokensIssued() const {
  std::lock_guard lock(mu_);
  return short_issued_.size();
}

// Counts presentations, not tokens: the same expired token sent twice adds two.
size_t FakeCloud::StaleTokensPresented() const {
  std::lock_guard lock(mu_);
  return stale_presented_;
}

// path is what the challenge names and key is what must come back in the Authorization header. The
// file itself is not written here, so the test has to put the key there.
void FakeCloud::SetArcKey(std::string path, std::string key) {
  std::lock_guard lock(mu_);
  arc_key_path_ = std::move(path);
  arc_key_ = std::move(key);
}

// Takes the DER form, as the thumbprint is computed over it. While it is empty, an assertion
// signed by a certificate is refused.
void FakeCloud::SetClientCertificate(std::string der) {
  std::lock_guard lock(mu_);
  client_certificate_ = std::move(der);
}

std::string PublicKeyPEM(const std::string& der) {
  std::string body = crypto::Base64Encode(der);
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  // PEM bodies are cut into lines of 64 characters: the 91 DER bytes of a P-256 public key become
  // 124 characters, a line of 64 and one of 60.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

std::string PrivateKeyPEM(const signing::testing::TestKey& key) {
  crypto::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Signs the digest as it stands: no hash is configured on the context, so passing a message here
// would not hash it first. A failure gives an empty string.
std::string SignDigest(const signing::testing::TestKey& key, const std::string& digest) {
  crypto::PKeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, in, digest.size()) != 1) {
    return "";
  }
  std::string sig(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, in,
                    digest.size()) != 1) {
    return "";
  }
  // A DER-encoded ECDSA signature varies in length, so the real one may be shorter than the size
  // first reported; without this it would end in zero bytes.
  sig.resize(size);
  return sig;
}

// Both clouds start with a P-256 key of their own, so a test that does not care about the key type
// needs no setup.
FakeCloud::FakeCloud()
    : google_key_(signing::testing::NewEC("P-256")),
      google_algorithm_("EC_SIGN_P256_SHA256"),
      azure_key_(signing::testing::NewEC("P-256")) {}

FakeCloud::~FakeCloud() { Release(); }

// algorithm is the name reported with the public key, while the signing route goes by the type of
// the key itself. Keep the two in step unless a mismatch is what the test is about.
void FakeCloud::SetGoogleKey(signing::testing::TestKey key, std::string algorithm) {
  std::lock_guard lock(mu_);
  google_key_ = std::move(key);
  google_algorithm_ = std::move(algorithm);
}

// kty and crv are reported as given, while x and y come from the key, so the description can be
// made to disagree with the key. An empty crv leaves the field out.
void FakeCloud::SetAzureKey(signing::testing::TestKey key, std::string kty, std::string crv) {
  std::lock_guard lock(mu_);
  azure_key_ = std::move(key);
  azure_kty_ = std::move(kty);
  azure_crv_ = std::move(crv);
}

// A non-empty text replaces the whole key object in the vault's answer. It is parsed when the key
// is requested, not here, so it has to be valid JSON.
void FakeCloud::SetAzureJWK(std::string jwk) {
  std::lock_guard lock(mu_);
  azure_jwk_ = std::move(jwk);
}

// Accepts bearer tokens beyond the built-in ones. The check runs while mu_ is held, so it must
// keep clear of the methods here that take mu_ themselves.
void FakeCloud::SetBearerCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(mu_);
  bearer_check_ = std::move(check);
}

// Nothing here sets released_ back, so after this call a hanging fault returns at once.
void FakeCloud::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  released_cv_.notify_all();
}

// Must be called without mu_ held. The wait gives the mutex up meanwhile, so other requests are
// still served, and the predicate covers a Release that came before the wait began.
void FakeCloud::hold() {
  std::unique_lock lock(mu_);
  // Bounded, so a fake never outlives its test by much.
  released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
}

// Returns a copy, so a test can walk the list while handlers go on adding to it.
std::vector<Recorded> FakeCloud::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Matches by the start of the path, so "/keys/" counts both key reads and signings, and an empty
// prefix counts all that was recorded.
size_t FakeCloud::Count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Recorded& r : requests_) n += r.path.starts_with(prefix) ? 1U : 0U;
  return n;
}

void FakeCloud::record(const httplib::Request& req) {
  // Built before the lock is taken, so that copying the request does not hold up other handlers.
  Recorded r = Record(req);
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// Decides whether a bearer token is good and writes the 401 itself when it is not, so a caller
// just returns on false. Besides the fixed tokens and the test's own check, it knows the
// short-lived tokens that the metadata routes have issued.
bool FakeCloud::authorised(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  bool ok = false;
  if (auth.starts_with("Bearer ")) {
    const std::string token = auth.substr(7);
    std::lock_guard lock(mu_);
    ok = token == kAccessToken || token == kFederatedAccessToken || token == kImpersonatedToken ||
         (bearer_check_ && bearer_check_(token));
    // For a token found here its age overrides the result above, even if bearer_check_ accepted
    // it. With a usable time of 200 ms, a token presented after 250 ms is refused and counted as
    // stale.
    if (auto issued = short_issued_.find(token); issued != short_issued_.end()) {
      ok = std::chrono::steady_clock::now() - issued->second < short_usable_;
      if (!ok) ++stale_presented_;
    }
  }
  if (!ok) error(res, 401, "Request had invalid authentication credentials.");
  return ok;
}

// The handlers keep a pointer to this object, so it has to outlive the servers it is mounted on.
// It can be mounted on several, which then share one request log, one set of faults and one set of
// keys.
void FakeCloud::Mount(httplib::Server& server) {
  // Google Cloud KMS.
  server.Get(R"(/v1/(projects/.+)/publicKey)", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
    // Recorded before the credentials are checked, so that refused calls show up in Requests and
    // Count too.
    record(req);
    if (!authorised(req, res)) return;
    const Fault f = fault_;
    // hold takes mu_ itself, so the hanging fault has to be dealt with before this handler locks
    // it.
    if (f == Fault::kHang) return hold();
    if (f == Fault::kRefuseLong) return error(res, 403, std::string(5000, 'x'));
    // Held to the end of the handler, because key points at state that SetGoogleKey may replace.
    std::lock_guard lock(mu_);
    std::string algorithm;
    const signing::testing::TestKey* key = googleKeyLocked(req.matches[1].str(), algorithm);
    if (key == nullptr) {
      return error(res, 400, "The request cannot be fulfilled: the key version is not enabled.");
    }
    // The checksum below is taken over whatever text is sent, so with kNotPEM it still matches and
    // the client must fail on the key itself.
    std::string pem = f == Fault::kNotPEM ? "not a key" : PublicKeyPEM(key->der);
    json body = {{"pem", pem}, {"algorithm", algorithm}, {"name", req.matches[1].str()}};
    // Three outcomes: a checksum that is wrong, one that is absent under kNoPemChecksum, and
    // otherwise the right one.
    if (f == Fault::kBadPemChecksum) body["pemCrc32c"] = crcTextOff(pem);
    if (f != Fault::kNoPemChecksum && f != Fault::kBadPemChecksum) body["pemCrc32c"] = crcText(pem);
    answer(res, 200, body.dump());
  });
  server.Post(R"(/v1/(projects/.+):asymmetricSign)", [this](const httplib::Request& req,
                                                            httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const Fault f = fault_;
    if (f == Fault::kHang) return hold();
    if (f == Fault::kRefuseLong) return error(res, 403, std::string(5000, 'x'));
    if (req.get_header_value("Content-Type") != "application/json") {
      return error(res, 400, "wrong content type");
    }
    const json in = json::parse(req.body, nullptr, false);
    if (!in.is_object()) return error(res, 400, "Invalid JSON payload received.");
    std::lock_guard lock(mu_);
    std::string algorithm;
    const signing::testing::TestKey* key = googleKeyLocked(req.matches[1].str(), algorithm);
    if (key == nullptr) return error(res, 400, "the key version is not enabled");
    const signing::testing::TestKey other = signing::testing::NewEC("P-256");
    // The type of the key decides which request field is wanted: an Ed25519 key signs the whole
    // data, an EC key a SHA-256 digest. Sending the other field is refused.
    const bool ed = std::holds_alternative<Ed25519PublicKey>(key->key);
    std::string signature;
    bool verified_data = false;
    bool verified_digest = false;
    if (ed) {
      if (!in.contains("data")) return error(res, 400, "Ed25519 keys sign data");
      const std::string data = b64Decode(in["data"]);
      // The checksum is optional. The verified flag turns true just when one was sent and matched,
      // so a client that omits it gets false back.
      if (in.contains("dataCrc32c")) {
        if (in["dataCrc32c"] != crcText(data)) return error(res, 400, "data checksum mismatch");
        verified_data = true;
      }
      signature = key->Sign(data);
    } else {
      if (!in.contains("digest") || !in["digest"].contains("sha256")) {
        return error(res, 400, "EC keys sign a digest");
      }
      const std::string digest = b64Decode(in["digest"]["sha256"]);
      // A SHA-256 digest has 32 bytes; this also catches text that did not decode, which arrives
      // here empty.
      if (digest.size() != 32) return error(res, 400, "digest is not 32 bytes");
      if (in.contains("digestCrc32c")) {
        if (in["digestCrc32c"] != crcText(digest))
          return error(res, 400, "digest checksum mismatch");
        verified_digest = true;
      }
      // With kOtherKey the signature is well formed and its checksum matches, but it belongs to a
      // key made for this request, so a client finds out by verifying it against the public key.
      signature = SignDigest(f == Fault::kOtherKey ? other : *key, digest);
    }
    json body = {{"signature", b64(signature)},
                 {"verifiedDataCrc32c", verified_data},
                 {"verifiedDigestCrc32c", verified_digest},
                 {"name", req.matches[1].str()},
                 {"protectionLevel", "SOFTWARE"}};
    body["signatureCrc32c"] =
        f == Fault::kBadSignatureChecksum ? crcTextOff(signature) : crcText(signature);
    // The signature stays good; just the confirmation that the checksum was seen is withdrawn.
    if (f == Fault::kNoVerifiedFlags) {
      body["verifiedDataCrc32c"] = false;
      body["verifiedDigestCrc32c"] = false;
    }
    // For an EC key this confirms the wrong field: a client that sent a digest has to look at the
    // digest flag and not settle for either one.
    if (f == Fault::kOnlyDataVerified) {
      body["verifiedDataCrc32c"] = true;
      body["verifiedDigestCrc32c"] = false;
    }
    answer(res, 200, body.dump());
  });

  // Token endpoints: Google's (refresh token) and the identity platform's
  // (client credentials, tenant in the path).
  auto token = [this](const httplib::Request& req, httplib::Response& res,
                      const std::vector<std::string>& fields, const char* grant) {
    // Shared by the token routes, which call it once they know which fields and grant to expect.
    // It does the recording, so a route that refuses before calling it has to record the request
    // itself.
    record(req);
    const Fault f = fault_;
    if (f == Fault::kTokenHang) return hold();
    if (f == Fault::kTokenRefused) {
      return answer(
          res, 400,
          R"({"error":"invalid_grant","error_description":")" + std::string(3000, 'y') + "\"}");
    }
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      return answer(res, 400, R"({"error":"invalid_request"})");
    }
    // Stops at the first field that is absent or empty and names it in the answer, so a failing
    // test shows what the client left out.
    for (const std::string& field : fields) {
      if (!req.has_param(field) || req.get_param_value(field).empty()) {
        return answer(res, 400, R"({"error":"invalid_request","missing":")" + field + "\"}");
      }
    }
    if (req.get_param_value("grant_type") != grant) {
      return answer(res, 400, R"({"error":"unsupported_grant_type"})");
    }
    json body = {{"token_type", "Bearer"}, {"expires_in", 3599}};
    // With kNoToken the answer is still a 200 with a type and a lifetime; just the token is
    // absent.
    if (f != Fault::kNoToken) body["access_token"] = kAccessToken;
    answer(res, 200, body.dump());
  };
  // The lambda is captured by copy because it is local to Mount, while the handlers run after
  // Mount has returned.
  server.Post("/token", [token](const httplib::Request& req, httplib::Response& res) {
    token(req, res, {"client_id", "client_secret", "grant_type", "refresh_token"}, "refresh_token");
  });
  server.Post(R"(/(.+)/oauth2/v2\.0/token)", [this, token](const httplib::Request& req,
                                                           httplib::Response& res) {
    // Without an assertion the client has to prove itself by its secret, which the field list then
    // requires.
    if (!req.has_param("client_assertion")) {
      return token(req, res, {"client_id", "client_secret", "grant_type", "scope"},
                   "client_credentials");
    }
    // A workload identity: the federated token is the client's proof; or an
    // assertion signed by the client's certificate.
    std::string certificate;
    {
      std::lock_guard lock(mu_);
      certificate = client_certificate_;
    }
    const std::string assertion = req.get_param_value("client_assertion");
    // The proof is either the fixed federated token or a JWT that holds against the certificate.
    // The request path goes in as the expected audience, which ties the assertion to the tenant in
    // the path. Sending a secret alongside an assertion is refused.
    if (req.get_param_value("client_assertion_type") !=
            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" ||
        (assertion != kFederatedToken &&
         !certificateAssertionHolds(assertion, certificate, req.get_param_value("client_id"),
                                    req.path)) ||
        req.has_param("client_secret")) {
      record(req);
      return answer(res, 401, R"({"error":"invalid_client","error_description":"AADSTS700211"})");
    }
    token(req, res, {"client_assertion", "client_id", "grant_type", "scope"}, "client_credentials");
  });

  // Metadata services: Compute Engine's and Azure's.
  auto metadata = [this](const httplib::Request& req, httplib::Response& res, const char* header,
                         const char* value) {
    record(req);
    const Fault f = fault_;
    if (f == Fault::kTokenHang) return hold();
    // The header is what tells a deliberate metadata call from a stray one; its name and value
    // differ between the two clouds, so the routes pass them in.
    if (req.get_header_value(header) != value) {
      return answer(res, 403, "Missing metadata header", "text/plain");
    }
    if (f == Fault::kTokenRefused) {
      return answer(res, 400, std::string("identity not found\n") + std::string(3000, 'z'),
                    "text/plain");
    }
    json body = {{"token_type", "Bearer"}, {"expires_in", 3599}};
    if (f != Fault::kNoToken) body["access_token"] = kAccessToken;
    {
      std::lock_guard lock(mu_);
      if (short_lifetime_.count() > 0 && f != Fault::kNoToken) {
        // Tokens are numbered from the count so far: short-1, then short-2. Number, issue time and
        // insertion share one lock, so two requests at once cannot get the same token.
        const std::string fresh = "short-" + std::to_string(short_issued_.size() + 1);
        short_issued_[fresh] = std::chrono::steady_clock::now();
        body["access_token"] = fresh;
        // This is the claimed lifetime; authorised goes by short_usable_ instead.
        body["expires_in"] = short_lifetime_.count();
      }
    }
    answer(res, 200, body.dump());
  };
  server.Get("/computeMetadata/v1/instance/service-accounts/default/token",
             [metadata](const httplib::Request& req, httplib::Response& res) {
               metadata(req, res, "Metadata-Flavor", "Google");
             });
  server.Get("/metadata/identity/oauth2/token", [this, metadata](const httplib::Request& req,
                                                                 httplib::Response& res) {
    if (req.get_param_value("api-version") != "2018-02-01" || !req.has_param("resource")) {
      // This refusal returns before metadata is called, which would otherwise do the recording.
      record(req);
      return answer(res, 400, R"({"error":"invalid_request"})");
    }
    metadata(req, res, "Metadata", "true");
  });

  // A platform's managed identity endpoint (App Service, Container Apps):
  // its own API version and secret header.
  server.Get("/msi/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.get_param_value("api-version") != "2019-08-01" || !req.has_param("resource") ||
        req.get_header_value("X-IDENTITY-HEADER") != kIdentityHeader) {
      return answer(res, 400, R"({"error":"invalid_request"})");
    }
    // This endpoint states when the token expires, as epoch seconds in a string, where the others
    // give a lifetime in expires_in.
    const auto in_an_hour = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    answer(res, 200,
           json{{"access_token", kAccessToken},
                {"expires_on", std::to_string(in_an_hour)},
                {"resource", req.get_param_value("resource")},
                {"token_type", "Bearer"}}
               .dump());
  });

  // Azure Arc's identity endpoint: a request without the key is challenged
  // to read it from the file the agent wrote; with it, a token.
  server.Get("/arc/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.get_param_value("api-version") != "2019-11-01" || !req.has_param("resource") ||
        req.get_header_value("Metadata") != "true") {
      return answer(res, 400, R"({"error":"invalid_request"})");
    }
    // Both are read under one lock, so the path in the challenge and the key compared belong to
    // the same SetArcKey call.
    std::string path, key;
    {
      std::lock_guard lock(mu_);
      path = arc_key_path_;
      key = arc_key_;
    }
    if (!req.has_header("Authorization")) {
      // The first round: the realm carries the path of the key file, and the client is to read it
      // and come again with its content after "Basic ".
      res.set_header("WWW-Authenticate", "Basic realm=" + path);
      return answer(res, 401, R"({"error":"unauthorized"})");
    }
    // The second round compares the whole value, so a line end left over from the file would fail.
    if (req.get_header_value("Authorization") != "Basic " + key) {
      return answer(res, 401, R"({"error":"invalid key"})");
    }
    const auto in_an_hour = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    answer(res, 200,
           json{{"access_token", kAccessToken},
                {"expires_on", std::to_string(in_an_hour)},
                {"resource", req.get_param_value("resource")},
                {"token_type", "Bearer"}}
               .dump());
  });

  // Google's security token service (RFC 8693 token exchange), the IAM
  // credentials service's generateAccessToken, and a subject token served
  // over HTTPS as a workload's platform would.
  server.Post("/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const Fault f = fault_;
    if (f == Fault::kTokenHang) return hold();
    // The token type selects the kind of proof: a signed AWS request, checked piece by piece, or
    // the fixed federated token.
    const bool aws =
        req.get_param_value("subject_token_type") == "urn:ietf:params:aws:token-type:aws4_request";
    if (aws) {
      if (auto fault = callerIdentityFault(req.get_param_value("subject_token"),
                                           req.get_param_value("audience"))) {
        return answer(res, 400,
                      json{{"error", "invalid_grant"}, {"error_description", *fault}}.dump());
      }
    }
    // What the form must hold, field by field. An AWS subject token is compared with itself and so
    // passes here, as callerIdentityFault has judged it already; for the other kind this is where
    // the token is checked.
    const std::pair<const char*, std::string> fields[] = {
        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
        {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
        {"scope", "https://www.googleapis.com/auth/cloud-platform"},
        {"subject_token", aws ? req.get_param_value("subject_token") : kFederatedToken},
        {"subject_token_type", aws ? "urn:ietf:params:aws:token-type:aws4_request"
                                   : "urn:ietf:params:oauth:token-type:jwt"}};
    for (const auto& [name, want] : fields) {
      if (req.get_param_value(name) != want) {
        return answer(
            res, 400,
            R"({"error":"invalid_request","error_description":"bad )" + std::string(name) + "\"}");
      }
    }
    // The audience has to be the scheme-less resource name of a provider, so a full URL is
    // refused.
    if (!req.get_param_value("audience").starts_with("//iam.googleapis.com/")) {
      return answer(res, 400, R"({"error":"invalid_target"})");
    }
    if (f == Fault::kTokenRefused) return answer(res, 400, R"({"error":"invalid_grant"})");
    json body = {{"token_type", "Bearer"}, {"expires_in", 3599}};
    if (f != Fault::kNoToken) body["access_token"] = kFederatedAccessToken;
    answer(res, 200, body.dump());
  });
  server.Post(
      R"(/v1/projects/-/serviceAccounts/([^/:]+):generateAccessToken)",
      [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const std::string auth = req.get_header_value("Authorization");
        const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
        // Takes the token from the exchange above or a plain access token, or one that the test's
        // check accepts. It hands back a different token, so the key routes' requests show whether
        // the client went on to use the impersonated one.
        bool ok = bearer == kFederatedAccessToken || bearer == kAccessToken;
        {
          std::lock_guard lock(mu_);
          ok = ok || (bearer_check_ && bearer_check_(bearer));
        }
        if (!ok) return error(res, 401, "Request had invalid authentication credentials.");
        const json sent = json::parse(req.body, nullptr, false);
        // The scope list must be exactly this one entry; an absent scope reads as an empty array
        // and is refused.
        if (!sent.is_object() ||
            sent.value("scope", json::array()) != json::array({"https://www.googleapis.com/auth/"
                                                               "cloud-platform"})) {
          return error(res, 400, "scope");
        }
        answer(res, 200,
               json{{"accessToken", kImpersonatedToken}, {"expireTime", "2099-01-01T00:00:00Z"}}
                   .dump());
      });
  server.Get("/subject_token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.get_header_value("X-Workload") != "ci") return answer(res, 403, "{}");
    answer(res, 200, json{{"id_token", kFederatedToken}}.dump());
  });

  // A workforce user's refresh at the security token service: the client
  // authenticates with Basic, never in the form.
  server.Post("/v1/oauthtoken", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Basic credentials are the base64 of client, colon and secret. A secret repeated in the form
    // is refused even if the header is right.
    const std::string basic =
        "Basic " + b64(std::string(kWorkforceClient) + ":" + kWorkforceSecret);
    if (req.get_header_value("Authorization") != basic || req.has_param("client_secret")) {
      return answer(res, 401, R"({"error":"invalid_client"})");
    }
    if (req.get_param_value("grant_type") != "refresh_token" ||
        req.get_param_value("refresh_token") != kWorkforceRefresh) {
      return answer(res, 400, R"({"error":"invalid_grant"})");
    }
    answer(
        res, 200,
        json{
            {"access_token", kFederatedAccessToken}, {"expires_in", 3599}, {"token_type", "Bearer"}}
            .dump());
  });

  // The AWS instance metadata service as an AWS-sourced Google account
  // reads it: with an IMDSv2 session token when one was asked for.
  server.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!req.has_header("X-aws-ec2-metadata-token-ttl-seconds")) return answer(res, 400, "");
    answer(res, 200, "imds-session", "text/plain");
  });
  server.Get(R"(/latest/meta-data/(.*))",
             [this](const httplib::Request& req, httplib::Response& res) {
               record(req);
               const std::string path = req.matches[1].str();
               const std::string roles = "iam/security-credentials";
               if (path == "placement/availability-zone")
                 return answer(res, 200, kAWSZone, "text/plain");
               // The listing answers with the role's name, with or without the final slash; the
               // client appends that name to the path to fetch the keys below. Other paths get a
               // 404.
               if (path == roles || path == roles + "/")
                 return answer(res, 200, kAWSRole, "text/plain");
               if (path == roles + "/" + kAWSRole) {
                 return answer(res, 200,
                               json{{"Code", "Success"},
                                    {"AccessKeyId", kAWSKeyID},
                                    {"SecretAccessKey", kAWSSecret},
                                    {"Token", kAWSSession},
                                    {"Expiration", "2099-01-01T00:00:00Z"}}
                                   .dump());
               }
               answer(res, 404, "", "text/plain");
             });

  // AWS STS: AssumeRoleWithWebIdentity, unsigned, as a form; XML back.
  server.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const Fault f = fault_;
    if (f == Fault::kTokenHang) return hold();
    const auto refuse = [&res](int status, const std::string& code, const std::string& message) {
      answer(res, status,
             "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
             "<Type>Sender</Type><Code>" +
                 code + "</Code><Message>" + message +
                 "</Message></Error><RequestId>r1</RequestId></ErrorResponse>",
             "text/xml");
    };
    // Branches off before the checks below, since AssumeRole is signed and its Authorization
    // header would be refused there. The request is recorded already, so assumeRole does not do it
    // again.
    if (req.get_param_value("Action") == "AssumeRole") return assumeRole(req, res);
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        req.has_header("Authorization")) {
      return refuse(400, "InvalidRequest", "an unsigned form is expected");
    }
    for (const char* field : {"Action", "RoleArn", "RoleSessionName", "Version"}) {
      if (req.get_param_value(field).empty()) return refuse(400, "MissingParameter", field);
    }
    if (req.get_param_value("Action") != "AssumeRoleWithWebIdentity" ||
        req.get_param_value("Version") != "2011-06-15") {
      return refuse(400, "InvalidAction", "not AssumeRoleWithWebIdentity");
    }
    if (f == Fault::kTokenRefused || req.get_param_value("WebIdentityToken") != kFederatedToken) {
      return refuse(
          400, "InvalidIdentityToken",
          "Couldn't retrieve verification key from your identity provider\n\tsee the logs");
    }
    {
      const std::lock_guard lock(mu_);
      // A body set by the test replaces the success answer alone: the request still has to pass
      // the checks above.
      if (sts_answer_) return answer(res, 200, *sts_answer_, "text/xml");
    }
    // With kNoToken the key id and secret are still given, just without their session token.
    const std::string session =
        f == Fault::kNoToken ? "" : std::string("<SessionToken>") + kSTSSession + "</SessionToken>";
    answer(res, 200,
           "<AssumeRoleWithWebIdentityResponse "
           "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
           "  <AssumeRoleWithWebIdentityResult>\n    <Credentials>\n      <AccessKeyId>" +
               std::string(kSTSKeyID) + "</AccessKeyId>\n      <SecretAccessKey>" + kSTSSecret +
               "</SecretAccessKey>\n      " + session +
               "\n      <Expiration>2099-01-01T00:00:00Z</Expiration>\n    </Credentials>\n"
               "  </AssumeRoleWithWebIdentityResult>\n</AssumeRoleWithWebIdentityResponse>\n",
           "text/xml");
  });

  mountAWS(server);
  mountGoogleCreate(server);
  mountAzureCreate(server);

  // Azure Key Vault: what a key's GET and sign check first, and the faults
  // they share; false when the answer is given already.
  const auto vaultCall = [this](const httplib::Request& req, httplib::Response& res) {
    // Returns true when the handler should go on. On false there is nothing left to do for the
    // handler, which must not write an answer of its own.
    record(req);
    if (!authorised(req, res)) return false;
    if (req.get_param_value("api-version") != "7.4") {
      error(res, 400, "api-version");
      return false;
    }
    const Fault f = fault_;
    // Runs before the handlers lock mu_, which hold needs for itself.
    if (f == Fault::kHang) hold();
    if (f == Fault::kRefuseLong) error(res, 403, std::string(5000, 'x'));
    return f != Fault::kHang && f != Fault::kRefuseLong;
  };
  server.Get(R"(/keys/([^/]+)/([^/]+))", [this, vaultCall](const httplib::Request& req,
                                                           httplib::Response& res) {
    if (!vaultCall(req, res)) return;
    std::lock_guard lock(mu_);
    // Null for a key that is not an ECDSA one, in which case x and y are left out. The key is
    // looked up and read under the lock.
    const auto* ec =
        std::get_if<ECDSAPublicKey>(&azureKeyLocked(req.matches[1], req.matches[2])->key);
    json key = {{"kid", "https://vault/keys/" + req.matches[1].str() + "/" + req.matches[2].str()},
                {"kty", azure_kty_},
                {"key_ops", {"sign", "verify"}}};
    if (!azure_crv_.empty()) key["crv"] = azure_crv_;
    if (ec != nullptr) {
      const std::string& point = ec->Point();
      // The point is one format byte followed by x and y of equal size: for P-256 that is 65
      // bytes, so half is 32, x starts at 1 and y at 33.
      const size_t half = (point.size() - 1) / 2;
      key["x"] = crypto::Base64URLEncode(point.substr(1, half));
      key["y"] = crypto::Base64URLEncode(point.substr(1 + half));
    }
    if (!azure_jwk_.empty()) key = json::parse(azure_jwk_);
    answer(res, 200, json{{"key", key}, {"attributes", {{"enabled", true}}}}.dump());
  });
  server.Post(R"(/keys/([^/]+)/([^/]+)/sign)", [this, vaultCall](const httplib::Request& req,
                                                                 httplib::Response& res) {
    if (!vaultCall(req, res)) return;
    const Fault f = fault_;
    const json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || in.value("alg", "") != "ES256" || !in.contains("value")) {
      return error(res, 400, "BadParameter");
    }
    auto digest = crypto::Base64URLDecode(in["value"].get<std::string>());
    if (!digest.ok() || digest->size() != 32) return error(res, 400, "digest");
    std::lock_guard lock(mu_);
    const signing::testing::TestKey other = signing::testing::NewEC("P-256");
    // Key Vault returns r and s side by side at fixed width, not DER: 64 bytes for P-256. Hence
    // the conversion before the base64url encoding.
    std::string jose = signing::testing::DERToP1363(SignDigest(
        f == Fault::kOtherKey ? other : *azureKeyLocked(req.matches[1], req.matches[2]), *digest));
    // Leaves 63 bytes, which cannot be split into two equal halves.
    if (f == Fault::kShortSignature) jose.pop_back();
    answer(res, 200, json{{"kid", "k"}, {"value", crypto::Base64URLEncode(jose)}}.dump());
  });
}

// nullopt brings back the built-in answer.
void FakeCloud::SetSTSAnswer(std::optional<std::string> body) {
  const std::lock_guard lock(mu_);
  sts_answer_ = std::move(body);
}

namespace {
// Cleared before each test so that credentials and settings of the machine running it cannot steer
// the result. PATH is among them, so programs are not found by name either. A variable that the
// credential lookup starts to read belongs in this list.
const char* const kCredentialVariables[] = {"KORVANE_KMS_BEARER_TOKEN",
                                            "AWS_ACCESS_KEY_ID",
                                            "AWS_SECRET_ACCESS_KEY",
                                            "AWS_SESSION_TOKEN",
                                            "AWS_SHARED_CREDENTIALS_FILE",
                                            "AWS_CONFIG_FILE",
                                            "AWS_PROFILE",
                                            "AWS_DEFAULT_PROFILE",
                                            "AWS_SECURITY_TOKEN",
                                            "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                            "AWS_EC2_METADATA_DISABLED",
                                            "KORVANE_SUBJECT_TOKEN_HOSTS",
                                            "AWS_WEB_IDENTITY_TOKEN_FILE",
                                            "AWS_ROLE_ARN",
                                            "AWS_ROLE_SESSION_NAME",
                                            "AZURE_FEDERATED_TOKEN_FILE",
                                            "AZURE_AUTHORITY_HOST",
                                            "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES",
                                            "PATH",
                                            "GOOGLE_APPLICATION_CREDENTIALS",
                                            "HOME",
                                            "AZURE_TENANT_ID",
                                            "AZURE_CLIENT_ID",
                                            "AZURE_CLIENT_SECRET",
                                            "AWS_REGION",
                                            "AWS_DEFAULT_REGION",
                                            "CLOUDSDK_CONFIG",
                                            "GOOGLE_CLOUD_QUOTA_PROJECT",
                                            "AZURE_CLIENT_CERTIFICATE_PATH",
                                            "AZURE_CLIENT_CERTIFICATE_PASSWORD",
                                            "IDENTITY_ENDPOINT",
                                            "IDENTITY_HEADER",
                                            "IMDS_ENDPOINT",
                                            "MSI_ENDPOINT",
                                            "MSI_SECRET"};
}  // namespace

void CloudTest::SetUp() {
  // Cleared through SetEnv, not unsetenv, so that TearDown can put the values back.
  for (const char* name : kCredentialVariables) SetEnv(name, std::nullopt);
  pki_ = std::make_unique<http::testing::PKI>();
  ASSERT_TRUE(pki_->error().empty()) << pki_->error();
  https_ =
      std::make_unique<http::testing::Server>(pki_->file("server.crt"), pki_->file("server.key"));
  http_ = std::make_unique<http::testing::Server>();
  // Both servers get the same fake before they start, so a test sees the calls to either in one
  // request log.
  cloud_.Mount(https_->server());
  cloud_.Mount(http_->server());
  ASSERT_TRUE(https_->start());
  ASSERT_TRUE(http_->start());
  home_dir_ = std::make_unique<korvane::testing::TempDir>();
  home_ = home_dir_->path();
  // HOME was cleared above and is now saved a second time; TearDown copes with this by restoring
  // backwards.
  SetEnv("HOME", home_);
  // Token, key and STS calls go to the HTTPS server; the metadata and container endpoints go to
  // the plain one, as those services are reached over plain HTTP on the real platforms.
  outsideTable t;
  t.gcp_kms = https_->url("");
  t.gcp_token = https_->url("/token");
  t.gcp_metadata = http_->url("");
  t.gcp_federation_hosts = {hostOf(https_->url(""))};
  t.azure_login = https_->url("");
  t.azure_imds = http_->url("");
  t.azure_vault = https_->url("");
  t.aws_imds = http_->url("");
  t.aws_sts = https_->url("");
  t.aws_container = http_->url("");
  t.aws_sso = https_->url("");
  // The test PKI's own authority, which is what the HTTPS server's certificate has to be checked
  // against.
  t.root_pem = pki_->read("ca.crt");
  Apply(std::move(t));
}

void CloudTest::TearDown() {
  // First, because stopping a server waits for its running handlers, and one parked in hold would
  // keep it for up to 10 seconds.
  cloud_.Release();
  // The servers are null if SetUp stopped at the failed PKI assertion, as TearDown runs even then.
  if (https_) https_->stop();
  if (http_) http_->stop();
  override_.reset();
  // Backwards, so that for a variable set more than once the oldest value is written last: HOME
  // goes from the temporary directory to unset to its original value.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_env_.clear();
  home_dir_.reset();
}

errors::Result<std::unique_ptr<Signer>> CloudTest::OpenKey(std::string_view scheme,
                                                           const std::string& rest,
                                                           std::chrono::milliseconds limit) {
  // The limit covers the opening alone; SignWith makes a fresh context of its own for signing.
  const context::Cancellable ctx = context::WithTimeout(context::Context::Background(), limit);
  return Open(ctx.context(), scheme, rest);
}

errors::Result<std::string> CloudTest::SignWith(Signer& signer, std::string_view payload) {
  const context::Cancellable ctx =
      context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
  return signer.Sign(ctx.context(), payload);
}

void CloudTest::SetEnv(const char* name, std::optional<std::string> value) {
  const char* old = getenv(name);
  // The old value is copied before the variable changes, since the pointer from getenv may not
  // survive setenv. An unset variable is saved as nullopt, which differs from an empty one when
  // restored.
  saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::string CloudTest::WriteHomeFile(const std::string& relative, const std::string& content) {
  const std::filesystem::path path = std::filesystem::path(home_) / relative;
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the content is written out
  // before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// To change one endpoint, a test takes this table, edits it and passes it to Apply.
outsideTable CloudTest::Table() const { return outside(); }

void CloudTest::Apply(outsideTable table) {
  // Dropped first so that two overrides never exist together: a plain assignment would build the
  // new one before destroying the old.
  override_.reset();
  override_ = std::make_unique<outsideOverride>(std::move(table));
}

void FederatedTest::SetUp() {
  CloudTest::SetUp();
  // The file ends in a newline that is not part of the token. The fake compares the token exactly,
  // so the client has to trim it.
  token_ = WriteHomeFile("token", std::string(FakeCloud::kFederatedToken) + "\n");
  Collect();
}

void FederatedTest::Collect() {
  // Starts both lists afresh, so calling this again in a test drops what was reported before.
  // Lines announcing that secrets are being sent go to sent_, the rest to lines_.
  lines_.clear();
  sent_.clear();
  ReportCredentialSources([this](std::string_view line) {
    (line.starts_with("sending secrets to ") ? sent_ : lines_).emplace_back(line);
  });
}

void FederatedTest::TearDown() {
  // The reporter holds a pointer to this fixture, so it is taken away before the fixture is torn
  // down.
  ReportCredentialSources(nullptr);
  CloudTest::TearDown();
}

}  // namespace korvane::signing::backend::kms::fakes
