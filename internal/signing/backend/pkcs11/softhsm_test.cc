// The backend against real SoftHSM2 tokens made for the test run: key
// selection, the public keys pkcs11-tool reads back, and signatures that
// openssl verifies over the payload.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

// SoftHSM2's ECDSA C_Sign leaks a decoded OpenSSL object per call. The module
// is unloaded before the report, so its frames are nameless: the suppression
// names the one wrapper of ours that calls C_Sign and allocates no OpenSSL
// object itself.
extern "C" const char* __asan_default_options();
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:korvane::signing::backend::pkcs11::module::signData\n";
}

namespace korvane::signing::backend::pkcs11 {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using ::testing::StartsWith;

constexpr const char* kModuleCandidates[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                             "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};

struct ran {
  int status;
  std::string out;
};

// Runs a command line of plain words (no shell) with the test's SoftHSM2
// configuration; out is what it printed on either stream.
ran run(const std::string& command) {
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  const char* conf = std::getenv("SOFTHSM2_CONF");
  const korvane::testing::Invocation invocation{
      {args.begin() + 1, args.end()},
      "",
      {"PATH=/usr/bin:/bin", std::string("SOFTHSM2_CONF=") + (conf != nullptr ? conf : "")}};
  const korvane::testing::Outcome got = korvane::testing::RunProgram(args.at(0), invocation);
  return ran{got.status, got.out + got.err};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tokens for the whole test binary, in a private SOFTHSM2_CONF:
//   ops (twice, different serials), the free slot SoftHSM2 always adds, main: p256 (id 01), ed (id
//   02), two keys labelled dup (ids 03, 04).
class SoftHSM : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* m : kModuleCandidates) {
      if (::access(m, R_OK) == 0) module = m;
    }
    ASSERT_FALSE(module.empty()) << "softhsm2 is not installed (scripts/install-deps)";
    scratch = std::make_unique<korvane::testing::TempDir>();
    dir = scratch->path();
    std::filesystem::create_directory(dir + "/tokens");
    std::ofstream(dir + "/softhsm2.conf")
        << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n"
        << "log.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    std::ofstream(dir + "/pin") << "1234\n";
    for (const char* label : {"main", "ops", "ops"}) {
      auto r = run(fmt::format(
          "softhsm2-util --init-token --free --label {} --pin 1234 --so-pin 5678", label));
      ASSERT_EQ(r.status, 0) << r.out;
    }
    const struct {
      const char* type;
      const char* label;
      const char* id;
    } keys[] = {{"EC:prime256v1", "p256", "01"},
                {"EC:edwards25519", "ed", "02"},
                {"EC:prime256v1", "dup", "03"},
                {"EC:prime256v1", "dup", "04"}};
    for (const auto& k : keys) {
      auto r = run(
          fmt::format("pkcs11-tool --module {} --token-label main --login --pin 1234 --keypairgen "
                      "--key-type {} --label {} --id {}",
                      module, k.type, k.label, k.id));
      ASSERT_EQ(r.status, 0) << r.out;
    }
    auto slots = run("softhsm2-util --show-slots");
    std::istringstream lines(slots.out);
    std::string serial;
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("Serial number:");
      if (at != std::string::npos) {
        const auto start = line.find_first_not_of(' ', at + 14);
        serial = start == std::string::npos ? "" : line.substr(start);
      }
      if (line.find("Label:") != std::string::npos && line.find(" ops ") != std::string::npos) {
        ops_serials.push_back(serial);
      }
    }
  }
  void TearDown() override { scratch.reset(); }

  static inline std::string module;
  static inline std::unique_ptr<korvane::testing::TempDir> scratch;
  static inline std::string dir;
  static inline std::vector<std::string> ops_serials;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SoftHSM);

std::string reference(const std::string& path_part) {
  return fmt::format("{}?module-path={}&pin-source={}/pin", path_part, SoftHSM::module,
                     SoftHSM::dir);
}

TEST(SoftHSM, SignaturesVerifyWithOpenSSL) {
  const struct {
    std::string path_part;
    std::string algorithm;
    std::string key_id;
    std::string verify;  // openssl command; {0} key, {1} payload, {2} signature
  } cases[] = {
      {"token=main;object=p256", "ecdsa-p256", "p256",
       "openssl dgst -sha256 -verify {0} -signature {2} {1}"},
      {"token=main;object=ed", "ed25519", "ed",
       "openssl pkeyutl -verify -pubin -inkey {0} -rawin -in {1} -sigfile {2}"},
      // An id alone, percent-encoded, names the key; the key id is its hex.
      {"token=main;id=%02", "ed25519", "pkcs11:02",
       "openssl pkeyutl -verify -pubin -inkey {0} -rawin -in {1} -sigfile {2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_part);
    auto s = open(context::Context::Background(), reference(c.path_part), nullptr);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ((*s)->Algorithm().Text(), c.algorithm);
    EXPECT_EQ((*s)->KeyID(), c.key_id);
    EXPECT_EQ((*s)->Backend(), "pkcs11");
    EXPECT_EQ((*s)->MaxInFlight(), 1u);
    const std::string payload = R"({"hostId":"h1","intent":"host.reboot"})";
    auto sig = (*s)->Sign(context::Context::Background(), payload);
    ASSERT_THAT(sig, IsOk());
    EXPECT_TRUE(crypto::IsStrictDERSignature(*sig) || c.algorithm == "ed25519");
    (void)(*s)->Close();

    auto shown = inspect(context::Context::Background(), reference(c.path_part), nullptr);
    ASSERT_THAT(shown, IsOk());
    auto der = crypto::Base64Decode(shown->encoded);
    ASSERT_THAT(der, IsOk());
    std::ofstream(SoftHSM::dir + "/key.der", std::ios::binary) << *der;
    std::ofstream(SoftHSM::dir + "/payload", std::ios::binary) << payload;
    std::ofstream(SoftHSM::dir + "/sig", std::ios::binary) << *sig;
    auto pem = run(fmt::format("openssl pkey -pubin -inform DER -in {0}/key.der -out {0}/key.pem",
                               SoftHSM::dir));
    ASSERT_EQ(pem.status, 0) << pem.out;
    auto verified = run(fmt::format(fmt::runtime(c.verify), SoftHSM::dir + "/key.pem",
                                    SoftHSM::dir + "/payload", SoftHSM::dir + "/sig"));
    EXPECT_EQ(verified.status, 0) << verified.out;
  }
}

TEST(SoftHSM, InspectShowsThePublicKeyTheTokenHolds) {
  for (const char* id : {"01", "02"}) {
    SCOPED_TRACE(id);
    const std::string out = fmt::format("{}/pub-{}.der", SoftHSM::dir, id);
    auto r = run(fmt::format(
        "pkcs11-tool --module {} --token-label main --read-object --type pubkey --id {} -o {}",
        SoftHSM::module, id, out));
    ASSERT_EQ(r.status, 0) << r.out;
    auto shown = inspect(context::Context::Background(),
                         reference(fmt::format("token=main;id=%{}", id)), nullptr);
    ASSERT_THAT(shown, IsOk());
    // pkcs11-tool writes some key types as PEM.
    std::string exported = readFile(out);
    if (exported.starts_with("-----BEGIN")) {
      auto der = run(fmt::format("openssl pkey -pubin -in {0} -outform DER -out {0}.conv", out));
      ASSERT_EQ(der.status, 0) << der.out;
      exported = readFile(out + ".conv");
    }
    EXPECT_EQ(shown->encoded, crypto::Base64Encode(exported));
    EXPECT_EQ(shown->backend, "pkcs11");
  }
}

TEST(SoftHSM, Refusals) {
  ASSERT_EQ(SoftHSM::ops_serials.size(), 2U);
  const struct {
    std::string path_part;
    std::string want;
  } cases[] = {
      {"token=ops;object=p256",
       fmt::format("pkcs11: 2 tokens match this reference and they are not the same token: "
                   "\"ops\" (serial {}), \"ops\" (serial {}).",
                   SoftHSM::ops_serials[0], SoftHSM::ops_serials[1])},
      {"object=p256", "pkcs11: 4 tokens are present and the reference names none;"},
      {"token=main;object=dup",
       "pkcs11: more than one private key matches this reference; narrow it with "
       "object=<label> or id=<hex>"},
      {"token=main;object=p256;id=%02",
       "pkcs11: the token holds no private key matching this reference"},
      // The serial picks one of the two; it holds no keys.
      {fmt::format("token=ops;serial={};object=p256", SoftHSM::ops_serials[1]),
       "pkcs11: the token holds no private key matching this reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_part);
    auto s = open(context::Context::Background(), reference(c.path_part), nullptr);
    ASSERT_THAT(s, Not(IsOk()));
    EXPECT_THAT(s.error().Text(), StartsWith(c.want));
  }
}

TEST(SoftHSM, WrongPIN) {
  std::ofstream(SoftHSM::dir + "/wrong-pin") << "9999";
  auto s = open(context::Context::Background(),
                fmt::format("token=main;object=p256?module-path={}&pin-source={}/wrong-pin",
                            SoftHSM::module, SoftHSM::dir),
                nullptr);
  ASSERT_THAT(s, Not(IsOk()));
  EXPECT_EQ(s.error().Text(),
            "pkcs11: C_Login: the PIN is incorrect (CKR_PIN_INCORRECT). Tokens lock the user PIN "
            "after a few attempts");
  // The module was released: the right PIN opens it again at once.
  auto again = open(context::Context::Background(), reference("token=main;object=p256"), nullptr);
  ASSERT_THAT(again, IsOk());
}

}  // namespace
}  // namespace korvane::signing::backend::pkcs11
