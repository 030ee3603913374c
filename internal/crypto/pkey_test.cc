// RSA signing checked by the openssl command, PEM and PKCS#8 reading, and
// the DER form of ECDSA signatures checked against Wycheproof's r||s cases.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::crypto {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::string_literals;

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

PKey generate(const char* type, const char* group = nullptr) {
  PKey key;
  if (group != nullptr) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type, group));
  } else if (std::string_view(type) == "RSA") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  }
  return key;
}

std::string pkcs8PEM(const EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string publicPEM(const EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), const_cast<EVP_PKEY*>(key));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Exit status of argv run without a shell.
int run(const std::vector<std::string>& argv) { return korvane::testing::RunProgram(argv).status; }

TEST(Base64URLTest, Decode) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;  // the bytes, or the error text
  } cases[] = {
      {"empty", "", true, ""},
      {"three bytes", "Zm9v", true, "foo"},
      {"two bytes unpadded", "Zm8", true, "fo"},
      {"one byte unpadded", "Zg", true, "f"},
      {"URL alphabet", "-_8", true, "\xfb\xff"},
      {"padding refused", "Zg==", false, "invalid base64url at input byte 2"},
      {"standard alphabet refused", "+/8", false, "invalid base64url at input byte 0"},
      {"line break refused", "Zm\n9v", false, "invalid base64url at input byte 2"},
      {"NUL refused", "Zm\0v"s, false, "invalid base64url at input byte 2"},
      {"lone symbol", "Zm9vY", false, "invalid base64url at input byte 5"},
      {"non-zero trailing bits", "Zh", false, "invalid base64url at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64URLDecode(c.in);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().Text());
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
}

TEST(PEMTest, FirstBlock) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string label;
    std::string der;
  } cases[] = {
      {"plain", "-----BEGIN X-----\nZm9v\n-----END X-----\n", true, "X", "foo"},
      {"text before and a second block",
       "preamble\n-----BEGIN A B-----\nZm9v\n-----END A B-----\n-----BEGIN C-----\nYmFy\n-----END "
       "C-----\n",
       true, "A B", "foo"},
      {"no block", "Zm9v\n", false, "", ""},
      {"no end line", "-----BEGIN X-----\nZm9v\n", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodePEM(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->label, c.label);
    EXPECT_EQ(got->der.view(), c.der);
  }
}

TEST(PKCS8Test, KindsAndFaults) {
  struct Case {
    const char* name;
    PKey key;
    const char* type_name;
    const char* kind_name;
    bool can_sign;
  } cases[] = {
      {"RSA", generate("RSA"), "crypto::RSAPrivateKey", "RSA private key", true},
      {"EC", generate("EC", "P-256"), "crypto::ECDSAPrivateKey", "EC private key", true},
      {"Ed25519", generate("ED25519"), "crypto::Ed25519PrivateKey", "ED25519 private key", true},
      {"X25519", generate("X25519"), "crypto::X25519PrivateKey", "X25519 private key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    auto block = DecodePEM(pkcs8PEM(c.key.get()));
    ASSERT_THAT(block, IsOk());
    EXPECT_EQ(block->label, "PRIVATE KEY");
    auto parsed = ParsePKCS8PrivateKey(block->der.view());
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(PrivateKeyTypeName(parsed->get()), c.type_name);
    EXPECT_EQ(PrivateKeyKindName(parsed->get()), c.kind_name);
    EXPECT_EQ(CanSign(parsed->get()), c.can_sign);
    EXPECT_EQ(IsRSA(parsed->get()), std::string_view(c.name) == "RSA");
    EXPECT_EQ(EVP_PKEY_eq(parsed->get(), c.key.get()), 1);

    // Written back, the same bytes; the public half as the PEM writer has it.
    auto marshalled = MarshalPKCS8PrivateKey(parsed->get());
    ASSERT_THAT(marshalled, IsOk());
    EXPECT_EQ(marshalled->view(), block->der.view());
    auto spki = MarshalPKIXPublicKey(parsed->get());
    ASSERT_THAT(spki, IsOk());
    auto public_block = DecodePEM(publicPEM(c.key.get()));
    ASSERT_THAT(public_block, IsOk());
    EXPECT_EQ(*spki, public_block->der.view());

    std::string der(block->der.view());
    EXPECT_THAT(ParsePKCS8PrivateKey(der + "x"), Not(IsOk())) << "trailing data";
    EXPECT_THAT(ParsePKCS8PrivateKey(der.substr(0, der.size() - 1)), Not(IsOk())) << "truncated";
  }
  EXPECT_THAT(ParsePKCS8PrivateKey(""), Not(IsOk()));
}

// What SignEd25519 and SignECDSADigest make with freshly generated keys
// verifies under the key's own public half, and only for the message signed.
TEST(SignTest, VerifiesUnderThePublicHalf) {
  const std::string message = "reboot web-1";
  auto generated_ed = GenerateEd25519Key();
  ASSERT_THAT(generated_ed, IsOk());
  PKey ed = std::move(*generated_ed);
  EXPECT_TRUE(IsEd25519(ed.get()));
  EXPECT_FALSE(IsEC(ed.get()));
  auto sig = SignEd25519(ed.get(), message);
  ASSERT_THAT(sig, IsOk());
  auto spki = MarshalPKIXPublicKey(ed.get());
  ASSERT_THAT(spki, IsOk());
  std::array<uint8_t, kEd25519PublicKeySize> raw{};
  std::memcpy(raw.data(), spki->data() + spki->size() - raw.size(), raw.size());
  EXPECT_TRUE(VerifyEd25519(raw, message, *sig));
  EXPECT_FALSE(VerifyEd25519(raw, message + ".", *sig));
  // Ed25519 is deterministic: libsodium's expanded key makes the very bytes
  // OpenSSL makes, so the two paths cannot drift.
  auto fast = Ed25519SigningKey::FromPKey(ed.get());
  ASSERT_THAT(fast, IsOk());
  EXPECT_EQ(fast->Sign(message), *sig);
  EXPECT_EQ(fast->Sign(""), *SignEd25519(ed.get(), ""));

  auto generated_ec = GenerateECP256Key();
  ASSERT_THAT(generated_ec, IsOk());
  PKey ec = std::move(*generated_ec);
  EXPECT_TRUE(IsEC(ec.get()));
  EXPECT_FALSE(IsEd25519(ec.get()));
  auto der = SignECDSADigest(ec.get(), SHA256(message));
  ASSERT_THAT(der, IsOk());
  EXPECT_TRUE(IsStrictDERSignature(*der));
  EXPECT_TRUE(VerifyECDSADigest(ec.get(), SHA256(message), *der));
  EXPECT_FALSE(VerifyECDSADigest(ec.get(), SHA256(message + "."), *der));
  // A refusal leaves the key's prepared context fit for the next check.
  EXPECT_TRUE(VerifyECDSADigest(ec.get(), SHA256(message), *der));
  EXPECT_THAT(Ed25519SigningKey::FromPKey(ec.get()), Not(IsOk()));
}

// More keys than the verify contexts kept per thread, checked twice over,
// each against its own signature and its neighbour's; keys freed and made
// anew in between, so a key never borrows another's context.
TEST(ECDSAVerifyTest, EachKeyChecksWithItsOwnContext) {
  const std::string message = "payload";
  const SHA256Digest digest = SHA256(message);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<PKey> keys;
    std::vector<std::string> sigs;
    for (int i = 0; i < 70; ++i) {
      auto key = GenerateECP256Key();
      ASSERT_THAT(key, IsOk());
      auto sig = SignECDSADigest(key->get(), digest);
      ASSERT_THAT(sig, IsOk());
      keys.push_back(std::move(*key));
      sigs.push_back(*sig);
    }
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(VerifyECDSADigest(keys[i].get(), digest, sigs[i]));
        EXPECT_FALSE(VerifyECDSADigest(keys[i].get(), digest, sigs[(i + 1) % sigs.size()]));
      }
    }
  }
}

// The signature verifies with the openssl command over the same bytes; a
// non-RSA key is refused.
TEST(RSASignTest, VerifiedByOpenSSL) {
  PKey key = generate("RSA");
  ASSERT_NE(key, nullptr);
  const std::string message = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJ4In0";
  auto sig = SignRSAPKCS1SHA256(key.get(), message);
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(sig->size(), 256u);

  const korvane::testing::TempDir dir;
  auto write = [&](const char* name, const std::string& data) {
    dir.WriteFile(name, data);
    return dir.Path(name);
  };
  const std::string pub = write("pub.pem", publicPEM(key.get()));
  const std::string msg = write("msg", message);
  const std::string good = write("good.sig", *sig);
  std::string flipped = *sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  const std::string bad = write("bad.sig", flipped);
  EXPECT_EQ(run({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", good, msg}), 0);
  EXPECT_EQ(run({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", bad, msg}), 1);

  PKey ec = generate("EC", "P-256");
  EXPECT_THAT(SignRSAPKCS1SHA256(ec.get(), message), Not(IsOk()));
}

TEST(ECDSASignatureFromRSTest, Encoding) {
  struct Case {
    const char* name;
    std::string rs;
    size_t size;
    std::string want;
  } cases[] = {
      {"small", "\x01\x02"s, 1, "\x30\x06\x02\x01\x01\x02\x01\x02"s},
      {"leading zeros dropped", "\x00\x00\x7f\x00\x00\x01"s, 3,
       "\x30\x06\x02\x01\x7f\x02\x01\x01"s},
      {"top bit padded", "\x00\x80\xff\x01"s, 2, "\x30\x09\x02\x02\x00\x80\x02\x03\x00\xff\x01"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = ECDSASignatureFromRS(c.rs, c.size);
    ASSERT_THAT(der, IsOk());
    EXPECT_EQ(*der, c.want);
    EXPECT_TRUE(IsStrictDERSignature(*der));
  }
  // Two 32-byte numbers with the top bit set: 33 content bytes each, the
  // sequence's length still in the short form.
  auto der = ECDSASignatureFromRS(std::string(64, '\x80'), 32);
  ASSERT_THAT(der, IsOk());
  ASSERT_EQ(der->size(), 2u + 2 * (2 + 33));
  EXPECT_EQ(der->substr(0, 5), "\x30\x46\x02\x21\x00"s);
  // 127-byte numbers: the lengths take the long form.
  der = ECDSASignatureFromRS(std::string(254, '\xff'), 127);
  ASSERT_THAT(der, IsOk());
  EXPECT_EQ(der->substr(0, 6), "\x30\x82\x01\x06\x02\x81"s);
  EXPECT_TRUE(IsStrictDERSignature(*der));
}

TEST(ECDSASignatureFromRSTest, Refusals) {
  const std::string one = std::string(31, '\0') + "\x01";
  const std::string zero(32, '\0');
  struct Case {
    const char* name;
    std::string rs;
    size_t size;
    const errors::Error& want;
  } cases[] = {
      {"empty", "", 32, ErrRSLength},
      {"one short", (one + one).substr(1), 32, ErrRSLength},
      {"one long", one + one + "\x01", 32, ErrRSLength},
      {"no component size", "", 0, ErrRSLength},
      {"zero r", zero + one, 32, ErrRSZero},
      {"zero s", one + zero, 32, ErrRSZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = ECDSASignatureFromRS(c.rs, c.size);
    ASSERT_THAT(der, Not(IsOk()));
    EXPECT_TRUE(errors::Is(der.error(), c.want)) << der.error().Text();
  }
}

// Every valid r||s case, re-encoded, verifies with OpenSSL; an invalid one
// either is refused (not 64 bytes, a zero half) or fails to verify.
TEST(ECDSASignatureFromRSTest, WycheproofP1363) {
  std::ifstream in(KORVANE_TESTDATA "/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");
  ASSERT_TRUE(in.good()) << "missing Wycheproof P1363 vectors";
  const auto doc = nlohmann::json::parse(in);
  for (const auto& group : doc["testGroups"]) {
    auto key = ECPublicKeyFromPoint("P-256", fromHex(group["publicKey"]["uncompressed"]));
    ASSERT_THAT(key, IsOk());
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(::testing::Message() << "tcId " << t["tcId"] << ": " << t["comment"]);
      const bool valid = t["result"] == "valid";
      auto der = ECDSASignatureFromRS(fromHex(t["sig"]), 32);
      const bool verified =
          der.ok() && VerifyECDSADigest(key->get(), SHA256(fromHex(t["msg"])), *der);
      EXPECT_EQ(verified, valid);
    }
  }
}

}  // namespace
}  // namespace korvane::crypto
