/*
 * Checks the base64 codec, SHA-256, HMAC-SHA256, strict DER signatures, EC points, the draining of
 * OpenSSL's error queue and the constant-time comparison. The larger tests walk a table of named
 * cases and put the name in a SCOPED_TRACE, so a failure says which row it came from. Error texts
 * are compared too, since the byte position in them is part of what callers see. The HMAC vectors
 * are read from a JSON file under the directory that KORVANE_TESTDATA names at build time.
 */
#include "internal/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/testing/status.h"

namespace korvane::crypto {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::string_literals;

TEST(Base64Test, Decode) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;  // the bytes, or the error text
  };
  // Positions count input bytes from 0 and name the place where decoding stopped. In "Zh==" the h
  // is 33, binary 100001, and its low four bits are left over after the one decoded byte; they are
  // not zero, so decoding fails at 2. The NUL row needs the s suffix, as a plain literal would end
  // at the NUL.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"no padding needed", "Zm9v", true, "foo"},
      {"one pad", "Zm8=", true, "fo"},
      {"two pads", "Zg==", true, "f"},
      {"binary", "AP8A/w==", true, "\x00\xff\x00\xff"s},
      {"line breaks skipped", "Zm\r\n9v\nYm\rFy", true, "foobar"},
      {"line break inside padding", "Zg=\n=", true, "f"},
      {"trailing line break", "Zm9v\r\n", true, "foo"},
      {"missing padding", "Zg", false, "invalid base64 at input byte 2"},
      {"half the padding", "Zg=", false, "invalid base64 at input byte 3"},
      {"lone symbol", "Zm9vY", false, "invalid base64 at input byte 5"},
      {"space", "Zm9v YmFy", false, "invalid base64 at input byte 4"},
      {"tab", "Zm9v\tYmFy", false, "invalid base64 at input byte 4"},
      {"NUL byte", "Zm9v\0YmFy"s, false, "invalid base64 at input byte 4"},
      {"URL alphabet", "-_-_", false, "invalid base64 at input byte 0"},
      {"data after padding", "Zg==Zg==", false, "invalid base64 at input byte 4"},
      {"surplus padding", "Zm8==", false, "invalid base64 at input byte 4"},
      {"padding where none is due", "Zm9v====", false, "invalid base64 at input byte 4"},
      {"non-zero trailing bits", "Zh==", false, "invalid base64 at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64Decode(c.in);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().Text());
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
}

TEST(Base64Test, EncodeIsPaddedStandardAndRoundTrips) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  // The bits 11111011 11111111 split into 62, 63 and 60, so this reaches both symbols, "+" and
  // "/", that differ from the URL alphabet, and one pad as well.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on go through no
  // padding, two pads and one pad in turn.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto back = Base64Decode(Base64Encode(all.substr(0, n)));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

TEST(SHA256Test, KnownDigest) {
  const SHA256Digest d = SHA256("abc");
  const std::string got(d.begin(), d.end());
  // The digest holds a zero byte, so the literal needs the s suffix to keep its full 32 bytes.
  EXPECT_EQ(got,
            "\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23\xb0\x03\x61\xa3\x96"
            "\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad"s);
}

TEST(DERSignatureTest, OnlyStrictDERPasses) {
  struct Case {
    const char* name;
    std::string sig;
    bool ok;
  };
  // The first row reads as SEQUENCE of 6 bytes, INTEGER 1, INTEGER 2, and most others break one
  // rule of it. A value such as 0x80 has its top bit set and needs a zero byte in front to stay
  // positive; before 0x01 the same zero is surplus and makes the encoding invalid.
  const Case cases[] = {
      {"minimal", "\x30\x06\x02\x01\x01\x02\x01\x02"s, true},
      {"sign bytes where due", "\x30\x08\x02\x02\x00\x80\x02\x02\x00\xff"s, true},
      {"trailing byte", "\x30\x06\x02\x01\x01\x02\x01\x02\x00"s, false},
      {"trailing byte inside", "\x30\x07\x02\x01\x01\x02\x01\x02\x00"s, false},
      {"needless zero in r", "\x30\x07\x02\x02\x00\x01\x02\x01\x02"s, false},
      {"negative s", "\x30\x06\x02\x01\x01\x02\x01\x82"s, false},
      {"long-form length", "\x30\x81\x06\x02\x01\x01\x02\x01\x02"s, false},
      {"indefinite length", "\x30\x80\x02\x01\x01\x02\x01\x02\x00\x00"s, false},
      {"one integer", "\x30\x03\x02\x01\x01"s, false},
      {"three integers", "\x30\x09\x02\x01\x01\x02\x01\x02\x02\x01\x03"s, false},
      {"octet string instead of integer", "\x30\x06\x04\x01\x01\x02\x01\x02"s, false},
      {"raw r||s", std::string(64, '\x01'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStrictDERSignature(c.sig), c.ok);
  }
}

TEST(ECPublicKeyTest, PointMustLieOnTheCurve) {
  PKey generated(EVP_EC_gen("P-256"));
  ASSERT_NE(generated, nullptr);
  unsigned char* raw = nullptr;
  // OpenSSL allocates the buffer, so it is copied and then released with OPENSSL_free. The 65
  // bytes are the 0x04 prefix and two 32-byte coordinates.
  const size_t n = EVP_PKEY_get1_encoded_public_key(generated.get(), &raw);
  std::string point(reinterpret_cast<char*>(raw), n);
  OPENSSL_free(raw);
  ASSERT_EQ(point.size(), 65u);

  auto good = ECPublicKeyFromPoint("P-256", point);
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(EVP_PKEY_eq(good->get(), generated.get()), 1);

  std::string off = point;
  // Changes the lowest bit of y. For a given x only y and its negative lie on the curve, so the
  // altered point is practically certain to be off it.
  off[64] = static_cast<char>(off[64] ^ 1);
  auto bad = ECPublicKeyFromPoint("P-256", off);
  ASSERT_THAT(bad, Not(IsOk()));
  // Only the prefix is fixed; what follows the colon is OpenSSL's own wording.
  EXPECT_TRUE(bad.error().Text().starts_with("invalid P-256 point: ")) << bad.error().Text();
  EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue must be drained";

  // Each of these fails for its own reason: a P-384 point would be 97 bytes long, secp256k1 is not
  // in the table of curves, and an empty point has no prefix byte to check.
  EXPECT_THAT(ECPublicKeyFromPoint("P-384", point), Not(IsOk()));
  EXPECT_THAT(ECPublicKeyFromPoint("secp256k1", point), Not(IsOk()));
  EXPECT_THAT(ECPublicKeyFromPoint("P-256", ""), Not(IsOk()));
}

TEST(OpenSSLErrorTest, DrainsTheQueue) {
  // The queue belongs to the thread and may hold entries from earlier tests, which would spoil the
  // empty case.
  ERR_clear_error();
  EXPECT_EQ(OpenSSLError("nothing").Text(), "nothing: unknown OpenSSL error");
  // A failing call leaves reasons behind.
  EXPECT_EQ(EVP_PKEY_CTX_new_from_name(nullptr, "no-such-algorithm", nullptr), nullptr);
  ASSERT_NE(ERR_peek_error(), 0u);
  const errors::Error err = OpenSSLError("making a context");
  EXPECT_TRUE(err.Text().starts_with("making a context: ")) << err.Text();
  // The prefix alone would also match the fallback text, so this shows that a real reason was
  // taken from the queue.
  EXPECT_NE(err.Text(), "making a context: unknown OpenSSL error");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ConstantTimeEqualTest, Table) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"same", "hunter2", "hunter2", true},
      {"both empty", "", "", true},
      {"empty and not", "", "x", false},
      {"first byte differs", "xunter2", "hunter2", false},
      {"last byte differs", "hunter3", "hunter2", false},
      {"prefix", "hunter", "hunter2", false},
      {"differ only in high bit", "a", "\xe1", false},
      {"embedded zero", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // Both orders are tried, as the result must not depend on which side is shorter. The high-bit
  // row pairs 0x61 with 0xe1, and the embedded-zero row differs only after the NUL, where a C
  // string comparison would have stopped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

// RFC 4231's HMAC-SHA-256 results, the keys shorter than, equal to and
// longer than the block among them.
TEST(HMACSHA256Test, RFC4231Vectors) {
  const auto path =
      std::filesystem::path(KORVANE_TESTDATA) / "vectors" / "rfc4231_hmac_sha256.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing test vectors: " << path;
  const auto doc = nlohmann::json::parse(in);
  // Turns two hex digits into one byte, so "0b0b" gives two bytes of 0x0b. The bound i + 1 leaves
  // out a single digit at the end.
  const auto unhex = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  // With no vectors the loop would check nothing and the test would still pass.
  ASSERT_FALSE(doc.at("vectors").empty());
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const SHA256Digest mac = HMACSHA256(unhex(v.at("key_hex").get<std::string>()),
                                        unhex(v.at("data_hex").get<std::string>()));
    const std::string want = unhex(v.at("hmac_sha256_hex").get<std::string>());
    // Compares only as many leading bytes as the vector gives, because RFC 4231 includes a case
    // whose result is truncated to 128 bits.
    EXPECT_EQ(std::string(mac.begin(), mac.begin() + static_cast<long>(want.size())), want);
  }
}

}  // namespace
}  // namespace korvane::crypto
