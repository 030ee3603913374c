#include "internal/signing/backend/file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/signing/backend/file/internal.h"
#include "internal/signing/backend/file/test_util.h"
#include "internal/signing/signing.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::signing::backend::file {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using korvane::testing::FromHex;
using korvane::testing::ReadFile;
using korvane::testing::WriteFile;

using korvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPassphrase = "correct horse";

// Cheap scrypt parameters for files whose cost is not the point.
constexpr scryptParams kCheap{1024, 8, 1};

std::string encodeOrDie(const envelope& env) {
  auto text = encodeEnvelope(env);
  EXPECT_THAT(text, IsOk());
  return text.ok() ? *text : std::string();
}

envelope cheapEnvelope(std::string_view algorithm, std::string_view key_id = "ops-test") {
  auto key = generateKey(algorithm);
  EXPECT_THAT(key, IsOk());
  auto env = seal(key_id, algorithm, key->get(), kPassphrase, kCheap);
  EXPECT_THAT(env, IsOk());
  return std::move(*env);
}

// An envelope whose box holds plaintext instead of a generated key.
envelope boxing(std::string_view plaintext) {
  envelope env = cheapEnvelope("ed25519");
  auto key = derive(kPassphrase, env.salt, env.n, env.r, env.p);
  EXPECT_THAT(key, IsOk());
  env.ciphertext = sealBox(*key, env.nonce, plaintext);
  return env;
}

std::string sign(Signer& signer, std::string_view payload) {
  auto sig = signer.Sign(context::Context::Background(), payload);
  EXPECT_THAT(sig, IsOk());
  return sig.ok() ? *sig : std::string();
}

PublicKey publicOf(const Signer& signer) {
  PublicKey pk;
  pk.algorithm = signer.Algorithm();
  pk.key = signer.Public();
  return pk;
}

// Two real files written by Generate, shared by the suite: each Generate
// and each Open of them costs a full derivation.
class GeneratedKeysTest : public ::testing::Test {
 protected:
  struct generated {
    std::string path;
    std::string key_id;
    std::string algorithm;
    std::unique_ptr<Signer> signer;
  };

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    keys_ = new std::vector<generated>();
    // The P-256 key id needs escaping in the file.
    for (auto [name, key_id, algorithm] :
         {std::tuple{"ed.key", "ops-laptop", "ed25519"}, {"ec.key", "ops<&>p256", "ecdsa-p256"}}) {
      generated g{dir_->Path(name), key_id, algorithm, nullptr};
      auto signer = Generate(g.path, key_id, algorithm, secret::Bytes(kPassphrase));
      ASSERT_THAT(signer, IsOk());
      g.signer = std::move(*signer);
      keys_->push_back(std::move(g));
    }
  }

  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
  }

  static TempDir* dir_;
  static std::vector<generated>* keys_;
};

TempDir* GeneratedKeysTest::dir_ = nullptr;
std::vector<GeneratedKeysTest::generated>* GeneratedKeysTest::keys_ = nullptr;

TEST_F(GeneratedKeysTest, FileTextIsExact) {
  for (const generated& g : *keys_) {
    SCOPED_TRACE(g.algorithm);
    const std::string text = ReadFile(g.path);
    auto env = decodeEnvelope(text);
    ASSERT_THAT(env, IsOk());
    auto encoded = EncodePublicKey(g.signer->Public());
    ASSERT_THAT(encoded, IsOk());

    // Written out by hand rather than through the package's encoder.
    std::string key_id_json;
    for (char c : g.key_id) {
      if (c == '<')
        key_id_json += "\\u003c";
      else if (c == '>')
        key_id_json += "\\u003e";
      else if (c == '&')
        key_id_json += "\\u0026";
      else
        key_id_json += c;
    }
    const std::string want =
        "{\n"
        "  \"version\": 1,\n"
        "  \"keyId\": \"" +
        key_id_json +
        "\",\n"
        "  \"algorithm\": \"" +
        g.algorithm +
        "\",\n"
        "  \"publicKey\": \"" +
        encoded->base64 +
        "\",\n"
        "  \"kdf\": \"scrypt\",\n"
        "  \"n\": 32768,\n"
        "  \"r\": 8,\n"
        "  \"p\": 1,\n"
        "  \"salt\": \"" +
        crypto::Base64Encode(env->salt) +
        "\",\n"
        "  \"nonce\": \"" +
        crypto::Base64Encode(env->nonce) +
        "\",\n"
        "  \"ciphertext\": \"" +
        crypto::Base64Encode(env->ciphertext) +
        "\"\n"
        "}";
    EXPECT_EQ(text, want);
    EXPECT_EQ(env->key_id, g.key_id);
    EXPECT_EQ(crypto::Base64Encode(env->salt).size(), 24u);
    EXPECT_EQ(crypto::Base64Encode(env->nonce).size(), 32u);
    EXPECT_EQ(korvane::testing::Mode(g.path), 0600);

    auto der = unseal(g.path, *env, kPassphrase);
    ASSERT_THAT(der, IsOk());
    EXPECT_EQ(env->ciphertext.size(), der->size() + kTagSize);
    if (g.algorithm == "ed25519") {
      EXPECT_EQ(env->ciphertext.size(), 64u);
    }
  }
  // Nothing but the two key files: no temporary left behind.
  EXPECT_THAT(dir_->List(), ElementsAre("ec.key", "ed.key"));
}

TEST_F(GeneratedKeysTest, OpenedKeySignsAsTheGeneratedOne) {
  const std::string payload = "{\"intent\":\"host.reboot\"}";
  for (const generated& g : *keys_) {
    SCOPED_TRACE(g.algorithm);
    auto opened = Open(g.path, secret::Bytes(kPassphrase));
    ASSERT_THAT(opened, IsOk());
    Signer& s = **opened;
    EXPECT_EQ(s.KeyID(), g.key_id);
    EXPECT_EQ(s.Algorithm(), Algorithm(g.algorithm));
    EXPECT_EQ(s.Backend(), "file");
    EXPECT_EQ(s.MaxInFlight(), 1u);
    EXPECT_EQ(s.Public(), g.signer->Public());
    EXPECT_EQ(g.signer->Backend(), "file");
    EXPECT_EQ(g.signer->KeyID(), g.key_id);

    const std::string from_opened = sign(s, payload);
    const std::string from_generated = sign(*g.signer, payload);
    EXPECT_TRUE(publicOf(s).Verify(payload, from_opened));
    EXPECT_TRUE(publicOf(s).Verify(payload, from_generated));
    EXPECT_FALSE(publicOf(s).Verify(payload + " ", from_opened));
    if (g.algorithm == "ed25519") {
      EXPECT_EQ(from_opened.size(), 64u);
      EXPECT_EQ(from_opened, from_generated) << "Ed25519 is deterministic";
    } else {
      EXPECT_TRUE(crypto::IsStrictDERSignature(from_opened));
      EXPECT_NE(from_opened, sign(s, payload)) << "each ECDSA signature takes fresh randomness";
    }

    auto line = TrustedSignerLine(s);
    ASSERT_THAT(line, IsOk());
    auto shown = Inspect(g.path);
    ASSERT_THAT(shown, IsOk());
    EXPECT_EQ(*line, fmt::format("{} {} {} {}", shown->algorithm, shown->encoded, shown->key_id,
                                 shown->backend));
    EXPECT_EQ(shown->key, s.Public());

    // A done context signs nothing; a closed signer neither.
    auto cancelled = context::WithCancel(context::Context::Background());
    cancelled.Cancel();
    auto refused = s.Sign(cancelled.context(), payload);
    ASSERT_THAT(refused, Not(IsOk()));
    EXPECT_TRUE(errors::Is(refused.error(), context::ErrCanceled));
    EXPECT_THAT(s.Close(), IsOk());
    EXPECT_THAT(s.Sign(context::Context::Background(), payload), Not(IsOk()));
  }
}

TEST_F(GeneratedKeysTest, ExistingTargetIsNeverTouched) {
  TempDir dir;
  const std::string target = dir.Path("k");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"empty file", [&] { WriteFile(target, ""); }},
      {"a key file", [&] { WriteFile(target, ReadFile((*keys_)[0].path)); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(target.c_str(), 0755), 0); }},
      {"a dangling symbolic link", [&] { ASSERT_EQ(symlink("nowhere", target.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(target);
    c.make();
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    const int mode = korvane::testing::Mode(target);
    const std::string before = S_ISREG(st.st_mode) ? ReadFile(target) : "";
    auto got = Generate(target, "ops-laptop", "ed25519", secret::Bytes(kPassphrase));
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), "file: " + target +
                                      " already exists; refusing to replace a signing key. Move "
                                      "it aside if you mean to generate a new one — every host "
                                      "trusting the old key would need its trusted-signers "
                                      "edited by hand");
    EXPECT_EQ(korvane::testing::Mode(target), mode);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadFile(target), before);
    }
    EXPECT_THAT(dir.List(), ElementsAre("k"));
  }
}

TEST(GenerateTest, RefusalsComeInOrderAndCreateNothing) {
  TempDir dir;
  WriteFile(dir.Path("plain"), "x");
  struct Case {
    const char* name;
    std::string path;
    std::string key_id;
    std::string algorithm;
    std::string passphrase;
    std::string want;
  };
  const std::string fresh = dir.Path("new/sub/k");
  const Case cases[] = {
      {"empty key id first", fresh, "", "rsa", "",
       "file: a key id is required; it is what the audit log records"},
      {"key id with a space before the passphrase", fresh, "ops laptop", "rsa", "",
       "signing: a key id may not contain whitespace: \"ops laptop\". It is the third field of a "
       "trusted-signers line, and that file is whitespace-separated"},
      {"key id with invalid UTF-8 before the passphrase", fresh, "caf\xe9", "ed25519", "",
       "file: a key id must be valid UTF-8, not \"caf\\xe9\"; it is written into the key file "
       "and the trusted-signers line as text"},
      {"empty passphrase before the path", dir.Path("plain"), "ops-laptop", "ed25519", "",
       "file: a passphrase is required for a file-backed key"},
      {"unknown algorithm", fresh, "ops-laptop", "rsa", "pw",
       "file: signing: unknown algorithm: \"rsa\""},
      {"algorithm names are exact", fresh, "ops-laptop", "Ed25519", "pw",
       "file: signing: unknown algorithm: \"Ed25519\""},
      {"a trailing slash", fresh + "/", "ops-laptop", "ed25519", "pw",
       "file: " + fresh +
           "/ names a directory, not a key file; give the path of the file to "
           "create, for example " +
           fresh + "/ops.key"},
      {"a last part of dot-dot", dir.Path("new/.."), "ops-laptop", "ed25519", "pw",
       "file: " + dir.Path("new/..") +
           " names a directory, not a key file; give the path of the file to create, for "
           "example " +
           dir.Path("new/../ops.key")},
      {"a path through a regular file", dir.Path("plain/k"), "ops-laptop", "ed25519", "pw",
       "file: checking " + dir.Path("plain/k") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Generate(c.path, c.key_id, c.algorithm, secret::Bytes(c.passphrase));
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(errors::Is(got.error(), ErrUnknownAlgorithm),
              c.want.find("unknown") != std::string::npos);
    EXPECT_THAT(dir.List(), ElementsAre("plain")) << "not even the directory is made";
  }
}

// Whether the directory open at interruptDir holds a temporary key file;
// only system calls, so that a signal handler may ask.
int interruptDir = -1;
std::atomic<int> interruptsSeen{0};
std::atomic<int> interruptsSawTemp{0};

void onInterrupt(int /*signo*/) {
  const int saved = errno;
  interruptsSeen.fetch_add(1);
  alignas(8) char buf[4096];
  lseek(interruptDir, 0, SEEK_SET);
  for (;;) {
    const long n = syscall(SYS_getdents64, interruptDir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      if (std::strncmp(buf + at + 19, ".korvane-key-", 13) == 0) interruptsSawTemp.fetch_add(1);
      at += reclen;
    }
  }
  errno = saved;
}

// SIGINT and SIGTERM wait while the key file is written and put in place, so
// an interrupt that ends the process there cannot leave the temporary file:
// a handler run by either, many times over, never sees it.
TEST(GenerateTest, InterruptsWaitUntilTheFileIsInPlace) {
  TempDir dir;
  interruptDir = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(interruptDir, 0);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  ASSERT_EQ(sigaction(SIGINT, &action, &old_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, &action, &old_term), 0);

  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    interruptsSeen = 0;
    interruptsSawTemp = 0;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signo;
    event._sigev_un._tid = gettid();  // sigev_notify_thread_id in newer headers
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec every{{0, 50'000}, {0, 50'000}};
    ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);
    const std::string path = dir.Path(signo == SIGINT ? "int.key" : "term.key");
    auto made = Generate(path, "ops-laptop", "ed25519", secret::Bytes(kPassphrase));
    timer_delete(timer);
    ASSERT_THAT(made, IsOk());
    EXPECT_GT(interruptsSeen.load(), 0);
    EXPECT_EQ(interruptsSawTemp.load(), 0);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  close(interruptDir);
  EXPECT_THAT(dir.List(), ElementsAre("int.key", "term.key"));
}

TEST(GenerateTest, DirectoryThatCannotBeMadeLeavesNothing) {
  // procfs refuses new entries even to root.
  const std::string path = "/proc/self/korvane-test/k";
  auto got = Generate(path, "ops-laptop", "ed25519", secret::Bytes("pw"));
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_THAT(
      got.error().Text(),
      StartsWith("file: creating /proc/self/korvane-test: mkdir /proc/self/korvane-test: "));
}

TEST(GenerateTest, ModesWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    std::string key;       // under the scratch directory
    std::string existing;  // a directory made beforehand with mode 0755, which it keeps
    std::vector<std::pair<std::string, int>> made;  // directories Generate makes, with modes
  };
  const Case cases[] = {
      {"umask 077", 077, "keys/ops/k", "", {{"keys", 0700}, {"keys/ops", 0700}}},
      {"umask 000", 0, "keys/ops/k", "", {{"keys", 0700}, {"keys/ops", 0700}}},
      {"umask 022 under an existing directory", 022, "keys/ops/k", "keys", {{"keys/ops", 0700}}},
      // The temporary file is created without the owner's write bit here.
      {"umask 377 into an existing directory", 0377, "keys/k", "keys", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.existing.empty()) {
      ASSERT_EQ(mkdir(dir.Path(c.existing).c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.Path(c.existing).c_str(), 0755), 0);
    }
    {
      korvane::testing::ScopedUmask mask(c.umask);
      auto got = Generate(dir.Path(c.key), "ops-laptop", "ed25519", secret::Bytes(kPassphrase));
      ASSERT_THAT(got, IsOk());
    }
    EXPECT_EQ(korvane::testing::Mode(dir.Path(c.key)), 0600);
    if (!c.existing.empty()) {
      EXPECT_EQ(korvane::testing::Mode(dir.Path(c.existing)), 0755);
    }
    for (const auto& [made, mode] : c.made) {
      EXPECT_EQ(korvane::testing::Mode(dir.Path(made)), mode) << made;
    }
  }
}

// Files that Open must refuse, or open although something in them is odd.
TEST(OpenTest, KeyFilesGoodAndBad) {
  TempDir dir;
  const std::string path = dir.Path("k");
  struct Case {
    const char* name;
    std::function<std::string()> text;  // the file's content
    std::string passphrase;
    std::string want;  // empty: opens
  };
  const auto edited = [](std::function<void(ojson&)> edit, std::string_view algorithm = "ed25519") {
    return [edit, algorithm] {
      ojson doc = ojson::parse(encodeOrDie(cheapEnvelope(algorithm)));
      edit(doc);
      return doc.dump();
    };
  };
  const auto boxed = [](std::string plaintext) {
    return [plaintext] { return encodeOrDie(boxing(plaintext)); };
  };
  const auto flip_ciphertext = [](ojson& doc) {
    auto raw = crypto::Base64Decode(doc["ciphertext"].get<std::string>());
    (*raw)[raw->size() / 2] ^= 0x01;
    doc["ciphertext"] = crypto::Base64Encode(*raw);
  };
  const std::string cannot_unlock =
      "file: cannot unlock " + path + ": wrong passphrase, or the file has been altered";
  const std::string not_key_file = "file: " + path + " is not a Korvane key file: ";
  const std::string bound_tail =
      " exceed the bound of 268460032 bytes of memory (128*N*r + 128*r*p + 256*r) and 2098176 for "
      "r*p*(N+16), eight times those of a generated key; refusing a key file that demands more";
  const std::string disagree = "; refusing a file whose members disagree with its key";
  // PKCS#8 of an X25519 key (RFC 8410 example) and of an Ed25519 one.
  const std::string x25519 = FromHex(
      "302e020100300506032b656e04220420"
      "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const std::string ed25519 = FromHex(
      "302e020100300506032b657004220420"
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // PKCS#8 of a P-384 key, made with the openssl command-line tool.
  const std::string p384 = FromHex(
      "3081b6020100301006072a8648ce3d020106052b8104002204819e30819b020101043003923c8fa7a146d99584"
      "4d4afc1dae5428b9ba838e9e79f100ca110508e17d276a23662605a4762a9fa1ec433316ce0ba1640362000405"
      "2d5f12772106c207f4bb196f840c9d4dc6fb5659997712cce8d17b613a0942f16a0ced47472e7479cbc5b43bc1"
      "633a3942fdfe2196e76c4519efe498d8c973c0e20df739922477daad5af94aa0bafbad5202c4b0184e32817474"
      "d78921a798");
  const auto boxed_as = [](std::string plaintext, std::string algorithm) {
    return [plaintext, algorithm] {
      envelope env = boxing(plaintext);
      env.algorithm = algorithm;
      return encodeOrDie(env);
    };
  };

  const Case cases[] = {
      {"a cheap but sound file", edited([](ojson&) {}), "correct horse", ""},
      {"P-256", edited([](ojson&) {}, "ecdsa-p256"), "correct horse", ""},
      {"kdf names something else", edited([](ojson& d) { d["kdf"] = "argon2id"; }), "correct horse",
       ""},
      {"unknown members, kdf missing, members reordered", edited([](ojson& d) {
         d.erase("kdf");
         d["comment"] = {{"nested", {1, 2, 3}}};
         ojson reordered;
         for (auto it = d.rbegin(); it != d.rend(); ++it) reordered[it.key()] = it.value();
         d = reordered;
       }),
       "correct horse", ""},

      // The members outside the box must describe the key inside it.
      {"algorithm says P-256, the key is Ed25519",
       edited([](ojson& d) { d["algorithm"] = "ecdsa-p256"; }), "correct horse",
       "file: " + path + " holds an ed25519 key, while its algorithm says \"ecdsa-p256\"" +
           disagree},
      {"algorithm says Ed25519, the key is P-256",
       edited([](ojson& d) { d["algorithm"] = "ed25519"; }, "ecdsa-p256"), "correct horse",
       "file: " + path + " holds an ecdsa-p256 key, while its algorithm says \"ed25519\"" +
           disagree},
      {"an algorithm no one knows", edited([](ojson& d) { d["algorithm"] = "rsa"; }),
       "correct horse",
       "file: " + path + " holds an ed25519 key, while its algorithm says \"rsa\"" + disagree},
      {"a P-384 key labelled ecdsa-p256", boxed_as(p384, "ecdsa-p256"), "correct horse",
       "file: " + path +
           " holds a key no host can check (signing: unsupported curve P-384), while its "
           "algorithm says \"ecdsa-p256\"" +
           disagree},
      {"no public key", edited([](ojson& d) { d["publicKey"] = ""; }), "correct horse",
       "file: " + path + " holds a key whose public half is not its publicKey" + disagree},
      {"another key's public half",
       edited([](ojson& d) { d["publicKey"] = cheapEnvelope("ed25519").public_key; }),
       "correct horse",
       "file: " + path + " holds a key whose public half is not its publicKey" + disagree},
      {"a foreign Ed25519 key", boxed(ed25519), "correct horse",
       "file: " + path + " holds a key whose public half is not its publicKey" + disagree},
      {"a key id with a line break", edited([](ojson& d) { d["keyId"] = "ops\nroot"; }),
       "correct horse",
       "file: " + path +
           ": signing: a key id may not contain whitespace: \"ops\\nroot\". It is the third "
           "field of a trusted-signers line, and that file is whitespace-separated"},
      {"no key id", edited([](ojson& d) { d.erase("keyId"); }), "correct horse",
       "file: " + path +
           " has no keyId; it is the name hosts list the key under in their trusted-signers"},

      {"wrong passphrase", edited([](ojson&) {}), "correct horse!", cannot_unlock},
      {"one flipped ciphertext byte", edited(flip_ciphertext), "correct horse", cannot_unlock},
      {"a ciphertext shorter than its tag",
       edited([](ojson& d) { d["ciphertext"] = crypto::Base64Encode("short"); }), "correct horse",
       cannot_unlock},
      {"an empty passphrase is just wrong", edited([](ojson&) {}), "", cannot_unlock},

      {"version 2", edited([](ojson& d) { d["version"] = 2; }), "correct horse",
       "file: " + path + " is version 2, this build understands 1"},
      {"no version", edited([](ojson& d) { d.erase("version"); }), "correct horse",
       "file: " + path + " is version 0, this build understands 1"},
      {"n 1", edited([](ojson& d) { d["n"] = 1; }), "correct horse",
       "file: implausible scrypt parameters N=1 r=8 p=1"},
      {"r 0", edited([](ojson& d) { d["r"] = 0; }), "correct horse",
       "file: implausible scrypt parameters N=1024 r=0 p=1"},
      {"p missing", edited([](ojson& d) { d.erase("p"); }), "correct horse",
       "file: implausible scrypt parameters N=1024 r=8 p=0"},
      {"negative n", edited([](ojson& d) { d["n"] = -32768; }), "correct horse",
       "file: implausible scrypt parameters N=-32768 r=8 p=1"},
      {"n 3", edited([](ojson& d) { d["n"] = 3; }), "correct horse",
       "file: deriving key: scrypt: N must be a power of two above 1, not 3"},
      {"1 GiB of memory", edited([](ojson& d) { d["n"] = 1 << 20; }), "correct horse",
       "file: scrypt parameters N=1048576 r=8 p=1" + bound_tail},
      {"memory through r", edited([](ojson& d) {
         d["n"] = 2;
         d["r"] = 1048576;
       }),
       "correct horse", "file: scrypt parameters N=2 r=1048576 p=1" + bound_tail},
      {"memory through r*p", edited([](ojson& d) {
         d["n"] = 2;
         d["r"] = 1024;
         d["p"] = 2048;
       }),
       "correct horse", "file: scrypt parameters N=2 r=1024 p=2048" + bound_tail},
      {"work through many cheap lanes", edited([](ojson& d) {
         d["n"] = 2;
         d["r"] = 1;
         d["p"] = 1048576;
       }),
       "correct horse", "file: scrypt parameters N=2 r=1 p=1048576" + bound_tail},
      {"one lane past the work bound", edited([](ojson& d) {
         d["n"] = 2;
         d["r"] = 1;
         d["p"] = 116566;
       }),
       "correct horse", "file: scrypt parameters N=2 r=1 p=116566" + bound_tail},
      {"sixteen times a generated key's work", edited([](ojson& d) {
         d["n"] = 32768;
         d["p"] = 16;
       }),
       "correct horse", "file: scrypt parameters N=32768 r=8 p=16" + bound_tail},
      {"work through p", edited([](ojson& d) { d["p"] = 1 << 12; }), "correct horse",
       "file: scrypt parameters N=1024 r=8 p=4096" + bound_tail},
      {"products that would overflow", edited([](ojson& d) {
         d["n"] = int64_t{1} << 62;
         d["r"] = int64_t{1} << 62;
       }),
       "correct horse",
       "file: scrypt parameters N=4611686018427387904 r=4611686018427387904 p=1" + bound_tail},
      {"every factor at the bound", edited([](ojson& d) {
         d["n"] = 2097152;
         d["r"] = 2097152;
         d["p"] = 2097152;
       }),
       "correct horse", "file: scrypt parameters N=2097152 r=2097152 p=2097152" + bound_tail},
      {"a 12-byte nonce",
       edited([](ojson& d) { d["nonce"] = crypto::Base64Encode(std::string(12, 'n')); }),
       "correct horse", "file: " + path + " has a 12-byte nonce, expected 24"},

      {"not JSON", [] { return std::string("not json"); }, "correct horse",
       not_key_file + "invalid JSON at line 1, column 2: invalid literal"},
      {"empty file", [] { return std::string(); }, "correct horse",
       not_key_file + "invalid JSON at line 1, column 1: unexpected end of input; expected '[', "
                      "'{', or a literal"},
      {"a JSON array", [] { return std::string("[1]"); }, "correct horse",
       not_key_file + "the file holds a JSON array, not an object"},
      {"n as text", edited([](ojson& d) { d["n"] = "32768"; }), "correct horse",
       not_key_file + "member \"n\" is a string, not an integer"},
      {"n with a fraction", edited([](ojson& d) { d["n"] = 1024.0; }), "correct horse",
       not_key_file + "member \"n\" is a number, not an integer"},
      {"n beyond 64 bits", [] { return std::string("{\"n\":18446744073709551615}"); },
       "correct horse", not_key_file + "member \"n\" is out of range"},
      {"keyId as a number", edited([](ojson& d) { d["keyId"] = 7; }), "correct horse",
       not_key_file + "member \"keyId\" is a number, not a string"},
      {"salt without padding", edited([](ojson& d) { d["salt"] = "AAAAAAAAAAAAAAAAAAAAAA"; }),
       "correct horse", not_key_file + "member \"salt\": invalid base64 at input byte 22"},

      {"plaintext that is not PKCS#8", boxed("not a key"), "correct horse",
       "file: " + path + " holds an unreadable private key: "},
      {"PKCS#8 with trailing data", boxed(ed25519 + "x"), "correct horse",
       "file: " + path + " holds an unreadable private key: PKCS#8: trailing data after the key"},
      {"an X25519 key", boxed(x25519), "correct horse",
       "file: " + path + " holds a X25519 private key, which cannot sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text());
    auto got = Open(path, secret::Bytes(c.passphrase));
    if (c.want.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ((*got)->Backend(), "file");
      EXPECT_EQ((*got)->KeyID(), "ops-test");
      continue;
    }
    ASSERT_THAT(got, Not(IsOk()));
    if (c.want.back() == ' ') {
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(OpenTest, FilesThatCannotBeRead) {
  TempDir dir;
  WriteFile(dir.Path("huge"), std::string(kMaxKeyFileSize + 1, ' '));
  ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string not_regular =
      ": not a regular file; a key file is a plain file written by key generate";
  const Case cases[] = {
      // Neither waits for a writer or a device.
      {dir.Path("fifo"), "file: reading " + dir.Path("fifo") + not_regular},
      {"/dev/zero", "file: reading /dev/zero" + not_regular},
      {dir.Path("missing"), "file: reading " + dir.Path("missing") + ": No such file or directory"},
      {dir.Path("dir"), "file: reading " + dir.Path("dir") + ": Is a directory"},
      {dir.Path("huge"), "file: reading " + dir.Path("huge") +
                             ": more than 65536 bytes, which is far more than any key file holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = Open(c.path, secret::Bytes(kPassphrase));
    ASSERT_THAT(opened, Not(IsOk()));
    EXPECT_EQ(opened.error().Text(), c.want);
    auto shown = Inspect(c.path);
    ASSERT_THAT(shown, Not(IsOk()));
    EXPECT_EQ(shown.error().Text(), c.want);
  }
  // Open and Inspect never write.
  EXPECT_THAT(dir.List(), ElementsAre("dir", "fifo", "huge"));
}

// A message names what is wrong with a file, never replays it: the file may
// be a credential or a key.
TEST(OpenTest, ErrorsQuoteOnlyAnExcerptOfTheFile) {
  TempDir dir;
  const std::string path = dir.Path("k");
  const std::string whole = encodeOrDie(cheapEnvelope("ed25519"));
  ojson long_algorithm = ojson::parse(whole);
  long_algorithm["algorithm"] = std::string(3000, 'A');
  ojson long_key_id = ojson::parse(whole);
  long_key_id["keyId"] = std::string(3000, 'I') + " x";
  struct Case {
    const char* name;
    std::string text;
    std::string head;  // how the message begins
    char filler;       // what the long value is made of
  };
  const Case cases[] = {
      {"cut off inside a long string", R"({"keyId":"ops","ciphertext":")" + std::string(3000, 'C'),
       "file: " + path + " is not a Korvane key file: ", 'C'},
      {"a long algorithm", long_algorithm.dump(), "signing: unknown algorithm: \"AAAA", 'A'},
      {"a long key id with a blank", long_key_id.dump(),
       "file: " + path + ": signing: a key id may not contain whitespace: \"IIII", 'I'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    auto shown = Inspect(path);
    ASSERT_THAT(shown, Not(IsOk()));
    const std::string& text = shown.error().Text();
    EXPECT_THAT(text, StartsWith(c.head));
    EXPECT_LT(text.size(), 400u) << text;
    EXPECT_EQ(text.find(std::string(65, c.filler)), std::string::npos) << text;
  }
}

// A file that is not JSON is reported by place and kind of fault, never by
// its content: given a Google service-account file by mistake, whole or cut
// off anywhere, the message must not replay a byte of its private key.
TEST(OpenTest, ParseErrorsNameThePlaceNotTheContent) {
  TempDir dir;
  const std::string path = dir.Path("k");
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" +
                               std::string(200, 'Q') + "\\n" + std::string(64, 'Z');
  const std::string account = R"({
  "type": "service_account",
  "project_id": "ops-prod",
  "private_key_id": "3f1c0d9e8b7a6f5e4d3c2b1a09f8e7d6c5b4a392",
  "private_key": "-----BEGIN PRIVATE KEY-----\n)" +
                              pem_body + R"(\n-----END PRIVATE KEY-----\n",
  "client_email": "signer@ops-prod.iam.gserviceaccount.com"
})";
  const size_t key_at = account.find("-----BEGIN");
  const size_t key_end = account.find("\",\n  \"client_email");
  // "line L, column C" of the byte at index i (or of the end of text).
  const auto at = [](std::string_view text, size_t i) {
    const std::string_view before = text.substr(0, i);
    const size_t line_start = before.rfind('\n');
    return fmt::format("line {}, column {}", 1 + std::count(before.begin(), before.end(), '\n'),
                       i - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1);
  };
  const auto cut = [&](size_t n) { return account.substr(0, n); };
  std::string raw_line_feed = account;
  raw_line_feed.replace(key_at + 27, 2, "\n");
  const std::string trailing = account + " MIIEvQ";  // a PEM pasted without its escapes

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // after "is not a Korvane key file: "; empty: any error
  };
  const Case cases[] = {
      {"the whole file", account, ""},
      {"cut inside the key", cut(key_at + 100),
       "invalid JSON at " + at(cut(key_at + 100), key_at + 100) +
           ": invalid string: missing closing quote"},
      {"cut after the key's name", cut(key_at - 1),
       "invalid JSON at " + at(cut(key_at - 1), key_at - 1) +
           ": unexpected end of input; expected '[', '{', or a literal"},
      {"cut after the key", cut(key_end + 1),
       "invalid JSON at " + at(cut(key_end + 1), key_end + 1) +
           ": unexpected end of input; expected '}'"},
      {"cut inside a member name", cut(key_end + 8),
       "invalid JSON at " + at(cut(key_end + 8), key_end + 8) +
           ": invalid string: missing closing quote; expected string literal"},
      {"a raw line feed in the key", raw_line_feed,
       "invalid JSON at " + at(raw_line_feed, key_at + 27) +
           ": invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"trailing text", trailing,
       "invalid JSON at " + at(trailing, account.size() + 1) +
           ": invalid literal; expected end of input"},
      {"a member and no value", R"({"private_key" "MIIEvQ"})",
       "invalid JSON at line 1, column 23: unexpected string literal; expected ':'"},
      {"a number too large", R"({"n": 1e999, "private_key": "MIIEvQ"})",
       "invalid JSON at line 1, column 11: a number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    auto shown = Inspect(path);
    auto opened = Open(path, secret::Bytes(kPassphrase));
    ASSERT_THAT(shown, Not(IsOk()));
    ASSERT_THAT(opened, Not(IsOk()));
    for (const std::string& text : {shown.error().Text(), opened.error().Text()}) {
      if (!c.want.empty()) {
        EXPECT_EQ(text, "file: " + path + " is not a Korvane key file: " + c.want);
      }
      for (std::string_view secret :
           {std::string_view("MIIE"), std::string_view("QQQQ"), std::string_view("ZZZZ"),
            std::string_view("BEGIN"), std::string_view("3f1c0d"), std::string_view("ops-prod")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
}

// A key whose members disagree with it never opens (see OpenTest); a sound
// file signs with its own algorithm.
TEST(SignTest, SignsWithTheFileAlgorithm) {
  TempDir dir;
  for (const char* algorithm : {"ed25519", "ecdsa-p256"}) {
    SCOPED_TRACE(algorithm);
    const std::string path = dir.Path(algorithm);
    WriteFile(path, encodeOrDie(cheapEnvelope(algorithm)));
    auto signer = Open(path, secret::Bytes(kPassphrase));
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->Algorithm(), Algorithm(algorithm));
    auto sig = (*signer)->Sign(context::Context::Background(), "payload");
    ASSERT_THAT(sig, IsOk());
    EXPECT_TRUE(publicOf(**signer).Verify("payload", *sig));
  }
}

TEST(InspectTest, ShowsThePublicHalfWithoutAPassphrase) {
  TempDir dir;
  const std::string path = dir.Path("k");
  envelope base = cheapEnvelope("ed25519", "ops-laptop");
  struct Case {
    const char* name;
    std::function<void(envelope&)> edit;
    std::string want;  // empty: shows base's key
  };
  const Case cases[] = {
      {"as written", [](envelope&) {}, ""},
      {"a later version", [](envelope& e) { e.version = 2; }, ""},
      {"a file that cannot be opened",
       [](envelope& e) {
         e.n = 3;
         e.nonce.clear();
       },
       ""},
      {"tag and key disagree", [](envelope& e) { e.algorithm = "ecdsa-p256"; },
       "signing: key is tagged ecdsa-p256 but is a signing::Ed25519PublicKey"},
      {"no algorithm", [](envelope& e) { e.algorithm.clear(); },
       "signing: unknown algorithm: \"\""},
      {"a key id with a line break", [](envelope& e) { e.key_id = "ops-laptop\nrogue"; },
       "file: " + path +
           ": signing: a key id may not contain whitespace: \"ops-laptop\\nrogue\". It is the "
           "third field of a trusted-signers line, and that file is whitespace-separated"},
      {"no key id", [](envelope& e) { e.key_id.clear(); },
       "file: " + path +
           " has no keyId; it is the name hosts list the key under in their trusted-signers"},
      {"public key not base64", [](envelope& e) { e.public_key = "!!"; },
       "signing: key is not valid base64: invalid base64 at input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    envelope env = base;
    c.edit(env);
    WriteFile(path, encodeOrDie(env));
    auto shown = Inspect(path);
    if (!c.want.empty()) {
      ASSERT_THAT(shown, Not(IsOk()));
      EXPECT_EQ(shown.error().Text(), c.want);
      continue;
    }
    ASSERT_THAT(shown, IsOk());
    EXPECT_EQ(shown->algorithm, Algorithm("ed25519"));
    EXPECT_EQ(shown->key_id, "ops-laptop");
    EXPECT_EQ(shown->backend, "file");
    EXPECT_EQ(shown->encoded, base.public_key);
    auto key = ParsePublicKey("ed25519", base.public_key);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(shown->key, *key);
  }
}

TEST(BackendTest, HooksThroughTheRegistry) {
  TempDir dir;
  const std::string path = dir.Path("ops.key");
  WriteFile(path, encodeOrDie(cheapEnvelope("ed25519", "ops-laptop")));
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  Registry registry;
  registry.Register(NewBackend());
  EXPECT_THAT(registry.Schemes(), ElementsAre("file"));

  std::vector<std::string> prompts;
  const PassphraseFunc answer = [&](std::string_view prompt) -> errors::Result<secret::Bytes> {
    prompts.emplace_back(prompt);
    return secret::Bytes(kPassphrase);
  };
  // The hooks do not look at the context.
  auto done = context::WithCancel(context::Context::Background());
  done.Cancel();

  struct Case {
    const char* reference;
    std::string prompt;
  };
  const Case cases[] = {
      {"./ops.key", "Passphrase for ./ops.key: "},
      {"file:ops.key", "Passphrase for ops.key: "},
      {"ops.key", "Passphrase for ops.key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    prompts.clear();
    auto shown = registry.Inspect(done.context(), c.reference, answer);
    ASSERT_THAT(shown, IsOk());
    EXPECT_EQ(shown->key_id, "ops-laptop");
    EXPECT_TRUE(prompts.empty()) << "inspecting asks for nothing";
    auto opened = registry.Open(done.context(), c.reference, answer);
    ASSERT_THAT(opened, IsOk());
    EXPECT_THAT(prompts, ElementsAre(c.prompt));
    EXPECT_EQ((*opened)->Public(), shown->key);
  }

  // The passphrase function's failure comes back unchanged.
  const errors::Error refused("reading a passphrase: EOF");
  auto failed =
      registry.Open(done.context(), "ops.key",
                    [&](std::string_view) -> errors::Result<secret::Bytes> { return refused; });
  ASSERT_THAT(failed, Not(IsOk()));
  EXPECT_TRUE(failed.error().SameAs(refused));
  auto no_function = registry.Open(done.context(), "ops.key", nullptr);
  ASSERT_THAT(no_function, Not(IsOk()));
  EXPECT_THAT(no_function.error().Text(), StartsWith("file: opening ops.key needs a passphrase"));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace korvane::signing::backend::file
