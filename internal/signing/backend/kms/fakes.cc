/*
 * Runs two in-process HTTP servers for tests: a TLS one that answers AWS KMS calls with real
 * signatures made by OpenSSL, and a plain one that hands out role credentials as the EC2 instance
 * metadata service does. A request is first recorded under the server's mutex, then checked and
 * answered from state that the setters change under the same mutex. The KMS handler recomputes the
 * SigV4 signature before it looks at the body, and drops the mutex for interceptors and signing.
 * Both constructors bind, start a listening thread and wait until its loop runs; the destructors
 * stop the server and join that thread before the shared state goes away. Small helpers for
 * encoding, keys, certificates and environment variables support them.
 */
#include "internal/signing/backend/kms/fakes.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace korvane::signing::backend::kms::fakes {

void pkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void x509Free::operator()(X509* p) const noexcept { X509_free(p); }

namespace {

// Turns a failed setup or crypto call into an exception whose text starts with "fakes: ", so that
// a broken fake is not mistaken for a wrong answer from the code under test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fakes: ") + what);
}

// Picks the OpenSSL generator by kind: ed25519, p256, p384 or rsa (2048 bits). Another string
// leaves k null, and the check below throws instead of returning an empty key.
PKey newKey(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  if (kind == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (kind == "p256") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (kind == "p384") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else if (kind == "rsa") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  check(k != nullptr, "key generation");
  return PKey(k);
}

// Encodes the public half as a DER SubjectPublicKeyInfo. The first i2d_PUBKEY call, given no
// buffer, only returns the length; the second writes the bytes.
std::string derOf(EVP_PKEY* k) {
  const int n = i2d_PUBKEY(k, nullptr);
  check(n > 0, "i2d_PUBKEY");
  std::string out(static_cast<size_t>(n), '\0');
  // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so it gets this separate
  // pointer and not the string's own.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_PUBKEY(k, &p);
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// HMAC-SHA256 with the raw 32 bytes as result, not hex, because SigV4 feeds one result in as the
// key of the next.
std::string hmac(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Plain char may be signed, and a byte such as 0xAF would then shift to a negative index. As
    // unsigned it gives digits 10 and 15, "af".
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Standard padded base64. The extra byte in the buffer is for the NUL that EVP_EncodeBlock writes
// after the text: 32 bytes need 4 * 11 + 1 = 45, of which 44 are kept.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes padded base64, or gives nullopt when the length is not a multiple of 4 or OpenSSL
// rejects a character. An empty text decodes to an empty string, which callers must tell apart
// from nullopt.
std::optional<std::string> unb64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the '=' signs are counted and cut
  // off: 44 characters ending in one '=' decode to 33 bytes, of which 32 are data.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Answers in the shape of AWS's JSON protocol, with the error name in __type. It returns void so
// that handlers can leave with a single return awsError(...).
void awsError(httplib::Response& res, int status, const std::string& type,
              const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"__type", type}, {"message", message}}.dump(),
                  "application/x-amz-json-1.1");
}

// Finds a header whatever its case on the wire. The name passed in must already be lower case,
// since only the request's names are lowered. An absent header gives an empty string, the same as
// a blank one.
std::string headerOf(const httplib::Request& req, const std::string& name) {
  // Joined as the signature's canonical form wants several values.
  std::string joined;
  for (const auto& [n, v] : req.headers) {
    if (lower(n) != name) continue;
    if (!joined.empty()) joined += ',';
    joined += trim(v);
  }
  return joined;
}

// Polls once a millisecond, up to 10000 times, so about ten seconds at the least before it gives
// up and throws.
void waitRunning(httplib::Server& server) {
  for (int i = 0; i < 10000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check(server.is_running(), "server loop did not start");
}

}  // namespace

// Sets both spellings of the variable to "*", which turns proxies off for any host in clients that
// honour it. The environment belongs to the whole process, so this affects other threads too.
NoProxy::NoProxy() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = getenv(name);
    // An unset variable is kept as nullopt, apart from one set to an empty string, so that the
    // destructor can remove the first and restore the second.
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    setenv(name, "*", 1);
  }
}

NoProxy::~NoProxy() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// Issues a P-256 server certificate for the given DNS names and addresses from a fresh test CA. A
// client has to trust ca_pem and connect by one of those names for its verification to pass.
ServerTLS ServerTLS::Make(const std::vector<std::string>& dns,
                          const std::vector<std::string>& ips) {
  ServerTLS tls{.ca = korvane::testing::TestCA("korvane test CA"),
                .ca_pem = "",
                .server_key = nullptr,
                .server_cert = nullptr};
  tls.ca_pem = tls.ca.CertPEM();
  const korvane::testing::Issued leaf = tls.ca.Issue({.common_name = "fake",
                                                      .dns = dns,
                                                      .ips = ips,
                                                      .client = false,
                                                      .key = korvane::testing::KeyKind::kP256});
  // BIO_new_mem_buf reads the PEM text in place and does not copy it, so leaf has to stay alive
  // until the parse is done.
  BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  tls.server_cert.reset(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  tls.server_key.reset(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
  BIO_free(key_bio);
  // Both PEM readers return null on failure, so one check after them covers the certificate and
  // the key.
  check(tls.server_cert != nullptr && tls.server_key != nullptr, "server certificate");
  return tls;
}

// An ordering in which names that differ only in case are equivalent, so a map built on it finds
// "content-type" under "Content-Type".
bool caseless::operator()(const std::string& a, const std::string& b) const {
  return lower(a) < lower(b);
}

// Copies what a test may want to look at later. The path is the raw request target, query string
// included, and a header sent several times becomes one value joined by commas.
Recorded Record(const httplib::Request& req) {
  Recorded r{.method = req.method, .path = req.target, .headers = {}, .body = req.body};
  for (const auto& [name, value] : req.headers) {
    auto [at, fresh] = r.headers.emplace(name, value);
    if (!fresh) at->second += "," + value;
  }
  return r;
}

// Makes a key pair together with its DER public key and the KMS name of its spec. An unknown kind
// never gets as far as the spec, because newKey throws.
StoreKey StoreKey::Make(const std::string& kind) {
  StoreKey k;
  k.key = newKey(kind);
  k.public_der = derOf(k.key.get());
  if (kind == "ed25519") k.spec = "ECC_NIST_EDWARDS25519";
  if (kind == "p256") k.spec = "ECC_NIST_P256";
  if (kind == "p384") k.spec = "ECC_NIST_P384";
  if (kind == "rsa") k.spec = "RSA_2048";
  return k;
}

// Checks an AWS Signature Version 4 by computing it again from the request as received and
// comparing. Returns nullopt when it matches, otherwise a short reason that callers can put in
// their answer. The lookup maps an access key id to its secret and session token, and must lists
// the headers the signature has to cover.
std::optional<std::string> SigV4Fault(
    const httplib::Request& req, const std::string& region, const std::string& service,
    const std::vector<std::string>& must,
    const std::function<std::optional<FakeKMS::Credential>(const std::string& akid)>& lookup) {
  const std::string auth = headerOf(req, "authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (auth.rfind(prefix, 0) != 0) return "no AWS4-HMAC-SHA256 authorization";
  const size_t c_end = auth.find(", SignedHeaders=");
  const size_t s_end = auth.find(", Signature=");
  if (c_end == std::string::npos || s_end == std::string::npos) return "malformed authorization";
  const std::string credential = auth.substr(prefix.size(), c_end - prefix.size());
  // The offsets step over the separators: ", SignedHeaders=" is 16 characters long and ",
  // Signature=" is 12.
  const std::string signed_list = auth.substr(c_end + 16, s_end - c_end - 16);
  const std::string signature = auth.substr(s_end + 12);
  const size_t slash = credential.find('/');
  const std::string akid = credential.substr(0, slash);
  const std::string scope = credential.substr(slash + 1);
  const auto cred = lookup(akid);
  if (!cred) return "unknown access key " + akid;
  const std::string stamp = headerOf(req, "x-amz-date");
  // The stamp has the form YYYYMMDDTHHMMSSZ, 16 characters, and its first 8 are the day that the
  // scope and the signing key use. Only the length is checked here, and no clock is consulted.
  if (stamp.size() != 16) return "no X-Amz-Date";
  if (scope != stamp.substr(0, 8) + "/" + region + "/" + service + "/aws4_request") {
    return "credential scope " + scope;
  }
  const std::string token = headerOf(req, "x-amz-security-token");
  // An absent header reads as empty, so this refuses a missing token for temporary credentials and
  // also a token sent along with credentials that have none.
  if (token != cred->token) return "security token";
  std::vector<std::string> names;
  // Splits the list at semicolons: "host;x-amz-date" gives two names. The order is kept, because
  // the canonical request below must list the headers as the signer did.
  for (size_t start = 0;;) {
    const size_t semi = signed_list.find(';', start);
    names.push_back(signed_list.substr(start, semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  for (const std::string& name : must) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return "unsigned " + name;
    }
  }
  // A session token that is sent must also be covered by the signature, even though must does not
  // name it.
  if (!token.empty() &&
      std::find(names.begin(), names.end(), "x-amz-security-token") == names.end()) {
    return "unsigned token";
  }
  // The canonical request: method, path, query, one line for each signed header, a blank line, the
  // header list and the body's hash. Path and query are fixed as "/" and empty, so a signature
  // made over another path does not match.
  std::string canonical = req.method + "\n/\n\n";
  for (const auto& n : names) canonical += n + ":" + headerOf(req, n) + "\n";
  canonical += "\n" + signed_list + "\n" + sha256Hex(req.body);
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256Hex(canonical);
  // The signing key is derived step by step from the secret: day, then region, then service, then
  // the fixed ending. The order matters, since each result is the key for the next HMAC.
  std::string k = hmac("AWS4" + cred->secret, stamp.substr(0, 8));
  k = hmac(k, region);
  k = hmac(k, service);
  k = hmac(k, "aws4_request");
  if (hex(hmac(k, to_sign)) != signature) return "signature mismatch";
  return std::nullopt;
}

// State shared by the server's worker threads and the test's thread. The mutex guards the key and
// alias maps, the counter, the canned answer, the log and the interceptor; region and credentials
// are set before the server starts listening.
struct FakeKMS::impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::string region;
  std::map<std::string, Credential> credentials;
  mutable std::mutex mu;
  std::map<std::string, StoreKey> keys;
  std::map<std::string, std::string> aliases;  // "alias/x" to a key ARN
  int made = 0;
  std::optional<Canned> canned;
  std::vector<Recorded> received;
  Interceptor interceptor;
  // Atomic and not under mu, because OpenSSL's callback raises it during a handshake, outside the
  // request handler.
  std::atomic<int> handshakes{0};

  std::optional<std::string> signatureFault(const httplib::Request& req) const {
    return SigV4Fault(req, region, "kms", {"content-type", "host", "x-amz-date", "x-amz-target"},
                      [this](const std::string& akid) -> std::optional<Credential> {
                        const auto found = credentials.find(akid);
                        if (found == credentials.end()) return std::nullopt;
                        return found->second;
                      });
  }

  // These three calls are recognised before the handler demands a KeyId, which CreateKey and
  // CreateAlias do not carry.
  static bool makesKeys(const std::string& target) {
    return target == "TrentService.CreateKey" || target == "TrentService.CreateAlias" ||
           target == "TrentService.DescribeKey";
  }

  // CreateKey, CreateAlias and DescribeKey, each request held to its shape
  // in botocore's service model: only its members, of their types, the
  // required ones present.
  void keyMaking(std::unique_lock<std::mutex>& lock, const std::string& target,
                 const nlohmann::json& body, httplib::Response& res) {
    // True when the body has no member outside the list. It says nothing about missing ones, so
    // required members are tested separately.
    const auto only = [&](std::initializer_list<const char*> members) {
      for (const auto& [name, value] : body.items()) {
        if (std::find_if(members.begin(), members.end(),
                         [&](const char* m) { return name == m; }) == members.end()) {
          return false;
        }
      }
      return true;
    };
    // Resolves a key id to a key ARN, or to an empty string when nothing matches. An ARN ending in
    // ":alias/x" is cut to "alias/x" and looked up among the aliases; another id has to equal a
    // stored ARN exactly.
    const auto arnOf = [&](const std::string& key_id) -> std::string {
      const size_t alias_at = key_id.find(":alias/");
      if (alias_at != std::string::npos) {
        auto a = aliases.find(key_id.substr(alias_at + 1));
        return a == aliases.end() ? "" : a->second;
      }
      return keys.count(key_id) != 0 ? key_id : "";
    };
    // The interceptor is copied and called without the mutex, so it may take its time or call the
    // fake's own locking methods without a deadlock. The lock is taken again before the maps are
    // read.
    const Interceptor intercept = interceptor;
    if (intercept) {
      lock.unlock();
      if (auto instead = intercept(target, "")) return answer(res, *instead);
      lock.lock();
    }
    if (target == "TrentService.DescribeKey") {
      if (!only({"KeyId", "GrantTokens"}) || !body["KeyId"].is_string()) {
        return awsError(res, 400, "ValidationException", "DescribeKey shape");
      }
      const std::string arn = arnOf(body["KeyId"]);
      if (arn.empty()) return awsError(res, 400, "NotFoundException", "no such key or alias");
      res.set_content(
          nlohmann::json{{"KeyMetadata", {{"Arn", arn}, {"KeyState", "Enabled"}}}}.dump(),
          "application/x-amz-json-1.1");
      return;
    }
    if (target == "TrentService.CreateKey") {
      if (!only({"Policy", "Description", "KeyUsage", "CustomerMasterKeySpec", "KeySpec", "Origin",
                 "CustomKeyStoreId", "BypassPolicyLockoutSafetyCheck", "Tags", "MultiRegion",
                 "XksKeyId"}) ||
          !body.value("Description", nlohmann::json("")).is_string()) {
        return awsError(res, 400, "ValidationException", "CreateKey shape");
      }
      const std::string spec = body.value("KeySpec", "SYMMETRIC_DEFAULT");
      // The defaults read here are the service's own, a symmetric encryption key, so a request
      // that leaves out KeySpec or KeyUsage is refused and not quietly given a signing key.
      if (body.value("KeyUsage", "ENCRYPT_DECRYPT") != "SIGN_VERIFY" ||
          (spec != "ECC_NIST_P256" && spec != "ECC_NIST_EDWARDS25519")) {
        return awsError(res, 400, "ValidationException", "KeySpec or KeyUsage");
      }
      // Numbers the keys in the order they are made: the first ARN ends in "key/made-1", and its
      // KeyId in the answer is "made-1".
      const std::string arn =
          "arn:aws:kms:" + region + ":111122223333:key/made-" + std::to_string(++made);
      keys[arn] = StoreKey::Make(spec == "ECC_NIST_P256" ? "p256" : "ed25519");
      res.set_content(nlohmann::json{{"KeyMetadata",
                                      {{"Arn", arn},
                                       {"KeyId", arn.substr(arn.rfind('/') + 1)},
                                       {"KeySpec", spec},
                                       {"KeyUsage", "SIGN_VERIFY"},
                                       {"Description", body.value("Description", "")},
                                       {"KeyState", "Enabled"}}}}
                          .dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    // The number 0 stands in for an absent member, so a missing name and one of the wrong type
    // both fail is_string.
    if (!only({"AliasName", "TargetKeyId"}) ||
        !body.value("AliasName", nlohmann::json(0)).is_string() ||
        !body.value("TargetKeyId", nlohmann::json(0)).is_string()) {
      return awsError(res, 400, "ValidationException", "CreateAlias shape");
    }
    const std::string alias = body["AliasName"];
    // A name needs the "alias/" prefix, and "alias/aws/" is refused because AWS reserves it for
    // its own keys.
    if (alias.rfind("alias/", 0) != 0 || alias.rfind("alias/aws/", 0) == 0) {
      return awsError(res, 400, "ValidationException", "AliasName");
    }
    // Taken names are refused before the target is looked up, so an existing alias is never
    // pointed at another key.
    if (aliases.count(alias) != 0) return awsError(res, 400, "AlreadyExistsException", alias);
    const std::string arn = arnOf(body["TargetKeyId"]);
    if (arn.empty()) return awsError(res, 400, "NotFoundException", "TargetKeyId");
    aliases[alias] = arn;
    res.set_content("", "application/x-amz-json-1.1");
  }

  static void answer(httplib::Response& res, const Canned& c) {
    res.status = c.status;
    for (const auto& [name, value] : c.headers) res.set_header(name, value);
    res.set_content(c.body, c.content_type);
  }

  // The entry point for GET and POST. The order of checks decides which error a doubly wrong
  // request gets: path, signature, content type, then body. The request is logged before them, so
  // refused ones show up in Requests too.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    received.push_back(Record(req));
    // A canned answer wins over everything else, even for a request with a bad signature or path.
    if (canned) return answer(res, *canned);
    if (req.path != "/") return awsError(res, 404, "UnknownOperationException", "path");
    if (auto fault = signatureFault(req)) {
      return awsError(res, 400, "InvalidSignatureException", *fault);
    }
    if (headerOf(req, "content-type") != "application/x-amz-json-1.1") {
      return awsError(res, 400, "SerializationException", "content type");
    }
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, and so
    // ends in the ValidationException below.
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && makesKeys(headerOf(req, "x-amz-target"))) {
      return keyMaking(lock, headerOf(req, "x-amz-target"), body, res);
    }
    if (!body.is_object() || !body.contains("KeyId")) {
      return awsError(res, 400, "ValidationException", "KeyId");
    }
    // Keys are only ever added, so the entry outlives the lock; signing
    // without it lets concurrent clients be served concurrently.
    const auto key = keys.find(body["KeyId"].get<std::string>());
    if (key == keys.end()) return awsError(res, 400, "NotFoundException", "no such key");
    const Interceptor intercept = interceptor;
    lock.unlock();
    const std::string target = headerOf(req, "x-amz-target");
    if (intercept) {
      // The interceptor sees the decoded message. A call without one, such as GetPublicKey, and
      // one that is not base64 both give it an empty string.
      const auto message = unb64(body.value("Message", ""));
      if (auto instead = intercept(target, message.value_or(""))) return answer(res, *instead);
    }
    if (target == "TrentService.GetPublicKey") {
      const bool ed = key->second.spec == "ECC_NIST_EDWARDS25519";
      res.set_content(nlohmann::json{{"KeyId", key->first},
                                     {"PublicKey", b64(key->second.public_der)},
                                     {"KeySpec", key->second.spec},
                                     {"KeyUsage", "SIGN_VERIFY"},
                                     {"SigningAlgorithms",
                                      ed ? nlohmann::json{"ED25519_SHA_512", "ED25519_PH_SHA_512"}
                                         : nlohmann::json{"ECDSA_SHA_256"}}}
                          .dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    if (target != "TrentService.Sign") {
      return awsError(res, 400, "UnknownOperationException", target);
    }
    const auto message = unb64(body.value("Message", ""));
    if (!message) return awsError(res, 400, "ValidationException", "Message is not base64");
    const std::string type = body.value("MessageType", "");
    const std::string algorithm = body.value("SigningAlgorithm", "");
    // With signs_with set, the signature comes from that key while GetPublicKey goes on returning
    // public_der. A test can so act out a store whose signatures do not match its public key.
    EVP_PKEY* signer =
        key->second.signs_with ? key->second.signs_with.get() : key->second.key.get();
    std::string sig;
    if (key->second.spec == "ECC_NIST_EDWARDS25519") {
      if (type != "RAW" || algorithm != "ED25519_SHA_512") {
        return awsError(res, 400, "InvalidKeyUsageException", type + " " + algorithm);
      }
      // The limit applies to the raw message, which Ed25519 needs whole; the ECDSA path below
      // takes a 32-byte digest, so the length of the original message does not matter there.
      if (message->size() > 4096) return awsError(res, 400, "ValidationException", "too long");
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      size_t len = 64;
      sig.resize(len);
      // No digest is named, because Ed25519 does its own hashing and OpenSSL expects null here.
      // The signature is 64 bytes long.
      check(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, signer) == 1 &&
                EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                               reinterpret_cast<const unsigned char*>(message->data()),
                               message->size()) == 1,
            "Ed25519 sign");
      EVP_MD_CTX_free(md);
      sig.resize(len);
    } else {
      // The client must have hashed already: EVP_PKEY_sign signs these 32 bytes as they are, and
      // hashing again would give a signature that does not verify over the message.
      if (type != "DIGEST" || algorithm != "ECDSA_SHA_256" || message->size() != 32) {
        return awsError(res, 400, "InvalidKeyUsageException", type + " " + algorithm);
      }
      EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(signer, nullptr);
      size_t len = 0;
      check(EVP_PKEY_sign_init(pc) == 1 &&
                EVP_PKEY_sign(pc, nullptr, &len,
                              reinterpret_cast<const unsigned char*>(message->data()), 32) == 1,
            "ECDSA size");
      sig.resize(len);
      check(EVP_PKEY_sign(pc, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(message->data()), 32) == 1,
            "ECDSA sign");
      EVP_PKEY_CTX_free(pc);
      // A DER-encoded ECDSA signature varies in length. The first call gave the largest possible
      // size, the second put the real one in len, so the spare bytes are cut off here.
      sig.resize(len);
    }
    res.set_content(
        nlohmann::json{
            {"KeyId", key->first}, {"Signature", b64(sig)}, {"SigningAlgorithm", algorithm}}
            .dump(),
        "application/x-amz-json-1.1");
  }
};

// Port 0 asks for any free port, and a fixed one fails with an exception if it cannot be bound.
// The state is set before the listening thread starts, so the first request already finds region
// and credentials.
FakeKMS::FakeKMS(const ServerTLS& tls, std::string host, int port, std::string region,
                 std::map<std::string, Credential> credentials)
    : impl_(std::make_unique<impl>()), host_(std::move(host)) {
  impl_->server = std::make_unique<httplib::SSLServer>(tls.server_cert.get(), tls.server_key.get());
  check(impl_->server->is_valid(), "TLS server");
  SSL_CTX* ssl = impl_->server->ssl_context();
  // The info callback is a plain function pointer and cannot capture anything, so it reaches the
  // counter through the context's app data. The impl lives on the heap and keeps its address.
  SSL_CTX_set_app_data(ssl, impl_.get());
  SSL_CTX_set_info_callback(ssl, [](const SSL* s, int where, int) {
    // OpenSSL calls this for many state changes; only the end of a handshake counts.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* self = static_cast<impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    self->handshakes.fetch_add(1);
  });
  // No tickets and no session cache: every new connection is a full
  // handshake, so the count is the number of connections.
  SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ssl, 0);
  // A client that keeps its connections open may send every request of a
  // batch over them, several at once.
  impl_->server->set_keep_alive_max_count(1000000);
  impl_->server->set_keep_alive_timeout(30);
  // Headers and body go out in separate writes; without this, every answer
  // on a kept connection waits for the client's delayed acknowledgement.
  impl_->server->set_tcp_nodelay(true);
  // A kept-open connection occupies one worker for as long as it lasts, so 16 threads serve up to
  // 16 connections at once and further ones wait.
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl_->region = std::move(region);
  impl_->credentials = std::move(credentials);
  impl* self = impl_.get();
  const auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->handle(req, res);
  };
  // Any path goes to the handler, which logs it and answers with a KMS error, so a request to a
  // wrong path stays visible to the test.
  impl_->server->Post(".*", handler);
  impl_->server->Get(".*", handler);
  if (port == 0) {
    port_ = impl_->server->bind_to_any_port(host_);
  } else {
    check(impl_->server->bind_to_port(host_, port), "bind");
    port_ = port;
  }
  check(port_ > 0, "bind");
  thread_ = std::thread([self] { self->server->listen_after_bind(); });
  // A stop before the loop runs would be lost, and the join would wait forever.
  waitRunning(*impl_->server);
}

// stop makes the listening loop return, and the join has to come before impl_ is destroyed, since
// the thread and the handlers use it through a bare pointer.
FakeKMS::~FakeKMS() {
  impl_->server->stop();
  thread_.join();
}

std::string FakeKMS::URL() const { return "https://" + host_ + ":" + std::to_string(port_) + "/"; }

std::map<std::string, std::string> FakeKMS::Aliases() const {
  std::lock_guard lock(impl_->mu);
  return impl_->aliases;
}

// Sign and GetPublicKey look a key up by exactly this string, so the client has to send the same
// ARN as its KeyId.
void FakeKMS::AddKey(const std::string& arn, StoreKey key) {
  std::lock_guard lock(impl_->mu);
  impl_->keys[arn] = std::move(key);
}

// Holds for the requests that follow until nullopt is passed, which brings back the normal
// handling.
void FakeKMS::SetCanned(std::optional<Canned> canned) {
  std::lock_guard lock(impl_->mu);
  impl_->canned = std::move(canned);
}

// An empty function switches interception off. A request already past its copy still runs the
// earlier one.
void FakeKMS::SetInterceptor(Interceptor interceptor) {
  std::lock_guard lock(impl_->mu);
  impl_->interceptor = std::move(interceptor);
}

int FakeKMS::Handshakes() const { return impl_->handshakes.load(); }

// Returns a copy made under the lock, so the caller can walk through it while requests keep
// arriving.
std::vector<Recorded> FakeKMS::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// The mutex guards mode, released, issued and the log. The roles and the credential fields are set
// in the constructor before the server listens and do not change afterwards.
struct FakeIMDS::impl {
  httplib::Server server;
  std::string roles, access_key, secret, token_value;
  mutable std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  Mode mode = Mode::kNormal;
  std::vector<Recorded> received;
  std::string issued;  // the session token handed out
};

// Plays the token-then-credentials exchange: a PUT gives out a session token, a GET with it lists
// the role names, and a GET with a role name returns that role's credentials. The mode picks the
// step that goes wrong.
FakeIMDS::FakeIMDS(std::string host, int port, std::string roles, std::string access_key,
                   std::string secret, std::string token)
    : impl_(std::make_unique<impl>()), host_(std::move(host)) {
  impl* self = impl_.get();
  self->roles = std::move(roles);
  self->access_key = std::move(access_key);
  self->secret = std::move(secret);
  self->token_value = std::move(token);
  self->server.Put("/latest/api/token", [self](const httplib::Request& req,
                                               httplib::Response& res) {
    std::unique_lock lock(self->mu);
    self->received.push_back(Record(req));
    if (self->mode == Mode::kHang) {
      // Held until the fake is torn down; a bounded wait, not a timing.
      self->released_cv.wait_for(lock, std::chrono::seconds(30), [self] { return self->released; });
      return;
    }
    if (self->mode == Mode::kRefuseToken) {
      res.status = 403;
      return;
    }
    // The client has to say how long the token should live. The value itself is not read, and the
    // token does not expire here.
    if (headerOf(req, "x-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    // The log grows with each request, so the number is new every time: a PUT that comes first
    // gives "imds-session-1". Only the latest token is accepted, since it overwrites the one
    // before.
    self->issued = "imds-session-" + std::to_string(self->received.size());
    res.set_content(self->issued, "text/plain");
  });
  self->server.Get(
      R"(/latest/meta-data/iam/security-credentials/(.*))",
      [self](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(self->mu);
        self->received.push_back(Record(req));
        // Without the test for an empty issued, a GET with no token header before any PUT would
        // compare two empty strings and pass.
        if (self->issued.empty() || headerOf(req, "x-aws-ec2-metadata-token") != self->issued) {
          res.status = 401;
          return;
        }
        // The part of the path after the last fixed slash. Empty means the client is asking for
        // the list of roles.
        const std::string role = req.matches[1];
        if (role.empty()) {
          res.set_content(self->mode == Mode::kNoRole ? "" : self->roles, "text/plain");
          return;
        }
        // The list has one role per line and only the first has a document: for "a\nb" that is
        // "a". Without a newline the whole string is the name.
        const std::string first = self->roles.substr(0, self->roles.find('\n'));
        if (role != first || self->mode == Mode::kRoleDocMissing) {
          res.status = 404;
          return;
        }
        if (self->mode == Mode::kBadDocument) {
          // Cut inside the secret, as a broken connection leaves it.
          res.set_content(
              "{\"AccessKeyId\":\"" + self->access_key + "\",\"SecretAccessKey\":\"" + self->secret,
              "text/plain");
          return;
        }
        nlohmann::json doc{{"Code", "Success"},
                           {"Type", "AWS-HMAC"},
                           {"AccessKeyId", self->access_key},
                           {"Token", self->token_value},
                           {"Expiration", "2099-01-01T00:00:00Z"}};
        // In kIncomplete the document still says "Success" and parses, but lacks the secret, so
        // the client has to notice the missing member itself.
        if (self->mode != Mode::kIncomplete) doc["SecretAccessKey"] = self->secret;
        res.set_content(doc.dump(), "text/plain");
      });
  if (port == 0) {
    port_ = self->server.bind_to_any_port(host_);
  } else {
    check(self->server.bind_to_port(host_, port), "bind");
    port_ = port;
  }
  check(port_ > 0, "bind");
  thread_ = std::thread([self] { self->server.listen_after_bind(); });
  waitRunning(self->server);
}

FakeIMDS::~FakeIMDS() {
  {
    // The flag changes under the mutex so that a held handler cannot test it, miss the
    // notification and go on sleeping. Releasing it before stop spares the join below a wait of up
    // to 30 seconds.
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
  impl_->server.stop();
  thread_.join();
}

std::string FakeIMDS::URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Takes effect from the next request that gets the mutex. A session token already handed out stays
// valid, so a test can change the mode between the two steps.
void FakeIMDS::SetMode(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

std::vector<Recorded> FakeIMDS::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace korvane::signing::backend::kms::fakes
