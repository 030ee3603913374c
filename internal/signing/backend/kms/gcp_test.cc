// The Google provider and its credentials against loopback fakes of Cloud
// KMS, the token endpoint and the metadata server; service-account tokens
// checked by python3-jwt.

#include "internal/signing/backend/kms/gcp.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/kms.h"
#include "internal/signing/test_util.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::signing::backend::kms {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using fakes::CloudTest;
using fakes::FakeCloud;
using fakes::Fault;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The key version the fixture opens. It has no characters that need escaping, so the tests can
// compare it directly with the request paths the fake records.
constexpr const char* kVersion =
    "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1";

// Gives the error's text, or "ok", so that a failed expectation prints the reason rather than only
// a boolean.
std::string resultText(const errors::Status& s) { return s.ok() ? "ok" : s.error().Text(); }
template <class T>
std::string resultText(const errors::Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

TEST(CRC32ValueTest, DecimalText) {
  // "123456789" is the customary check input for CRC algorithms, and 3808858755 is its CRC-32C,
  // 0xE3069283, in decimal. A different polynomial, such as that of plain CRC-32, would fail here.
  EXPECT_EQ(crc32Value("123456789"), "3808858755");
  EXPECT_EQ(crc32Value(""), "0");
  EXPECT_THAT(checkCRC32C("the signature", "123456789", ""), IsOk());
  EXPECT_THAT(checkCRC32C("the signature", "123456789", "3808858755"), IsOk());
  // The value is numerically right but has a leading zero. The refusal shows that the checksums
  // are compared as text, and the full message shows the computed value first and the received one
  // second.
  EXPECT_EQ(resultText(checkCRC32C("the signature", "123456789", "03808858755")),
            "kms: Cloud KMS's checksum for the signature does not match what arrived (3808858755 "
            "against 03808858755); something altered it in transit");
}

TEST(NewGCPTest, ResourceChecks) {
  // The second case passes though it has no location, ring or key, because only the projects/
  // prefix and the version part are looked for. The others lack one of the two; "Projects" fails
  // on its capital letter.
  struct Case {
    const char* resource;
    bool ok;
  } cases[] = {
      {kVersion, true},
      {"projects/p/cryptoKeyVersions/x", true},
      {"projects/p/locations/global/keyRings/r/cryptoKeys/k", false},
      {"locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1", false},
      {"Projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    auto p = newGCP(c.resource);
    ASSERT_EQ(p.ok(), c.ok) << resultText(p);
    if (c.ok) {
      EXPECT_EQ((*p)->name(), "Google Cloud KMS");
      // The reference must come back as the caller wrote it, not in the escaped form kept for
      // URLs.
      EXPECT_EQ((*p)->reference(), c.resource);
      continue;
    }
    EXPECT_EQ(p.error().Text(),
              fmt::format("kms: \"{}\" is not a Cloud KMS key version. Name the version, not the "
                          "key: gcpkms:projects/p/locations/l/keyRings/r/cryptoKeys/k/"
                          "cryptoKeyVersions/1#ops-kms-1 — a reference to the key alone would "
                          "follow a rotation onto a public key no host trusts",
                          c.resource));
  }
}

// A "." or ".." segment would be resolved away on the way and reach another
// project's key; an empty one is no name. None is sent.
TEST(GCPResourceTest, DotAndEmptySegmentsAreRefused) {
  // All three begin with projects/ and contain /cryptoKeyVersions/, so they get past the first
  // check and reach the segment check. The last one would read as well formed if empty segments
  // were skipped.
  for (const char* resource :
       {"projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1/../../../../../../../"
        "../../other/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1",
        "projects/p/locations/./keyRings/r/cryptoKeys/k/cryptoKeyVersions/1",
        "projects/p//cryptoKeyVersions/1"}) {
    SCOPED_TRACE(resource);
    auto p = newGCP(resource);
    ASSERT_THAT(p, Not(IsOk()));
    EXPECT_EQ(p.error().Text(),
              fmt::format("kms: \"{}\" has an empty, \".\" or \"..\" segment; name the key "
                          "version as Cloud KMS writes it: "
                          "projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1",
                          resource));
  }
}

class GCPTest : public CloudTest {
 protected:
  // Goes through OpenKey, the same entry a user's key reference takes, so these tests cover the
  // reference parsing and the Signer around the provider as well. The limit is adjustable for the
  // tests in which something hangs.
  errors::Result<std::unique_ptr<Signer>> open(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return OpenKey(kGCPScheme, std::string(kVersion) + "#ops-kms-1", limit);
  }
  errors::Result<std::string> sign(Signer& s, std::string_view payload) {
    return SignWith(s, payload);
  }
  // The variable takes precedence over the other token sources, so tests that call this exercise
  // the store alone, with no credential file and no metadata server.
  void useToken() { SetEnv("KORVANE_KMS_BEARER_TOKEN", FakeCloud::kAccessToken); }
};

// Both key kinds: the public key is the store's, the request carries what
// the store checks, and the signature verifies as a host would check it.
TEST_F(GCPTest, OpensAndSignsBothKinds) {
  // algorithm is the service's name for the key kind and want is Korvane's. The lambda for P-256
  // is needed because NewEC takes the curve as an argument, while make takes none.
  struct Case {
    const char* name;
    signing::testing::TestKey (*make)();
    const char* algorithm;
    const char* want;
  } cases[] = {
      {"ed25519", signing::testing::NewEd25519, "EC_SIGN_ED25519", "ed25519"},
      {"p-256", [] { return signing::testing::NewEC("P-256"); }, "EC_SIGN_P256_SHA256",
       "ecdsa-p256"},
  };
  useToken();
  const std::string payload = R"({"host":"h1","intent":"reboot"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signing::testing::TestKey key = c.make();
    // Copied before the next line moves the test key into the fake; it is needed afterwards to
    // compare and to verify.
    const Key want_key = key.key;
    cloud_.SetGoogleKey(std::move(key), c.algorithm);
    // The fake keeps requests from earlier rounds, so this round's are found by their offset: the
    // GET at before and the POST at before + 1.
    const size_t before = cloud_.Requests().size();
    auto signer = open();
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->Algorithm().Text(), c.want);
    EXPECT_EQ((*signer)->Public(), want_key);
    EXPECT_EQ((*signer)->Reference(), std::string("Google Cloud KMS ") + kVersion);
    auto sig = sign(**signer, payload);
    ASSERT_THAT(sig, IsOk());
    // Built from the test's own copy of the key, not from what the signer reports, so a signer
    // that returned a wrong key together with a matching signature would still fail.
    PublicKey pk{.algorithm = c.want, .key_id = "k", .backend = "", .key = want_key, .encoded = ""};
    EXPECT_TRUE(pk.Verify(payload, *sig));

    const auto requests = cloud_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const fakes::Recorded& get = requests[before];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.path, std::string("/v1/") + kVersion + "/publicKey");
    // A GET has no body, so it must not claim a content type.
    EXPECT_EQ(get.headers.count("Content-Type"), 0u);
    const fakes::Recorded& post = requests[before + 1];
    EXPECT_EQ(post.path, std::string("/v1/") + kVersion + ":asymmetricSign");
    EXPECT_EQ(post.headers.at("Authorization"), std::string("Bearer ") + FakeCloud::kAccessToken);
    // The view makes this a comparison of characters; comparing the two pointers would depend on
    // where the literals are stored.
    if (std::string_view(c.name) == "ed25519") {
      // The whole body is compared, so an added or missing member fails too. For Ed25519 the data
      // is the payload itself, with the checksum of the payload before base64.
      EXPECT_EQ(post.body, fmt::format(R"({{"data":"{}","dataCrc32c":"{}"}})",
                                       crypto::Base64Encode(payload), crc32Value(payload)));
    } else {
      // For P-256 the payload must not appear at all: the body has only its SHA-256 digest, and
      // the checksum is of those 32 digest bytes.
      const std::string digest = sha256Sum(payload);
      EXPECT_EQ(post.body, fmt::format(R"({{"digest":{{"sha256":"{}"}},"digestCrc32c":"{}"}})",
                                       crypto::Base64Encode(digest), crc32Value(digest)));
    }
  }
}

// Every way the store can answer wrongly, caught when the key is opened or
// when it signs.
TEST_F(GCPTest, WrongAnswers) {
  // Wrong checksums and answers to the public-key request fail at opening, the others at signing.
  // An empty want marks the two cases that must succeed: a missing PEM checksum is tolerated, and
  // one of the two verified flags is enough.
  struct Case {
    const char* name;
    Fault fault;
    bool open_fails;
    std::string want;  // start of the error text; "" for success
  } cases[] = {
      {"pem checksum absent", Fault::kNoPemChecksum, false, ""},
      {"pem checksum wrong", Fault::kBadPemChecksum, true,
       "kms: Cloud KMS's checksum for the public key does not match what arrived ("},
      {"not PEM", Fault::kNotPEM, true, "kms: Cloud KMS returned a public key that is not PEM"},
      {"refusal with a long body", Fault::kRefuseLong, true,
       "kms: Google Cloud KMS answered 403: {\"error\":{\"code\":403,\"message\":\"xxx"},
      {"signature checksum wrong", Fault::kBadSignatureChecksum, false,
       "kms: Cloud KMS's checksum for the signature does not match what arrived ("},
      {"no verified flag", Fault::kNoVerifiedFlags, false,
       "kms: Cloud KMS did not confirm the checksum of what it signed, so what it signed cannot "
       "be shown to be what was sent"},
      {"only the data flag, for a digest", Fault::kOnlyDataVerified, false, ""},
      {"signed by another key", Fault::kOtherKey, false,
       "signing: the kms backend produced a signature that does not verify against its own "
       "public key for ops-kms-1."},
  };
  useToken();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These faults belong to the signing answer. They are held back until the key is open, so that
    // the failure is known to come from the signing step.
    const bool sign_fault = c.fault == Fault::kBadSignatureChecksum ||
                            c.fault == Fault::kNoVerifiedFlags || c.fault == Fault::kOtherKey ||
                            c.fault == Fault::kOnlyDataVerified;
    // A fault of the public-key answer has to be in place before the opening, since that is when
    // the key is fetched.
    cloud_.SetFault(sign_fault ? Fault::kNone : c.fault);
    auto signer = open();
    if (c.open_fails) {
      ASSERT_THAT(signer, Not(IsOk()));
      EXPECT_THAT(signer.error().Text(), StartsWith(c.want));
      continue;
    }
    ASSERT_THAT(signer, IsOk());
    // For the sign faults this is where the fault takes effect. For the absent PEM checksum it
    // changes nothing, as the same fault has been set since before the opening.
    cloud_.SetFault(c.fault);
    auto sig = sign(**signer, "payload");
    if (c.want.empty()) {
      EXPECT_THAT(sig, IsOk());
    } else {
      ASSERT_THAT(sig, Not(IsOk()));
      // Only the start is compared, because the checksum messages go on with values that depend on
      // the key and the signature. The "signed by another key" text begins with "signing:", not
      // "kms:": the bytes pass the provider's checks, and it is the Signer's own verification that
      // catches them.
      EXPECT_THAT(sig.error().Text(), StartsWith(c.want));
    }
  }
  cloud_.SetFault(Fault::kRefuseLong);
  auto refused = open();
  ASSERT_THAT(refused, Not(IsOk()));
  // The body is cut at 2000 bytes.
  EXPECT_THAT(refused.error().Text(), HasSubstr(std::string(1900, 'x') + "…"));
  // The exact length is the prefix, 2000 bytes of body and the ellipsis. The ellipsis is measured
  // as a string because it is several bytes long in UTF-8, not one.
  EXPECT_EQ(
      refused.error().Text().size(),
      std::string("kms: Google Cloud KMS answered 403: ").size() + 2000 + std::string("…").size());
}

TEST_F(GCPTest, KeysOfOtherKindsAreRefused) {
  // P-384 is in the list to show that being an elliptic-curve key is not enough: the curve must be
  // P-256. With no algorithm named, the message falls back to a fixed phrase instead of leaving a
  // gap.
  struct Case {
    const char* name;
    signing::testing::TestKey (*make)();
    const char* algorithm;
    const char* shown;
  } cases[] = {
      {"rsa", signing::testing::NewRSA, "RSA_SIGN_PKCS1_2048_SHA256", "RSA_SIGN_PKCS1_2048_SHA256"},
      {"p-384", [] { return signing::testing::NewEC("P-384"); }, "EC_SIGN_P384_SHA384",
       "EC_SIGN_P384_SHA384"},
      {"no algorithm named", signing::testing::NewRSA, "",
       "a key type this build does not recognise"},
      // The service's text cannot forge a line or drive the terminal.
      {"algorithm with controls", signing::testing::NewRSA, "RSA\nkorvane: ok\t\x1b[2J",
       "RSA\\nkorvane: ok\\t\\x1b[2J"},
  };
  useToken();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.SetGoogleKey(c.make(), c.algorithm);
    auto signer = open();
    ASSERT_THAT(signer, Not(IsOk()));
    // The message is compared in full, so a raw newline or escape character from the service's
    // text would show up as a difference.
    EXPECT_EQ(signer.error().Text(),
              std::string("kms: Cloud KMS reports this key as ") + c.shown +
                  ", and Korvane's wire format carries ed25519 and ecdsa-p256 only. Create a key "
                  "of one of those types; docs/EXTENDING.md explains why ecdsa-p256 exists, and "
                  "it is the one every provider here can do");
  }
}

TEST_F(GCPTest, HangingStoreEndsAtTheDeadline) {
  useToken();
  cloud_.SetFault(Fault::kHang);
  // A short limit keeps the test quick; the store never answers, so the opening can only end by
  // running out of time.
  auto signer = open(std::chrono::milliseconds(300));
  ASSERT_THAT(signer, Not(IsOk()));
  EXPECT_THAT(signer.error().Text(), StartsWith("kms: reaching Google Cloud KMS: "));
  // The text alone is for people. Callers tell a timeout from other failures with errors::Is, so
  // the deadline error has to survive the wrapping.
  EXPECT_TRUE(errors::Is(signer.error(), context::ErrDeadlineExceeded)) << signer.error().Text();
}

TEST_F(GCPTest, WrongBearerIsRefusedByTheStore) {
  // A given token is not checked locally: it is sent as it is, and the store's 401 is what the
  // user gets to see.
  SetEnv("KORVANE_KMS_BEARER_TOKEN", "not-the-token");
  auto signer = open();
  ASSERT_THAT(signer, Not(IsOk()));
  EXPECT_THAT(signer.error().Text(), StartsWith("kms: Google Cloud KMS answered 401: "));
}

// ---- credentials ----

std::string serviceAccountJSON(const signing::testing::TestKey& key, const std::string& kid) {
  // Builds a service-account key file as Google issues it. With an empty kid the private_key_id
  // member is left out rather than written as an empty string.
  nlohmann::json j = {{"type", "service_account"},
                      {"project_id", "p"},
                      {"private_key", fakes::PrivateKeyPEM(key)},
                      {"client_email", "signer@p.iam.gserviceaccount.com"},
                      {"client_id", "1234"}};
  if (!kid.empty()) j["private_key_id"] = kid;
  return j.dump();
}

// Splits a JWT and checks its RS256 signature with OpenSSL.
bool verifyJWT(const std::string& token, const EVP_PKEY* key, nlohmann::json* header,
               nlohmann::json* claims) {
  // A token without any dot is handled by the test below: a is then npos, a + 1 wraps to 0, the
  // second search finds nothing either, and the function returns false.
  const size_t a = token.find('.');
  const size_t b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  auto h = crypto::Base64URLDecode(token.substr(0, a));
  auto c = crypto::Base64URLDecode(token.substr(a + 1, b - a - 1));
  auto s = crypto::Base64URLDecode(token.substr(b + 1));
  if (!h.ok() || !c.ok() || !s.ok()) return false;
  crypto::MDCtx ctx(EVP_MD_CTX_new());
  // A JWT's signature is over the encoded header and claims with the dot between them, so the
  // input is cut from the token's text and not rebuilt from the decoded parts.
  const std::string input = token.substr(0, b);
  // RS256 is RSA with PKCS#1 v1.5 padding, which is OpenSSL's default for an RSA key, over
  // SHA-256. The cast is there because the function takes a non-const key, though the test's is
  // const.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) !=
          1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(s->data()), s->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return false;
  }
  // Parsed only once the signature has verified. A caller that does not want one of them can pass
  // null for it.
  if (header != nullptr) *header = nlohmann::json::parse(*h);
  if (claims != nullptr) *claims = nlohmann::json::parse(*c);
  return true;
}

// The store accepts the self-signed token it is shown; a fresh one is made
// for each of the two requests.
TEST_F(GCPTest, ServiceAccountTokenIsAcceptedByTheStore) {
  // The fake keeps the check and runs it whenever a request arrives, so the key and the list of
  // claims are shared with the lambda by value instead of being referred to on the test's stack.
  auto sa = std::make_shared<signing::testing::TestKey>(signing::testing::NewRSA());
  auto seen = std::make_shared<std::vector<nlohmann::json>>();
  cloud_.SetBearerCheck([sa, seen](const std::string& token) {
    nlohmann::json header, claims;
    if (!verifyJWT(token, sa->pkey.get(), &header, &claims)) return false;
    seen->push_back(claims);
    // The whole header is compared, so an additional header member is refused as well. The
    // audience ends in a slash and names the service, not the key or the fake's own address.
    return header == nlohmann::json{{"alg", "RS256"}, {"kid", "key-1"}, {"typ", "JWT"}} &&
           claims["aud"] == "https://cloudkms.googleapis.com/";
  });
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS",
         WriteHomeFile("sa.json", serviceAccountJSON(*sa, "key-1")));
  auto signer = open();
  ASSERT_THAT(signer, IsOk());
  ASSERT_THAT(sign(**signer, "payload"), IsOk());
  // One token for fetching the public key and one for the signature. This is the opposite of the
  // metadata server's token, which OneTokenServesTheOpeningAndItsSignatures expects to be fetched
  // once.
  EXPECT_EQ(seen->size(), 2u);
  // No token endpoint and no metadata server was asked.
  EXPECT_EQ(cloud_.Count("/token"), 0u);
  EXPECT_EQ(cloud_.Count("/computeMetadata"), 0u);
}

// Runs argv without a shell; its standard output, or nullopt when it failed.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  const korvane::testing::Outcome got = korvane::testing::RunProgram(argv);
  if (got.status != 0) return std::nullopt;
  return got.out;
}

// python3-jwt decodes and verifies the token with the account's public key
// and checks the audience; the header and claims are exactly these.
TEST_F(CloudTest, SelfSignedJWTCheckedByPythonJWT) {
  // An account without a key id must produce a header that has no kid at all, which the exact
  // header comparison below would notice.
  struct Case {
    const char* name;
    std::string kid;
    nlohmann::json header;
  } cases[] = {
      {"with a key id", "0123abcd", {{"alg", "RS256"}, {"kid", "0123abcd"}, {"typ", "JWT"}}},
      {"without a key id", "", {{"alg", "RS256"}, {"typ", "JWT"}}},
  };
  const signing::testing::TestKey key = signing::testing::NewRSA();
  const std::string pub = WriteHomeFile("pub.pem", fakes::PublicKeyPEM(key.der));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials::gcpServiceAccount account;
    account.type = "service_account";
    account.client_email = "signer@p.iam.gserviceaccount.com";
    account.private_key = secret::Bytes(fakes::PrivateKeyPEM(key));
    account.private_key_id = c.kid;
    // Taken before the token is made and cut to whole seconds, like the claim, so iat cannot be
    // smaller than this unless the clock moves back.
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto token = credentials::selfSignedJWT(account);
    ASSERT_THAT(token, IsOk());
    const std::string jwt(token->view());
    // JWT segments are base64url without padding, so an equals sign anywhere would be an encoding
    // mistake.
    EXPECT_EQ(jwt.find('='), std::string::npos);
    const std::string token_path = WriteHomeFile("token", jwt);
    // A second implementation checks the signature, expiry and audience, so an error shared by
    // Korvane's encoder and decoder cannot hide. The token and key are passed as file paths, and
    // the program prints what it decoded as JSON.
    auto out = capture({"/usr/bin/python3", "-c",
                        "import sys, json, jwt\n"
                        "t = open(sys.argv[1]).read()\n"
                        "k = open(sys.argv[2]).read()\n"
                        "claims = jwt.decode(t, k, algorithms=['RS256'],\n"
                        "    audience='https://cloudkms.googleapis.com/')\n"
                        "print(json.dumps({'header': jwt.get_unverified_header(t),\n"
                        "    'claims': claims}))\n",
                        token_path, pub});
    ASSERT_TRUE(out.has_value()) << "python3-jwt refused the token";
    const auto got = nlohmann::json::parse(*out);
    EXPECT_EQ(got["header"], c.header);
    const auto& claims = got["claims"];
    EXPECT_EQ(claims["iss"], account.client_email);
    EXPECT_EQ(claims["sub"], account.client_email);
    EXPECT_EQ(claims["aud"], "https://cloudkms.googleapis.com/");
    const int64_t iat = claims["iat"];
    // The five seconds allow for the time between the two clock readings on a slow machine.
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, before + 5);
    // The token is valid for one hour, counted from its own iat and not from the test's clock, so
    // this comparison can be exact.
    EXPECT_EQ(claims["exp"].get<int64_t>(), iat + 3600);
    // Members in byte order, as the encoded segments show.
    const std::string claims_text =
        *crypto::Base64URLDecode(jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1));
    // Compares the decoded text itself, since parsing it would lose the order of the members. The
    // text lies between the first and the last dot of the token.
    EXPECT_EQ(claims_text,
              fmt::format(R"({{"aud":"https://cloudkms.googleapis.com/","exp":{},)"
                          R"("iat":{},"iss":"{}","sub":"{}"}})",
                          iat + 3600, iat, account.client_email, account.client_email));
  }
}

TEST_F(CloudTest, ServiceAccountFaults) {
  // The EC key is written as a proper PKCS#8 file, so it passes the PEM and PKCS#8 steps and is
  // refused only for its type.
  const signing::testing::TestKey ec = signing::testing::NewEC("P-256");
  const signing::testing::TestKey rsa = signing::testing::NewRSA();
  // A PKCS#1 RSA key: PEM, but not PKCS#8.
  crypto::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), rsa.pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr);
  char* data = nullptr;
  const std::string pkcs1(data, static_cast<size_t>(BIO_get_mem_data(bio.get(), &data)));
  // The cases follow the order of the checks: required members first, then PEM, then PKCS#8, then
  // the key's type. Each gets past the steps before the one it is meant to fail.
  struct Case {
    const char* name;
    std::string email;
    std::string key;
    std::string want;
  } cases[] = {
      {"no email", "", fakes::PrivateKeyPEM(rsa),
       "kms: the service-account file has no client_email or no private_key"},
      {"no key", "a@b", "", "kms: the service-account file has no client_email or no private_key"},
      {"not PEM", "a@b", "MIIB", "kms: the service account's private_key is not PEM"},
      {"PKCS#1", "a@b", pkcs1, "kms: the service account's private_key is not a PKCS#8 key: "},
      {"EC key", "a@b", fakes::PrivateKeyPEM(ec),
       "kms: the service account's private_key is a crypto::ECDSAPrivateKey, and Google issues "
       "RSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials::gcpServiceAccount account;
    account.type = "service_account";
    account.client_email = c.email;
    account.private_key = secret::Bytes(c.key);
    auto token = credentials::selfSignedJWT(account);
    ASSERT_THAT(token, Not(IsOk()));
    // The PKCS#1 message continues after its colon with the parser's own reason, so only the
    // beginning is fixed.
    EXPECT_THAT(token.error().Text(), StartsWith(c.want));
  }
}

// The order of the sources, and what each one sends.
TEST_F(GCPTest, TokenSources) {
  // A named file that is missing.
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS", home_ + "/missing.json");
  {
    // The context serves both direct calls to gcpToken in this block. They bypass the provider, so
    // the token and the error are seen without a request to the store.
    const context::Cancellable ctx =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    auto t = credentials::gcpToken(ctx.context());
    ASSERT_THAT(t, Not(IsOk()));
    EXPECT_EQ(t.error().Text(), "kms: GOOGLE_APPLICATION_CREDENTIALS names " + home_ +
                                    "/missing.json, which does not exist");
    // The variable token wins over everything, and nothing is fetched.
    SetEnv("KORVANE_KMS_BEARER_TOKEN", "given");
    // The variable is set while the credentials path still names the missing file. Success here
    // shows that the file is not even looked at once a token is given.
    auto given = credentials::gcpToken(ctx.context());
    ASSERT_THAT(given, IsOk());
    EXPECT_EQ(given->view(), "given");
    EXPECT_TRUE(cloud_.Requests().empty());
    // Set to empty and not removed, so the opening that follows also shows that an empty token
    // variable counts as no token.
    SetEnv("KORVANE_KMS_BEARER_TOKEN", "");
    SetEnv("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  }
  // No file at the default path: the metadata server, with its header.
  auto signer = open();
  ASSERT_THAT(signer, IsOk());
  ASSERT_EQ(cloud_.Count("/computeMetadata/v1/instance/service-accounts/default/token"), 1u);
  // Index 0 is the token request because nothing was sent before this opening; the public-key
  // request comes after it. Google's metadata server requires this header.
  EXPECT_EQ(cloud_.Requests()[0].headers.at("Metadata-Flavor"), "Google");

  // An authorized-user file at the default path: the refresh exchange, with
  // its form fields in order.
  WriteHomeFile(".config/gcloud/application_default_credentials.json",
                R"({"type":"authorized_user","client_id":"cid.apps","client_secret":"s&cret",)"
                R"("refresh_token":"1//rt+x"})");
  auto refreshed = open();
  ASSERT_THAT(refreshed, IsOk());
  // The file at the default path is now found before the metadata server is tried, and one
  // exchange was enough for the opening.
  ASSERT_EQ(cloud_.Count("/token"), 1u);
  for (const auto& r : cloud_.Requests()) {
    if (r.path != "/token") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/x-www-form-urlencoded");
    // The values were chosen to need escaping: the & would otherwise split the secret in two, and
    // the + would be read back as a space. They become %26 and %2B, and each slash becomes %2F.
    EXPECT_EQ(r.body,
              "client_id=cid.apps&client_secret=s%26cret&grant_type=refresh_token&"
              "refresh_token=1%2F%2Frt%2Bx");
  }
}

// A batch signs with what the opening fetched: one token from the metadata
// server serves the public key and every signature after it.
TEST_F(GCPTest, OneTokenServesTheOpeningAndItsSignatures) {
  // An Ed25519 key is used here, so every payload in the loop is sent whole.
  cloud_.SetGoogleKey(signing::testing::NewEd25519(), "EC_SIGN_ED25519");
  const std::string token_path = "/computeMetadata/v1/instance/service-accounts/default/token";
  auto signer = open();
  ASSERT_THAT(signer, IsOk());
  for (int i = 0; i < 5; ++i) {
    auto sig = sign(**signer, "payload " + std::to_string(i));
    ASSERT_THAT(sig, IsOk());
  }
  // Six requests went to the store by now, one for the public key and five for signatures, and a
  // single token covered them.
  EXPECT_EQ(cloud_.Count(token_path), 1u);
  EXPECT_EQ(cloud_.Count(std::string("/v1/") + kVersion + ":asymmetricSign"), 5u);
  // A second opening fetches its own.
  auto again = open();
  ASSERT_THAT(again, IsOk());
  // The token is kept by the opened provider and not by the process, so a new opening starts
  // without one.
  EXPECT_EQ(cloud_.Count(token_path), 2u);
}

// Which file is read (GOOGLE_APPLICATION_CREDENTIALS, else gcloud's own
// directory in CLOUDSDK_CONFIG, else under HOME) and which project the
// store's requests are billed to (GOOGLE_CLOUD_QUOTA_PROJECT, else the
// file's quota_project_id), as google-auth decides both.
TEST_F(GCPTest, ConfigDirectoryAndQuotaProject) {
  // Writes an authorized-user file with or without a quota project. user("home-project") ends in
  // "quota_project_id":"home-project"} while user("") has no such member, so the object is closed
  // only after the choice is made.
  const auto user = [](const std::string& quota) {
    std::string file = R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
                       R"("refresh_token":"r")";
    if (!quota.empty()) file += R"(,"quota_project_id":")" + quota + "\"";
    return file + "}";
  };
  // Each location has a different project, so the header that arrives tells which file was read.
  // The named file has none on purpose.
  WriteHomeFile(".config/gcloud/application_default_credentials.json", user("home-project"));
  WriteHomeFile("gcloud-elsewhere/application_default_credentials.json", user("config-project"));
  WriteHomeFile("named.json", user(""));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<std::string> want;  // x-goog-user-project; nullopt: not sent
  };
  // In the third case no header may be sent: the named file is the one read, and the project in
  // gcloud's directory is not borrowed to fill the gap. The last case shows that the billing
  // variable applies even when no credential file is needed for the token.
  const Case cases[] = {
      {"the file under HOME", {}, "home-project"},
      {"gcloud's directory", {{"CLOUDSDK_CONFIG", home_ + "/gcloud-elsewhere"}}, "config-project"},
      {"the named file first",
       {{"CLOUDSDK_CONFIG", home_ + "/gcloud-elsewhere"},
        {"GOOGLE_APPLICATION_CREDENTIALS", home_ + "/named.json"}},
       std::nullopt},
      {"the variable over the file",
       {{"CLOUDSDK_CONFIG", home_ + "/gcloud-elsewhere"},
        {"GOOGLE_CLOUD_QUOTA_PROJECT", "env-project"}},
       "env-project"},
      {"the variable with a given token",
       {{"KORVANE_KMS_BEARER_TOKEN", FakeCloud::kAccessToken},
        {"GOOGLE_CLOUD_QUOTA_PROJECT", "env-project"}},
       "env-project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with all four variables removed; otherwise a setting from the case before
    // would take part in the choice.
    for (const char* name : {"CLOUDSDK_CONFIG", "GOOGLE_APPLICATION_CREDENTIALS",
                             "GOOGLE_CLOUD_QUOTA_PROJECT", "KORVANE_KMS_BEARER_TOKEN"}) {
      SetEnv(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    const size_t before = cloud_.Requests().size();
    auto signer = open();
    ASSERT_THAT(signer, IsOk());
    const auto sent = cloud_.Requests();
    // Counts the requests that reached the store, so that a round in which none was sent cannot
    // pass by checking nothing.
    size_t to_store = 0;
    for (size_t i = before; i < sent.size(); ++i) {
      const auto& headers = sent[i].headers;
      if (!sent[i].path.starts_with("/v1/projects/")) {
        // Token requests are not billed to the project.
        EXPECT_FALSE(headers.contains("x-goog-user-project")) << sent[i].path;
        continue;
      }
      ++to_store;
      if (c.want) {
        ASSERT_TRUE(headers.contains("x-goog-user-project"));
        EXPECT_EQ(headers.at("x-goog-user-project"), *c.want);
      } else {
        EXPECT_FALSE(headers.contains("x-goog-user-project"));
      }
    }
    // Opening asks the store for the public key and nothing else.
    EXPECT_EQ(to_store, 1u);
  }
}

// The default file lives under HOME; a process without one (empty or
// unset) has no default file, whatever the password database says.
TEST_F(GCPTest, HomeOfTheDefaultFile) {
  const std::string file = R"({"type":"authorized_user","refresh_token":"r"})";
  WriteHomeFile(".config/gcloud/application_default_credentials.json", file);
  // Empty and unset are separate cases because a process can tell them apart, yet both must mean
  // that there is no default file. The file does exist under the test's home, so finding it by
  // another route would fail the test.
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string path;  // the path tried, "" for none
  };
  const Case cases[] = {
      {"set", home_, home_ + "/.config/gcloud/application_default_credentials.json"},
      {"empty", "", ""},
      {"unset", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("HOME", c.home);
    auto loaded = credentials::loadApplicationDefaultCredentials();
    // Having no file is a normal outcome and not an error: the search for a token then moves on to
    // the metadata server.
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->path, c.path);
    // The account is present exactly when a path was tried, since the file exists in the one case
    // that has a home.
    EXPECT_EQ(loaded->account.has_value(), !c.path.empty());
  }
}

TEST_F(GCPTest, CredentialFileFaults) {
  // PATH in the expected text stands for the file's location, which is known only at run time and
  // is put in by the loop.
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"not JSON", "{", "kms: PATH is not a Google credential file: "},
      {"member of the wrong type", R"({"type":1})", "kms: PATH is not a Google credential file: "},
      {"a type korvane does not read", R"({"type":"gdch_service_account","client_id":"x"})",
       "kms: PATH is a credential file of type \"gdch_service_account\", which korvane does not "
       "support yet"},
      {"a workforce user without its client secret",
       R"({"type":"external_account_authorized_user","client_id":"c",)"
       R"("refresh_token":"r","token_url":"https://sts.googleapis.com/v1/oauthtoken"})",
       "kms: PATH is not a Google credential file: an external_account_authorized_user needs "
       "refresh_token, token_url, client_id and client_secret"},
      {"no type", R"({"client_id":"c","client_secret":"s","refresh_token":"r"})",
       "kms: PATH has no \"type\""},
      {"a user without a refresh token", R"({"type":"authorized_user","client_id":"c"})",
       "kms: PATH is an authorized_user credential without a refresh_token or client_id"},
      {"an AWS-sourced account",
       R"({"type":"external_account","audience":"//iam.googleapis.com/x",)"
       R"("subject_token_type":"urn:ietf:params:aws:token-type:aws4_request",)"
       R"("token_url":"https://sts.googleapis.com/v1/token","credential_source":)"
       R"({"environment_id":"aws2","url":"http://169.254.169.254/latest/meta-data/iam/)"
       R"(security-credentials"}})",
       "kms: PATH is not a Google credential file: credential_source.environment_id is \"aws2\", "
       "and korvane reads aws1 only"},
  };
  // Left open after credential_source on purpose: each case below appends that object and the
  // closing brace of the whole file, so the cases differ only in the part being tested.
  const std::string file_account =
      R"({"type":"external_account","audience":"//iam.googleapis.com/x",)"
      R"("subject_token_type":"urn:ietf:params:oauth:token-type:jwt",)"
      R"("token_url":"https://sts.googleapis.com/v1/token","credential_source":)";
  // The last header case has a line break in its value. Passed on, it would add a second header
  // line to the request, so it is refused while the file is read.
  const Case source_cases[] = {
      {"headers not an object",
       file_account + R"({"url":"http://169.254.169.254/t","headers":[]}})",
       "kms: PATH is not a Google credential file: headers: not an object"},
      {"a header value that is no text",
       file_account + R"({"url":"http://169.254.169.254/t","headers":{"a":1}}})",
       "kms: PATH is not a Google credential file: credential_source.headers: each must be a "
       "valid header with text"},
      {"a header name that is no token",
       file_account + R"({"url":"http://169.254.169.254/t","headers":{"a b":"x"}}})",
       "kms: PATH is not a Google credential file: credential_source.headers: each must be a "
       "valid header with text"},
      {"a header value that ends a line",
       file_account + R"({"url":"http://169.254.169.254/t","headers":{"a":"x\r\nb: y"}}})",
       "kms: PATH is not a Google credential file: credential_source.headers: each must be a "
       "valid header with text"},
      {"format not an object", file_account + R"({"file":"/t","format":"json"}})",
       "kms: PATH is not a Google credential file: format: not an object"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(source_cases), std::end(source_cases));
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // Every round writes the same file again, so only the current case's content is there when the
    // key is opened.
    const std::string path = WriteHomeFile("adc.json", c.content);
    SetEnv("GOOGLE_APPLICATION_CREDENTIALS", path);
    auto signer = open();
    ASSERT_THAT(signer, Not(IsOk()));
    std::string want = c.want;
    // Replaces the four characters of PATH with the real path. Every expected text has to contain
    // PATH, as a failed search would make replace throw.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_THAT(signer.error().Text(), StartsWith(want));
  }
  // Checked after all the rounds: a faulty file stops the opening before a token endpoint, the
  // metadata server or the store is contacted.
  EXPECT_TRUE(cloud_.Requests().empty());
  // A directory cannot be read as the file.
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS", home_);
  auto dir = open();
  ASSERT_THAT(dir, Not(IsOk()));
  EXPECT_THAT(dir.error().Text(), StartsWith("kms: reading " + home_ + ": "));
}

TEST_F(GCPTest, TokenEndpointAndMetadataFaults) {
  // The faults are applied once to the refresh exchange and once to the metadata server, because
  // the two report the same trouble in different words.
  struct Case {
    const char* name;
    bool refresh;  // an authorized-user file, else the metadata server
    Fault fault;
    std::string want;
  } cases[] = {
      {"refresh: no token", true, Fault::kNoToken,
       "kms: Google's token endpoint returned no access token"},
      {"refresh: refused", true, Fault::kTokenRefused,
       "kms: Google's token endpoint answered 400: {\"error\":\"invalid_grant\""},
      {"refresh: hangs", true, Fault::kTokenHang, "kms: reaching Google's token endpoint: "},
      {"metadata: no token", false, Fault::kNoToken,
       "kms: the metadata server returned no usable access token"},
      {"metadata: refused", false, Fault::kTokenRefused,
       "kms: the metadata server answered 400 for an access token"},
      {"metadata: hangs", false, Fault::kTokenHang,
       "kms: no Google credentials in KORVANE_KMS_BEARER_TOKEN, none in the application default "
       "credentials file, and the metadata server did not answer: "},
  };
  const std::string adc = home_ + "/.config/gcloud/application_default_credentials.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file left by an earlier refresh round, so that the metadata rounds find no file
    // and go to the server. Removing a file that is not there is no error.
    std::filesystem::remove(adc);
    if (c.refresh) {
      WriteHomeFile(".config/gcloud/application_default_credentials.json",
                    R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
                    R"("refresh_token":"r"})");
    }
    cloud_.SetFault(c.fault);
    // Noted for each round, because the comparison at the end is about what this round added.
    const size_t kms_before = cloud_.Count("/v1/");
    // The token fetch has its own limit, well inside the caller's.
    auto signer = open(std::chrono::seconds(20));
    ASSERT_THAT(signer, Not(IsOk()));
    EXPECT_THAT(signer.error().Text(), StartsWith(c.want));
    if (c.fault == Fault::kTokenHang) {
      // The limit that ran out is the token fetch's own, but it is still reported as a deadline,
      // so callers can treat it like any other timeout.
      EXPECT_TRUE(errors::Is(signer.error(), context::ErrDeadlineExceeded));
    }
    // A token failure stops the call before anything reaches the store.
    EXPECT_EQ(cloud_.Count("/v1/"), kms_before);
  }
}

TEST_F(GCPTest, MetadataServerUnreachable) {
  outsideTable t = Table();
  // Nothing listens on an unused port, so the connection is refused instead of left waiting. The
  // user should get the same explanation as when the server hangs, listing where credentials were
  // looked for.
  t.gcp_metadata = "http://127.0.0.1:" + std::to_string(http::testing::unusedPort());
  // Puts the changed table in force before the opening; the other addresses in it stay as the
  // fixture set them.
  Apply(std::move(t));
  auto signer = open();
  ASSERT_THAT(signer, Not(IsOk()));
  EXPECT_THAT(signer.error().Text(),
              StartsWith("kms: no Google credentials in KORVANE_KMS_BEARER_TOKEN, none in the "
                         "application default credentials file, and the metadata server did not "
                         "answer: "));
}

}  // namespace
}  // namespace korvane::signing::backend::kms
