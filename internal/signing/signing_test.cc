/*
 * Checks how keys are read, written, fingerprinted and named, and how signatures are judged under
 * them. Most tests walk a table of inputs and exact expected values, with SCOPED_TRACE naming the
 * failing row, so a changed error message fails here as surely as a changed verdict. The keys come
 * from accessors that generate each one once, which lets separate expressions in a test refer to
 * the same key. The last part reads JSON test vectors from disk, parses each group's key through
 * ParsePublicKey and compares Verify with the recorded result.
 */
#include "internal/signing/signing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/signing/internal.h"
#include "internal/signing/test_util.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"

namespace korvane::signing {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::string_literals;
using testing::Base64;
using testing::SSHString;

// The function-local static makes the key on first use and returns the same one afterwards. Tests
// rely on this: they compare ed().der with ed().key across calls, which would fail if each call
// made a new key. The accessors below work the same way.
const testing::TestKey& ed() {
  static const testing::TestKey k = testing::NewEd25519();
  return k;
}
const testing::TestKey& p256() {
  static const testing::TestKey k = testing::NewEC("P-256");
  return k;
}
const testing::TestKey& p384() {
  static const testing::TestKey k = testing::NewEC("P-384");
  return k;
}
const testing::TestKey& p521() {
  static const testing::TestKey k = testing::NewEC("P-521");
  return k;
}
const testing::TestKey& rsa() {
  static const testing::TestKey k = testing::NewRSA();
  return k;
}

// The modulus field is 257 bytes: a zero sign byte, 0xC1 and 255 times 0x07, so its value is 256
// bytes long. The s suffix is needed because the literals contain NUL bytes; as plain C strings
// they would end at the first one.
std::string sshRSABlob() {
  // e = 65537 and a modulus with its high bit set, so it needs a sign byte.
  return SSHString("ssh-rsa") + SSHString("\x01\x00\x01"s) +
         SSHString("\x00\xc1"s + std::string(255, '\x07'));
}

TEST(AlgorithmTest, OnlyTheTwoExactTags) {
  struct Case {
    std::string tag;
    bool valid;
  };
  // Near misses in case, spacing and length. The last row is eight bytes long because of the s
  // suffix, so it proves that a trailing NUL is not ignored.
  const Case cases[] = {
      {"ed25519", true}, {"ecdsa-p256", true},  {"ED25519", false},    {"Ed25519", false},
      {"", false},       {"ecdsa-P256", false}, {"ed25519 ", false},   {"ecdsa", false},
      {"ed448", false},  {"ecdsa-p384", false}, {"ed25519\0"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // Passing a std::string picks the constructor that keeps the full length; the const char* one
    // would stop at the NUL and make the last row look valid.
    EXPECT_EQ(Algorithm(c.tag).Valid(), c.valid);
  }
}

TEST(ParsePublicKeyTest, UnknownAlgorithm) {
  struct Case {
    std::string tag;
    std::string want;
  };
  // The expected texts are raw strings: the last tag holds a real line feed, while its message
  // must show a backslash and an n, which keeps the error on one line.
  const Case cases[] = {
      {"ED25519", R"(signing: unknown algorithm: "ED25519")"},
      {"Ed25519", R"(signing: unknown algorithm: "Ed25519")"},
      {"", R"(signing: unknown algorithm: "")"},
      {"rsa", R"(signing: unknown algorithm: "rsa")"},
      {"ecdsa-p256\n", R"(signing: unknown algorithm: "ecdsa-p256\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The tag is checked before the key is looked at.
    auto got = ParsePublicKey(c.tag, Base64(ed().der));
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(errors::Is(got.error(), ErrUnknownAlgorithm));
  }
}

// Every accepted way of writing a key must yield the same value. ECDSA keys compare by curve and
// point, not by their OpenSSL pointer, so a parsed key can equal the generated one.
TEST(ParsePublicKeyTest, AcceptedForms) {
  const std::string ed_raw = testing::RawPublic(ed());
  const std::string p256_point = testing::RawPublic(p256());
  struct Case {
    const char* name;
    std::string tag;
    std::string encoded;
    Key want;
    // Stays empty for the rows that are not security keys, which is also what SecurityKeyType must
    // return for them.
    std::string security_key_type = "";
  };
  const std::string der_b64 = Base64(ed().der);
  // The security key rows append an application string, "ssh:", and still expect the plain key, so
  // the parsed value does not tell the two apart; that is why SecurityKeyType is given the encoded
  // text below. The row with line breaks cuts the base64 after 20 and 40 characters, showing that
  // CR and LF are skipped.
  const Case cases[] = {
      {"Ed25519 DER", "ed25519", der_b64, ed().key},
      {"Ed25519 OpenSSH", "ed25519", Base64(testing::SSHPublicKeyBlob(ed())), ed().key},
      {"Ed25519 security key", "ed25519",
       Base64(SSHString("sk-ssh-ed25519@openssh.com") + SSHString(ed_raw) + SSHString("ssh:")),
       ed().key, "sk-ssh-ed25519@openssh.com"},
      {"Ed25519 raw", "ed25519", Base64(ed_raw), ed().key},
      {"Ed25519 DER with line breaks", "ed25519",
       der_b64.substr(0, 20) + "\r\n" + der_b64.substr(20, 20) + "\n" + der_b64.substr(40),
       ed().key},
      {"P-256 DER", "ecdsa-p256", Base64(p256().der), p256().key},
      {"P-256 OpenSSH", "ecdsa-p256", Base64(testing::SSHPublicKeyBlob(p256())), p256().key},
      {"P-256 security key", "ecdsa-p256",
       Base64(SSHString("sk-ecdsa-sha2-nistp256@openssh.com") + SSHString("nistp256") +
              SSHString(p256_point) + SSHString("ssh:")),
       p256().key, "sk-ecdsa-sha2-nistp256@openssh.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePublicKey(c.tag, c.encoded);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
    // A security key parses, but nothing a host is sent can verify under it.
    EXPECT_EQ(SecurityKeyType(PublicKey{.algorithm = c.tag, .encoded = c.encoded}),
              c.security_key_type);
  }
}

TEST(ParsePublicKeyTest, Refusals) {
  const std::string ed_der = ed().der;
  const std::string p256_der = p256().der;
  std::string off_curve = p256_der;
  // The point ends the DER, so this flips the lowest bit of Y and leaves X alone. Length and
  // structure stay right, which leaves the curve check as the reason to refuse it.
  off_curve.back() = static_cast<char>(off_curve.back() ^ 1);
  std::string ber = p256_der;  // the outer length in long form
  // The content is 0x59 = 89 bytes, which fits the one-byte length that DER demands below 128.
  // Writing it as 81 59 is legal BER but must be refused, or one key would have several encodings.
  ber.replace(0, 2, "\x30\x81\x59"s);

  // The error given when no form parses. Seeing it, and not a tag mismatch, shows that the input
  // was rejected as a structure before its kind mattered.
  const std::string ed_not_raw =
      "signing: ed25519 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form";
  const std::string p256_not_raw =
      "signing: ecdsa-p256 key is not in OpenSSH, DER SubjectPublicKeyInfo or raw form";
  struct Case {
    const char* name;
    std::string tag;
    std::string encoded;
    std::string want;
  };
  // Three stages can refuse a key, and the message tells which. A blob that parses but does not
  // fit its tag is named by kind or curve; one that parses in no form gets the general message, as
  // do 31 and 33 raw bytes, one on each side of the accepted 32. Bad base64 is reported with its
  // offset: the 44-byte Ed25519 DER encodes to 60 characters, so dropping the one '=' fails at
  // byte 59, and the 91-byte P-256 DER loses two and fails at 122. An empty string is valid base64
  // and fails only later.
  const Case cases[] = {
      {"OpenSSH Ed25519 tagged P-256", "ecdsa-p256", Base64(testing::SSHPublicKeyBlob(ed())),
       "signing: key is tagged ecdsa-p256 but is a signing::Ed25519PublicKey"},
      {"DER Ed25519 tagged P-256", "ecdsa-p256", Base64(ed_der),
       "signing: key is tagged ecdsa-p256 but is a signing::Ed25519PublicKey"},
      {"DER P-256 tagged Ed25519", "ed25519", Base64(p256_der),
       "signing: key is tagged ed25519 but is a signing::ECDSAPublicKey"},
      {"OpenSSH P-384", "ecdsa-p256", Base64(testing::SSHPublicKeyBlob(p384())),
       "signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"OpenSSH P-521", "ecdsa-p256", Base64(testing::SSHPublicKeyBlob(p521())),
       "signing: key is tagged ecdsa-p256 but uses curve P-521"},
      {"DER P-384", "ecdsa-p256", Base64(p384().der),
       "signing: key is tagged ecdsa-p256 but uses curve P-384"},
      {"OpenSSH RSA tagged P-256", "ecdsa-p256", Base64(sshRSABlob()),
       "signing: key is tagged ecdsa-p256 but is a signing::RSAPublicKey"},
      {"OpenSSH RSA tagged Ed25519", "ed25519", Base64(sshRSABlob()),
       "signing: key is tagged ed25519 but is a signing::RSAPublicKey"},
      {"DER RSA", "ecdsa-p256", Base64(rsa().der),
       "signing: key is tagged ecdsa-p256 but is a signing::RSAPublicKey"},
      {"raw P-256 point", "ecdsa-p256", Base64(testing::RawPublic(p256())), p256_not_raw},
      {"raw 32 bytes tagged P-256", "ecdsa-p256", Base64(testing::RawPublic(ed())), p256_not_raw},
      {"31 raw bytes", "ed25519", Base64(std::string(31, 'k')), ed_not_raw},
      {"33 raw bytes", "ed25519", Base64(std::string(33, 'k')), ed_not_raw},
      {"empty key", "ed25519", "", ed_not_raw},
      {"DER with a trailing byte", "ed25519", Base64(ed_der + "\0"s), ed_not_raw},
      {"DER truncated", "ecdsa-p256", Base64(p256_der.substr(0, p256_der.size() - 1)),
       p256_not_raw},
      {"BER length", "ecdsa-p256", Base64(ber), p256_not_raw},
      {"point off the curve", "ecdsa-p256", Base64(off_curve), p256_not_raw},
      {"OpenSSH blob with trailing data", "ed25519", Base64(testing::SSHPublicKeyBlob(ed()) + "x"),
       ed_not_raw},
      {"unpadded base64", "ed25519", Base64(ed_der).substr(0, 59),
       "signing: key is not valid base64: invalid base64 at input byte 59"},
      {"unpadded P-256", "ecdsa-p256", Base64(p256_der).substr(0, 122),
       "signing: key is not valid base64: invalid base64 at input byte 122"},
      {"URL-safe alphabet", "ed25519",
       "MCowBQYDK2VwAyEA_-8=", "signing: key is not valid base64: invalid base64 at input byte 16"},
      {"space inside", "ed25519", "MCow BQYD",
       "signing: key is not valid base64: invalid base64 at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePublicKey(c.tag, c.encoded);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
    // All tags in this table are valid, so a caller testing for ErrUnknownAlgorithm must not
    // mistake a bad key for a bad tag.
    EXPECT_FALSE(errors::Is(got.error(), ErrUnknownAlgorithm));
  }
}

TEST(ParseSSHWireFormatTest, MalformedBlobs) {
  const std::string ed_blob = testing::SSHPublicKeyBlob(ed());
  const std::string point = testing::RawPublic(p256());
  // Every proper prefix of a valid blob is a truncation.
  for (size_t n = 0; n < ed_blob.size(); ++n) {
    SCOPED_TRACE(n);
    // The loop begins with the empty blob and stops one byte short of the full one, which would
    // parse.
    EXPECT_THAT(parseSSHWireFormat(ed_blob.substr(0, n)), Not(IsOk()));
  }
  struct Case {
    const char* name;
    std::string blob;
  };
  // Each row breaks one rule of the format. The compressed point is 0x02 plus the 32 bytes of X,
  // taken from offset 1 to skip the 0x04 prefix. For RSA integers, a first byte of 0xC1 has its
  // high bit set and so reads as negative without a zero before it, while a zero before 0x01 is
  // needless; both are refused, leaving one encoding per number.
  const Case cases[] = {
      {"trailing data", ed_blob + "\0"s},
      {"short Ed25519 key", SSHString("ssh-ed25519") + SSHString(std::string(31, 'k'))},
      {"long Ed25519 key", SSHString("ssh-ed25519") + SSHString(std::string(33, 'k'))},
      {"curve name differs from the type",
       SSHString("ecdsa-sha2-nistp256") + SSHString("nistp384") + SSHString(point)},
      {"curve this format lacks",
       SSHString("ecdsa-sha2-nistp192") + SSHString("nistp192") + SSHString(point)},
      {"compressed point", SSHString("ecdsa-sha2-nistp256") + SSHString("nistp256") +
                               SSHString("\x02"s + point.substr(1, 32))},
      {"unknown type", SSHString("ssh-foo") + SSHString(std::string(32, 'k'))},
      {"type spelled in capitals", SSHString("SSH-ED25519") + SSHString(std::string(32, 'k'))},
      {"negative RSA modulus",
       SSHString("ssh-rsa") + SSHString("\x01\x00\x01"s) + SSHString("\xc1\x07"s)},
      {"RSA exponent with a needless zero",
       SSHString("ssh-rsa") + SSHString("\x00\x01\x00\x01"s) + SSHString("\x01\x07"s)},
      {"empty RSA modulus", SSHString("ssh-rsa") + SSHString("\x03"s) + SSHString("")},
      {"security key without application",
       SSHString("sk-ssh-ed25519@openssh.com") + SSHString(std::string(32, 'k'))},
      {"certificate cut short", SSHString("ssh-ed25519-cert-v01@openssh.com") + SSHString("nonce") +
                                    SSHString(std::string(32, 'k'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSSHWireFormat(c.blob);
    ASSERT_THAT(got, Not(IsOk()));
    // Being refused is not enough: a broken blob must not be reported as a key that merely exposes
    // no crypto key.
    EXPECT_NE(got.error().Text(), "signing: OpenSSH key does not expose an underlying crypto key");
  }
}

// Kinds that are never accepted as signers still have to parse, since matchAlgorithm can only name
// a refused key it was given as a value.
TEST(ParseSSHWireFormatTest, KeyKinds) {
  auto rsa_key = parseSSHWireFormat(sshRSABlob());
  ASSERT_THAT(rsa_key, IsOk());
  const auto& r = std::get<RSAPublicKey>(*rsa_key);
  EXPECT_EQ(r.e, "\x01\x00\x01"s);
  EXPECT_EQ(r.n, "\xc1"s + std::string(255, '\x07')) << "the sign byte is not part of the value";

  // One-byte integers below 0x80 need no sign byte. Such tiny numbers will do because only the
  // resulting kind is checked.
  auto dsa = parseSSHWireFormat(SSHString("ssh-dss") + SSHString("\x05") + SSHString("\x03") +
                                SSHString("\x02") + SSHString("\x04"));
  ASSERT_THAT(dsa, IsOk());
  EXPECT_TRUE(std::holds_alternative<DSAPublicKey>(*dsa));

  // 57 bytes is the size of Ed448PublicKey::bytes; their content does not matter here.
  auto ed448 = parseSSHWireFormat(SSHString("ssh-ed448") + SSHString(std::string(57, 'k')));
  ASSERT_THAT(ed448, IsOk());
  EXPECT_TRUE(std::holds_alternative<Ed448PublicKey>(*ed448));
  EXPECT_EQ(matchAlgorithm("ed25519", *ed448).error().Text(),
            "signing: key is tagged ed25519 but is a signing::Ed448PublicKey");

  // Calls matchAlgorithm directly, without the tag check ParsePublicKey makes first, to show that
  // it refuses an unknown tag by itself.
  auto unknown = matchAlgorithm("ed448", ed().key);
  ASSERT_THAT(unknown, Not(IsOk()));
  EXPECT_TRUE(errors::Is(unknown.error(), ErrUnknownAlgorithm));
  EXPECT_EQ(unknown.error().Text(), R"(signing: unknown algorithm: "ed448")");
}

TEST(EncodePublicKeyTest, WritesDERSubjectPublicKeyInfo) {
  struct Case {
    const char* name;
    // Can be a reference because the accessors return statics that outlive the table.
    const testing::TestKey& key;
    const char* algorithm;
    size_t length;
  };
  // The lengths are base64 characters: 44 DER bytes give 60 and 91 give 124, padding included.
  const Case cases[] = {
      {"Ed25519", ed(), "ed25519", 60},
      {"P-256", p256(), "ecdsa-p256", 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodePublicKey(c.key.key);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->algorithm, Algorithm(c.algorithm));
    EXPECT_EQ(got->base64.size(), c.length);
    EXPECT_EQ(got->base64, Base64(c.key.der)) << "must equal OpenSSL's own encoding";
    // Reading the text back closes the circle: what the system writes must be accepted under the
    // tag it wrote.
    auto back = ParsePublicKey(c.algorithm, got->base64);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, c.key.key);
  }
}

TEST(EncodePublicKeyTest, OpenSSHInputIsWrittenAsDER) {
  const std::string ssh = Base64(testing::SSHPublicKeyBlob(ed()));
  auto key = ParsePublicKey("ed25519", ssh);
  ASSERT_THAT(key, IsOk());
  auto encoded = EncodePublicKey(*key);
  ASSERT_THAT(encoded, IsOk());
  // Guards against the input text being handed back unchanged; the next line then pins the exact
  // form.
  EXPECT_NE(encoded->base64, ssh);
  EXPECT_EQ(encoded->base64, Base64(ed().der));
}

TEST(EncodePublicKeyTest, Refusals) {
  struct Case {
    const char* name;
    Key key;
    std::string want;
  };
  // Curves are refused by curve name and other kinds by type name. A zero-filled Ed448 key is
  // enough, as the kind is refused before any bytes are encoded, and Key() holds std::monostate
  // because that is the variant's first alternative.
  const Case cases[] = {
      {"P-384", p384().key, "signing: unsupported curve P-384"},
      {"P-521", p521().key, "signing: unsupported curve P-521"},
      {"RSA", rsa().key, "signing: unsupported key type signing::RSAPublicKey"},
      {"Ed448", Ed448PublicKey{}, "signing: unsupported key type signing::Ed448PublicKey"},
      {"absent", Key(), "signing: unsupported key type <absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodePublicKey(c.key);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The fingerprint is SHA-256 over the very DER that OpenSSL writes, in
// unpadded base64: what `openssl pkey -pubout -outform DER | sha256sum`
// shows in hexadecimal.
TEST(FingerprintTest, OverTheDERSubjectPublicKeyInfo) {
  // Pointers, because an initializer list cannot hold references and would otherwise copy the
  // keys.
  for (const testing::TestKey* key : {&ed(), &p256()}) {
    auto got = Fingerprint(key->key);
    ASSERT_THAT(got, IsOk());
    const crypto::SHA256Digest digest = crypto::SHA256(key->der);
    std::string want = Base64(std::string(digest.begin(), digest.end()));
    // A 32-byte digest always encodes to 43 characters and one '='. Checking this first makes sure
    // that the cut at 43 below removes padding only.
    ASSERT_EQ(want.substr(43), "=");
    EXPECT_EQ(*got, "SHA256:" + want.substr(0, 43));
  }
  EXPECT_NE(*Fingerprint(ed().key), *Fingerprint(p256().key));
  // The refusal carries EncodePublicKey's message, as Fingerprint passes its error on unchanged.
  auto refused = Fingerprint(p384().key);
  ASSERT_THAT(refused, Not(IsOk()));
  EXPECT_EQ(refused.error().Text(), "signing: unsupported curve P-384");
}

TEST(PublicKeyTest, String) {
  // The parentheses around the value are needed: without them the preprocessor would split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ((PublicKey{.key_id = "ops-laptop", .backend = "file"}).String(), "ops-laptop (file)");
  EXPECT_EQ((PublicKey{.key_id = "ops-laptop"}).String(), "ops-laptop");
  EXPECT_EQ((PublicKey{.key_id = "ops#1", .backend = "kms"}).String(), "ops#1 (kms)");
}

TEST(TrustedSignerLineTest, Lines) {
  const std::string ed_b64 = Base64(ed().der);
  const std::string p256_b64 = Base64(p256().der);
  struct Case {
    const char* name;
    testing::FakeSigner signer;
    std::string want;
  };
  // The signer takes its backend before its key id, while the line prints the key id first, so
  // swapped fields would show. The row without a backend must also end without a trailing space.
  const Case cases[] = {
      {"key file",
       {"ed25519", "file", "ops-laptop", ed().key},
       "ed25519 " + ed_b64 + " ops-laptop file"},
      {"no backend", {"ed25519", "", "ops-laptop", ed().key}, "ed25519 " + ed_b64 + " ops-laptop"},
      {"P-256 on a token",
       {"ecdsa-p256", "pkcs11", "ops-yubikey-1", p256().key},
       "ecdsa-p256 " + p256_b64 + " ops-yubikey-1 pkcs11"},
      // The key decides the algorithm, not what the signer claims.
      {"signer claims the other algorithm",
       {"ecdsa-p256", "kms", "k", ed().key},
       "ed25519 " + ed_b64 + " k kms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TrustedSignerLine(c.signer);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
  // The claimed tag is a supported one, yet the line is refused, because EncodePublicKey looks at
  // the RSA key and not at the claim.
  testing::FakeSigner rsa_signer("ecdsa-p256", "kms", "k", rsa().key);
  auto bad = TrustedSignerLine(rsa_signer);
  ASSERT_THAT(bad, Not(IsOk()));
  EXPECT_EQ(bad.error().Text(), "signing: unsupported key type signing::RSAPublicKey");
}

// Project Wycheproof's verdicts, checked through Verify of a PublicKey read
// from each group's DER key.
class WycheproofTest : public ::testing::Test {
 protected:
  // Returns JSON null on failure, after recording the failure. ADD_FAILURE is used because the
  // fatal ASSERT macros need a function returning void. A missing file therefore fails the test
  // and does not skip it.
  nlohmann::json load(const char* name) {
    const std::filesystem::path path =
        std::filesystem::path(KORVANE_TESTDATA) / "wycheproof" / name;
    std::ifstream in(path);
    if (!in) {
      ADD_FAILURE() << "missing test vectors: " << path;
      return nullptr;
    }
    // parse throws on malformed input; catching it here adds the path to the report.
    try {
      return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << path << ": " << e.what();
      return nullptr;
    }
  }

  // Calls check once per test with the group's key, the message and signature decoded from hex,
  // and the recorded result. Fields are read with at(), which throws when one is missing, so a
  // file of another layout cannot pass quietly. The ASSERTs require a void return, and one that
  // fails ends the whole walk.
  template <class F>
  void forEachCase(const nlohmann::json& doc, const char* algorithm, F check) {
    size_t groups = 0;
    for (const auto& group : doc.at("testGroups")) {
      ++groups;
      const std::string der =
          korvane::testing::FromHex(group.at("publicKeyDer").get<std::string>());
      auto key = ParsePublicKey(algorithm, Base64(der));
      ASSERT_THAT(key, IsOk());
      // encoded stays empty, since Verify goes by the parsed key.
      const PublicKey pk{.algorithm = algorithm, .key_id = "wycheproof", .key = *key};
      for (const auto& t : group.at("tests")) {
        SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId").get<int>() << ": "
                                          << t.at("comment").get<std::string>());
        check(pk, korvane::testing::FromHex(t.at("msg").get<std::string>()),
              korvane::testing::FromHex(t.at("sig").get<std::string>()),
              t.at("result").get<std::string>());
      }
    }
    // With no groups the loops would check nothing and the test would pass, so an empty list
    // counts as a failure.
    ASSERT_GT(groups, 0u) << "no test groups in the file";
  }
};

// Declares doc in the calling test and returns from that test when it is null; load has already
// recorded the failure, so the early return does not turn into a pass. It expands to several
// statements, so it cannot serve as the body of an if without braces.
#define LOAD_OR_FAIL(doc, name)          \
  const nlohmann::json doc = load(name); \
  if (doc.is_null()) return

TEST_F(WycheproofTest, Ed25519) {
  LOAD_OR_FAIL(doc, "ed25519_test.json");
  forEachCase(doc, "ed25519",
              [](const PublicKey& pk, const std::string& msg, const std::string& sig,
                 const std::string& result) {
                // Any third verdict in the file fails here and is not silently taken as invalid.
                // Inside the lambda ASSERT leaves only this one case, so the remaining ones still
                // run.
                ASSERT_TRUE(result == "valid" || result == "invalid") << result;
                EXPECT_EQ(pk.Verify(msg, sig), result == "valid");
              });
}

TEST_F(WycheproofTest, ECDSAP256DER) {
  LOAD_OR_FAIL(doc, "ecdsa_secp256r1_sha256_test.json");
  forEachCase(doc, "ecdsa-p256",
              [](const PublicKey& pk, const std::string& msg, const std::string& sig,
                 const std::string& result) {
                // The same strict reading of verdicts as for Ed25519; here each signature is DER,
                // and malformed encodings among the invalid cases must be refused as well.
                ASSERT_TRUE(result == "valid" || result == "invalid") << result;
                EXPECT_EQ(pk.Verify(msg, sig), result == "valid");
              });
}

// A raw r||s signature never verifies, even where its DER re-encoding does.
TEST_F(WycheproofTest, ECDSAP256P1363NeverVerifies) {
  LOAD_OR_FAIL(doc, "ecdsa_secp256r1_sha256_p1363_test.json");
  forEachCase(doc, "ecdsa-p256",
              [](const PublicKey& pk, const std::string& msg, const std::string& sig,
                 const std::string& result) {
                EXPECT_FALSE(pk.Verify(msg, sig));
                // The counter-check: a Verify that always returned false would satisfy the line
                // above. Converting the same numbers to DER and getting true shows that the
                // encoding was the reason for the refusal, not the key or the message. Only valid
                // cases are converted, as the others have no verdict to confirm.
                if (result == "valid") {
                  EXPECT_TRUE(pk.Verify(msg, testing::P1363ToDER(sig)));
                }
              });
}

}  // namespace
}  // namespace korvane::signing
