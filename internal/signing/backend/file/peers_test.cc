// The key file against outside peers: the public vectors of scrypt and
// secretbox, the openssl command, and a key file written by another program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/signing/backend/file/file.h"
#include "internal/signing/backend/file/internal.h"
#include "internal/signing/backend/file/test_util.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::signing::backend::file {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using korvane::testing::FromHex;
using korvane::testing::ReadFile;
using korvane::testing::TempDir;
using korvane::testing::WriteFile;

// Parses a vector file into JSON, or records a test failure and returns nullopt. ADD_FAILURE is
// used because gtest's ASSERT macros cannot return from a function that yields a value, so each
// caller must stop on nullopt itself. A missing file therefore fails the test instead of skipping
// it.
std::optional<nlohmann::json> loadVectors(const std::string& name) {
  std::ifstream in(filetest::VectorsDir() + "/" + name);
  if (!in) {
    ADD_FAILURE() << "missing test vectors: " << filetest::VectorsDir() << "/" << name;
    return std::nullopt;
  }
  // The parser throws on malformed text. Catching it here puts the file's name in the failure and
  // gives the caller the same nullopt as for a missing file.
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << name << ": " << e.what();
    return std::nullopt;
  }
}

TEST(VectorsTest, Scrypt) {
  auto doc = loadVectors("rfc7914_scrypt.json");
  if (!doc) return;
  for (const auto& v : (*doc)["vectors"]) {
    SCOPED_TRACE(fmt::format("vector {}", v["id"].get<int>()));
    const std::string password = FromHex(v["password_hex"].get<std::string>());
    const std::string salt = FromHex(v["salt_hex"].get<std::string>());
    const std::string want = FromHex(v["dk_hex"].get<std::string>());
    const int64_t n = v["N"], r = v["r"], p = v["p"];
    const int64_t memory = scryptMemory(n, r, p);
    // Either bound alone is enough to refuse. N=1048576, r=8, p=1 needs 1073744896 bytes and
    // 8388736 units of work, past both; N=1024, r=8, p=16 needs 1067008 and 133120, within both.
    if (memory > kMaxScryptMemory || scryptWork(n, r, p) > kMaxScryptWork) {
      // A key file may not ask for this: derive refuses it before spending.
      auto refused = derive(password, salt, n, r, p);
      ASSERT_THAT(refused, Not(IsOk()));
      // The limits are spelled out as digits, so changing the default parameters or the factor of
      // eight means changing this text. Memory is 8 * (128*32768*8 + 128*8*1 + 256*8) = 268460032,
      // and work is 8 * (8*1*(32768+16)) = 2098176.
      EXPECT_EQ(refused.error().Text(),
                fmt::format("file: scrypt parameters N={} r={} p={} exceed the bound of 268460032 "
                            "bytes of memory (128*N*r + 128*r*p + 256*r) and 2098176 for "
                            "r*p*(N+16), eight times those of a generated key; refusing a key "
                            "file that demands more",
                            n, r, p));
      std::cout << "note: the raw derivation of this vector needs " << memory
                << " bytes and seconds of CPU, too much for a shared test run\n";
      // For such a vector only the refusal is tested; its expected key is never compared.
      continue;
    }
    // The vector's own length is requested, which is why this calls scryptKey and not derive,
    // whose output is fixed at 32 bytes.
    auto got = scryptKey(password, salt, n, r, p, want.size());
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(crypto::Base64Encode(got->view()), crypto::Base64Encode(want));
    // derive's 32 bytes are the first half of the same output.
    auto key = derive(password, salt, n, r, p);
    ASSERT_THAT(key, IsOk());
    // The prefix holds because scrypt ends in PBKDF2-HMAC-SHA256, which produces output in
    // independent 32-byte blocks: asking for fewer bytes cuts the result short without changing
    // it.
    EXPECT_EQ(crypto::Base64Encode(key->view()), crypto::Base64Encode(want.substr(0, 32)));
  }
}

TEST(VectorsTest, Secretbox) {
  auto doc = loadVectors("secretbox.json");
  if (!doc) return;
  const secret::Bytes key(FromHex((*doc)["key_hex"].get<std::string>()));
  const std::string nonce = FromHex((*doc)["nonce_hex"].get<std::string>());
  const std::string plaintext = FromHex((*doc)["plaintext_hex"].get<std::string>());
  const std::string box = FromHex((*doc)["ciphertext_hex"].get<std::string>());
  // Secretbox has no randomness beyond the nonce passed in, so the sealed bytes, tag included, can
  // be compared exactly.
  EXPECT_EQ(sealBox(key, nonce, plaintext), box);
  secret::Bytes opened;
  ASSERT_TRUE(openBox(key, nonce, box, opened));
  EXPECT_EQ(opened.view(), plaintext);
  // These are the edges of the two regions of the box: bytes 0 and 15 begin and end the tag, byte
  // 16 is the first of the ciphertext, and the last byte ends it. The vector must be longer than
  // 16 bytes for these indexes to be valid.
  for (size_t i : {size_t{0}, size_t{15}, size_t{16}, box.size() - 1}) {
    SCOPED_TRACE(i);
    // A fresh copy each round keeps the difference to a single bit, so a rejection can be put down
    // to that byte alone.
    std::string altered = box;
    altered[i] = static_cast<char>(altered[i] ^ 0x80);
    EXPECT_FALSE(openBox(key, nonce, altered, opened));
  }
}

// The decrypted key of a generated file, as openssl sees it.
TEST(OpenSSLTest, GeneratedKeysAgreeWithOpenSSL) {
  ASSERT_TRUE(korvane::testing::OnPath("openssl")) << "the openssl command is not installed";
  TempDir dir;
  const std::string passphrase = "pw for openssl";
  const std::string message = "{\"job\":\"01HZX\",\"intent\":\"host.reboot\"}\n";
  WriteFile(dir.Path("msg"), message);
  for (const char* algorithm : {"ed25519", "ecdsa-p256"}) {
    SCOPED_TRACE(algorithm);
    const std::string path = dir.Path(std::string(algorithm) + ".key");
    auto generated = Generate(path, "ops-laptop", algorithm, secret::Bytes(passphrase));
    ASSERT_THAT(generated, IsOk());

    auto env = readEnvelope(path);
    ASSERT_THAT(env, IsOk());
    // readEnvelope and unseal are called directly because the test needs the raw PKCS#8 bytes to
    // hand to openssl. They are written unencrypted, inside the temporary directory.
    auto der = unseal(path, *env, passphrase);
    ASSERT_THAT(der, IsOk());
    const std::string p8 = dir.Path("p8.der");
    WriteFile(p8, der->view());

    auto read =
        korvane::testing::RunProgram({"openssl", "pkey", "-inform", "DER", "-in", p8, "-noout"});
    EXPECT_EQ(read.status, 0) << read.err;
    auto pub = korvane::testing::RunProgram(
        {"openssl", "pkey", "-inform", "DER", "-in", p8, "-pubout", "-outform", "DER"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    // openssl recomputes the public half from the private key, so this shows that the record's
    // public_key is the base64 of the DER public key and belongs to the sealed private key.
    EXPECT_EQ(crypto::Base64Encode(pub.out), env->public_key);
    auto pem = korvane::testing::RunProgram(
        {"openssl", "pkey", "-inform", "DER", "-in", p8, "-pubout", "-out", dir.Path("pub.pem")});
    ASSERT_EQ(pem.status, 0) << pem.err;

    auto opened = Open(path, secret::Bytes(passphrase));
    ASSERT_THAT(opened, IsOk());
    auto sig = (*opened)->Sign(context::Context::Background(), message);
    ASSERT_THAT(sig, IsOk());
    std::string bad = *sig;
    // One flipped bit in the middle, byte 32 of a 64-byte Ed25519 signature, leaves the length
    // unchanged, so the rejection does not come from a truncated input.
    bad[bad.size() / 2] ^= 0x01;
    for (const auto& [signature, want] : {std::pair{*sig, 0}, {bad, 1}}) {
      WriteFile(dir.Path("sig"), signature);
      // Ed25519 takes the message itself, hence -rawin, while the ECDSA signature is over its
      // SHA-256 digest, which dgst computes from the file. dgst expects the ECDSA signature in DER
      // form, so this also fixes the encoding that Sign returns.
      std::vector<std::string> verify =
          std::string(algorithm) == "ed25519"
              ? std::vector<std::string>{"openssl",  "pkeyutl",      "-verify",
                                         "-pubin",   "-inkey",       dir.Path("pub.pem"),
                                         "-rawin",   "-in",          dir.Path("msg"),
                                         "-sigfile", dir.Path("sig")}
              : std::vector<std::string>{
                    "openssl",           "dgst",       "-sha256",       "-verify",
                    dir.Path("pub.pem"), "-signature", dir.Path("sig"), dir.Path("msg")};
      auto verified = korvane::testing::RunProgram(verify);
      // Any nonzero exit counts as a rejection. The good signature runs through the same command
      // first, which shows that the arguments themselves work.
      EXPECT_EQ(verified.status == 0 ? 0 : 1, want) << verified.out << verified.err;
    }
  }
}

// Keys that openssl made, sealed into a file, sign what openssl verifies.
TEST(OpenSSLTest, OpenSSLKeysOpen) {
  ASSERT_TRUE(korvane::testing::OnPath("openssl")) << "the openssl command is not installed";
  TempDir dir;
  const std::string message = "payload";
  WriteFile(dir.Path("msg"), message);
  struct Case {
    const char* algorithm;
    std::vector<std::string> genpkey;
  };
  const Case cases[] = {
      {"ed25519", {"-algorithm", "ed25519"}},
      {"ecdsa-p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    std::vector<std::string> gen = {"openssl", "genpkey"};
    gen.insert(gen.end(), c.genpkey.begin(), c.genpkey.end());
    // Without an -outform option openssl prints PEM; it is kept for the conversion below and for
    // the final verification.
    auto pem = korvane::testing::RunProgram(gen);
    ASSERT_EQ(pem.status, 0) << pem.err;
    // genpkey's DER output of an EC key is not PKCS#8; pkcs8 -topk8 is.
    auto p8 = korvane::testing::RunProgram(
        {"openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER"}, pem.out);
    ASSERT_EQ(p8.status, 0) << p8.err;
    WriteFile(dir.Path("p8.der"), p8.out);
    auto pub = korvane::testing::RunProgram({"openssl", "pkey", "-inform", "DER", "-in",
                                             dir.Path("p8.der"), "-pubout", "-outform", "DER"});
    ASSERT_EQ(pub.status, 0) << pub.err;

    // The record is filled in by hand, not through seal, so the box holds exactly the PKCS#8 bytes
    // that openssl wrote.
    envelope env;
    env.version = 1;
    env.key_id = "openssl-made";
    env.algorithm = c.algorithm;
    env.public_key = crypto::Base64Encode(pub.out);
    // A cheap derivation: with r=8 and p=1 this takes 1051648 bytes, against 33557504 for a
    // generated file.
    env.n = 1024;
    env.r = 8;
    env.p = 1;
    env.salt = "sixteen byte salt";
    // The nonce must be exactly 24 bytes, since unseal checks its size before opening the box.
    env.nonce = std::string(kNonceSize, 'n');
    // Open repeats this derivation from the values stored in the file, so the passphrase, salt and
    // factors used here must match those in env or the box will not authenticate.
    auto key = derive("pw", env.salt, env.n, env.r, env.p);
    ASSERT_THAT(key, IsOk());
    env.ciphertext = sealBox(*key, env.nonce, p8.out);
    const std::string path = dir.Path("k");
    WriteFile(path, *encodeEnvelope(env));

    auto opened = Open(path, secret::Bytes("pw"));
    ASSERT_THAT(opened, IsOk());
    auto shown = Inspect(path);
    ASSERT_THAT(shown, IsOk());
    // Inspect is given no passphrase, so its key comes from the readable part of the file; it must
    // equal the one the unlocked signer reports.
    EXPECT_EQ((*opened)->Public(), shown->key);
    auto sig = (*opened)->Sign(context::Context::Background(), message);
    ASSERT_THAT(sig, IsOk());
    WriteFile(dir.Path("sig"), *sig);
    WriteFile(dir.Path("key.pem"), pem.out);
    // Verification uses openssl's original private key, through -inkey without -pubin or through
    // -prverify, so the signature is the only input that came from Open.
    auto verified = std::string(c.algorithm) == "ed25519"
                        ? korvane::testing::RunProgram(
                              {"openssl", "pkeyutl", "-verify", "-inkey", dir.Path("key.pem"),
                               "-rawin", "-in", dir.Path("msg"), "-sigfile", dir.Path("sig")})
                        : korvane::testing::RunProgram({"openssl", "dgst", "-sha256", "-prverify",
                                                        dir.Path("key.pem"), "-signature",
                                                        dir.Path("sig"), dir.Path("msg")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
}

// A file written by another program in another style opens, and its key is
// the known RFC 8032 one.
TEST(HandWrittenTest, PythonWrittenFileOpens) {
  ASSERT_TRUE(korvane::testing::OnPath("python3")) << "python3 is not installed";
  auto ed = loadVectors("rfc8032_ed25519.json");
  // The last two files are loaded only to check that they are present and parse, because the
  // script is given the whole vectors directory. A gap is then reported by file name and not as a
  // script error.
  if (!ed || !loadVectors("rfc7914_scrypt.json") || !loadVectors("secretbox.json")) return;
  TempDir dir;
  const std::string path = dir.Path("hand.key");
  auto written = korvane::testing::RunProgram(
      {"python3",
       std::string(KORVANE_SOURCE_DIR) +
           "/internal/signing/backend/file/testdata/handwritten_key.py",
       filetest::VectorsDir(), path});
  ASSERT_EQ(written.status, 0) << written.err;

  const auto& test1 = (*ed)["vectors"][0];
  auto shown = Inspect(path);
  ASSERT_THAT(shown, IsOk());
  // The key is a variant, and std::get throws on the wrong alternative, so the type is asserted
  // first.
  ASSERT_TRUE(std::holds_alternative<Ed25519PublicKey>(shown->key));
  const auto& raw = std::get<Ed25519PublicKey>(shown->key).bytes;
  EXPECT_EQ(std::string(raw.begin(), raw.end()),
            FromHex(test1["public_key_hex"].get<std::string>()));
  EXPECT_EQ(shown->key_id, "rfc8032-test1");

  auto wrong = Open(path, secret::Bytes("pleaseletmeout"));
  ASSERT_THAT(wrong, Not(IsOk()));
  // One message covers both causes because a failed authentication cannot tell a wrong key from
  // changed bytes.
  EXPECT_EQ(wrong.error().Text(),
            "file: cannot unlock " + path + ": wrong passphrase, or the file has been altered");
  auto opened = Open(path, secret::Bytes("pleaseletmein"));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ((*opened)->KeyID(), "rfc8032-test1");
  // Ed25519 is deterministic: the RFC's signature, byte for byte.
  auto sig = (*opened)->Sign(context::Context::Background(),
                             FromHex(test1["message_hex"].get<std::string>()));
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(crypto::Base64Encode(*sig),
            crypto::Base64Encode(FromHex(test1["signature_hex"].get<std::string>())));
}

}  // namespace
}  // namespace korvane::signing::backend::file
