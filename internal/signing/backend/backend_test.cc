/*
 * Tests the key-reference grammar, the key-id rules and the registry's dispatch. The parsing tests
 * are tables of inputs with the exact result or message wanted. The registry tests register
 * backends built by recorder, whose hooks note what they were given and return a fakeSigner, so a
 * test can tell which backend ran and with what text. Most build their own Registry; the last one
 * uses the process-wide table, whose entries stay for the life of the process.
 */
#include "internal/signing/backend/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::signing::backend {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::string_literals;

// Kept in ascending byte order, because it serves both as input to ParseReference and as the
// expected result of Schemes(). The default list in noBackend spells out the same names and has to
// change with it.
const std::vector<std::string> kAllSchemes = {"awskms", "azurekms", "file", "gcpkms", "pkcs11"};

// Only the first colon counts, and a slash or backslash before it makes the whole text a path. In
// "keys/ops:2.key" the slash comes before the colon, so the scheme is "file" and nothing is cut
// off; in "file:pkcs11:x" the first colon ends the scheme and "pkcs11:x" is the path.
TEST(ParseReferenceTest, Resolves) {
  struct Case {
    std::string reference;
    std::string scheme;
    std::string rest;
  };
  const Case cases[] = {
      {"ops.key", "file", "ops.key"},
      {"~/.config/korvane/ops.key", "file", "~/.config/korvane/ops.key"},
      {"keys/ops:2.key", "file", "keys/ops:2.key"},
      {"keys\\ops:2.key", "file", "keys\\ops:2.key"},
      {"/abs/pkcs11:x", "file", "/abs/pkcs11:x"},
      {"file:pkcs11:x", "file", "pkcs11:x"},
      {"file:", "file", ""},
      {"file:/etc/ops.key", "file", "/etc/ops.key"},
      {"pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so", "pkcs11",
       "token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so"},
      {"awskms:", "awskms", ""},
      {"awskms:arn:aws:kms:eu-central-1:123456789012:key/abcd#ops-kms-1", "awskms",
       "arn:aws:kms:eu-central-1:123456789012:key/abcd#ops-kms-1"},
      {"ops key.key", "file", "ops key.key"},  // not trimmed
      {" ops.key ", "file", " ops.key "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = ParseReference(c.reference, kAllSchemes);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->rest, c.rest);
  }
}

// Builds the whole refusal text. quoted_head is what stands before the first colon, passed already
// quoted so that each case spells out the escaping it expects; reference goes in raw. For
// "s3:bucket" the message starts with "s3" in quotes and suggests file:s3:bucket.
std::string noBackend(std::string_view quoted_head, std::string_view reference,
                      std::string_view schemes = "awskms, azurekms, file, gcpkms, pkcs11") {
  return "signing: "s + std::string(quoted_head) +
         " names no signing backend. The backends this build has are " + std::string(schemes) +
         ", and anything else is read as a path — write file:" + std::string(reference) +
         " to be explicit about a path whose first segment looks like a scheme";
}

// Blank text, including a no-break space, counts as no reference at all. Otherwise the scheme must
// match byte for byte: "PKCS11" and " pkcs11" are both refused, with neither case folding nor
// trimming. "C:\key" is refused too, since its colon comes before the backslash and leaves "C" as
// the scheme. The tab case shows that the head is escaped in the message while the suggested path
// is not.
TEST(ParseReferenceTest, Refusals) {
  struct Case {
    std::string reference;
    std::string want;
  };
  const Case cases[] = {
      {"", "signing: a key reference is required"},
      {"   ", "signing: a key reference is required"},
      {"\t\n\xc2\xa0", "signing: a key reference is required"},
      {"PKCS11:token=a", noBackend(R"("PKCS11")", "PKCS11:token=a")},
      {" pkcs11:token=a", noBackend(R"(" pkcs11")", " pkcs11:token=a")},
      {"C:\\key", noBackend(R"("C")", "C:\\key")},
      {":x", noBackend(R"("")", ":x")},
      {"File:ops.key", noBackend(R"("File")", "File:ops.key")},
      {"s3:bucket", noBackend(R"("s3")", "s3:bucket")},
      {"tab\t:x", noBackend(R"("tab\t")", "tab\t:x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = ParseReference(c.reference, kAllSchemes);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The message lists what the caller passed, and file: works without it.
  const std::vector<std::string> only_kms = {"awskms"};
  EXPECT_EQ(ParseReference("pkcs11:x", only_kms).error().Text(),
            noBackend(R"("pkcs11")", "pkcs11:x", "awskms"));
  EXPECT_EQ(ParseReference("file:x", only_kms)->scheme, "file");
}

// A trailing "#" and no "#" both give an empty key id, so a caller cannot tell "abc#" from "abc"
// by the result.
TEST(SplitKeyIDTest, LastHash) {
  struct Case {
    std::string text, rest, key_id;
  };
  const Case cases[] = {
      {"a#b#c", "a#b", "c"},
      {"abc", "abc", ""},
      {"abc#", "abc", ""},
      {"#id", "", "id"},
      {"", "", ""},
      {"arn:aws:kms:eu-central-1:123456789012:key/abcd#ops-kms-1",
       "arn:aws:kms:eu-central-1:123456789012:key/abcd", "ops-kms-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result holds views into c.text, which outlives them here.
    const SplitID got = SplitKeyID(c.text);
    EXPECT_EQ(got.rest, c.rest);
    EXPECT_EQ(got.key_id, c.key_id);
  }
}

TEST(ValidateKeyIDTest, UnicodeWhiteSpace) {
  auto message = [](std::string_view quoted) {
    return "signing: a key id may not contain whitespace: "s + std::string(quoted) +
           ". It is the third field of a trusted-signers line, and that file is "
           "whitespace-separated";
  };
  struct Case {
    std::string key_id;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"ops-laptop", ""},
      {"ops#1", ""},
      {"", ""},
      {"caf\xc3\xa9", ""},
      {"ops\xa0laptop", ""},          // a lone 0xA0 byte is invalid UTF-8, not U+00A0
      {"ops\x85laptop", ""},          // likewise 0x85
      {"ops\xe2\x80\x8blaptop", ""},  // U+200B ZERO WIDTH SPACE is not White_Space
      {"ops laptop", message(R"("ops laptop")")},
      {"ops\tlaptop", message(R"("ops\tlaptop")")},
      {"ops-laptop\n", message(R"("ops-laptop\n")")},
      {"\vx", message(R"("\vx")")},
      {"ops\xc2\xa0laptop", message(R"("ops\u00a0laptop")")},
      {"ops\xc2\x85laptop", message(R"("ops\u0085laptop")")},
      {"ops\xe3\x80\x80laptop", message(R"("ops\u3000laptop")")},
      {"ops\xe2\x80\xa8", message(R"("ops\u2028")")},
      {"\xff ops", message(R"("\xff ops")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_id);
    auto got = ValidateKeyID(c.key_id);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Only the key id differs between instances; the algorithm, the key and the signature are fixed.
// The signature is 64 bytes, the length of an Ed25519 one, and ignores the message.
class fakeSigner : public Signer {
 public:
  explicit fakeSigner(std::string key_id) : key_id_(std::move(key_id)) {}
  signing::Algorithm Algorithm() const override { return kEd25519; }
  std::string Backend() const override { return "fake"; }
  errors::Status Close() override { return errors::Ok(); }
  std::string KeyID() const override { return key_id_; }
  Key Public() const override { return Ed25519PublicKey{}; }
  errors::Result<std::string> Sign(const context::Context&, std::string_view) override {
    return std::string(64, 's');
  }

 private:
  std::string key_id_;
};

// A backend that records what its hooks were given.
struct recorder {
  std::string scheme;
  std::string last_rest{};
  std::string last_passphrase{};

  // The hooks capture this, so the recorder has to outlive every call made through the registry.
  // Copies of the Backend all write to the same recorder, which is why a test can read its fields
  // after the registry has copied the hooks. generate stays empty, and a test that needs it sets
  // it on the returned value.
  Backend make(bool with_inspect = true) {
    Backend b{scheme, nullptr, nullptr, nullptr};
    b.open = [this](const context::Context& ctx, std::string_view rest,
                    const PassphraseFunc& passphrase) -> errors::Result<std::unique_ptr<Signer>> {
      // Comes before anything is recorded, so a cancelled context leaves last_rest untouched.
      RETURN_IF_ERROR(ctx.Err());
      last_rest = std::string(rest);
      // Tests that do not care about passphrases pass nullptr, which arrives as an empty function
      // and must not be called.
      if (passphrase) {
        ASSIGN_OR_RETURN(secret::Bytes p, passphrase("Passphrase for " + std::string(rest) + ": "));
        last_passphrase = std::string(p.view());
      }
      // The key id joins scheme and rest, so "ops.key" opened through the file recorder yields
      // "file:ops.key" and shows both which hook ran and what it received.
      return std::unique_ptr<Signer>(
          std::make_unique<fakeSigner>(scheme + ":" + std::string(rest)));
    };
    if (with_inspect) {
      b.inspect = [this](const context::Context&, std::string_view rest,
                         const PassphraseFunc&) -> errors::Result<PublicKey> {
        last_rest = std::string(rest);
        return PublicKey{.algorithm = kEd25519, .key_id = std::string(rest), .backend = scheme};
      };
    }
    return b;
  }
};

// Registers the same five backends in opposite orders, so a listing that followed registration
// order would fail for at least one of them.
TEST(RegistryTest, SchemesAreSortedWhateverTheOrder) {
  recorder a{"pkcs11"}, b{"awskms"}, c{"file"}, d{"gcpkms"}, e{"azurekms"};
  Registry one, two;
  for (recorder* r : {&a, &b, &c, &d, &e}) one.Register(r->make());
  for (recorder* r : {&e, &d, &c, &b, &a}) two.Register(r->make());
  EXPECT_EQ(one.Schemes(), kAllSchemes);
  EXPECT_EQ(two.Schemes(), kAllSchemes);
  EXPECT_TRUE(Registry().Schemes().empty());
}

// Checks each dispatch from two sides: the signer's key id names the backend that built it, and
// the recorder shows the rest and the passphrase that reached its hook. "file:awskms:x" must go to
// the file backend although awskms is registered as well.
TEST(RegistryTest, OpenAndInspectDispatch) {
  recorder file{"file"}, kms{"awskms"}, bare{"pkcs11"};
  Registry reg;
  reg.Register(file.make());
  reg.Register(kms.make());
  reg.Register(bare.make(/*with_inspect=*/false));
  const context::Context ctx = context::Context::Background();
  const PassphraseFunc secret_word = [](std::string_view) -> errors::Result<secret::Bytes> {
    return secret::Bytes("hunter2");
  };

  struct Case {
    std::string reference;
    recorder* backend;
    std::string rest;
  };
  const Case cases[] = {
      {"ops.key", &file, "ops.key"},
      {"file:awskms:x", &file, "awskms:x"},
      {"awskms:arn#k", &kms, "arn#k"},
      {"pkcs11:token=a", &bare, "token=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto signer = reg.Open(ctx, c.reference, secret_word);
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->KeyID(), c.backend->scheme + ":" + c.rest);
    EXPECT_EQ(c.backend->last_rest, c.rest);
    EXPECT_EQ(c.backend->last_passphrase, "hunter2");
  }

  auto inspected = reg.Inspect(ctx, "awskms:arn#k", nullptr);
  ASSERT_THAT(inspected, IsOk());
  EXPECT_EQ(inspected->String(), "arn#k (awskms)");

  // The bare backend was registered without inspect, so the registry itself gives this error and
  // no hook runs.
  auto no_inspect = reg.Inspect(ctx, "pkcs11:token=a", nullptr);
  ASSERT_THAT(no_inspect, Not(IsOk()));
  EXPECT_EQ(no_inspect.error().Text(),
            "signing: the pkcs11 backend cannot show a public key without opening the key first");

  auto bad = reg.Open(ctx, "PKCS11:token=a", secret_word);
  ASSERT_THAT(bad, Not(IsOk()));
  // The message lists this registry's three schemes, not a fixed set, because resolve passes its
  // own Schemes() to the parser.
  EXPECT_EQ(bad.error().Text(), noBackend(R"("PKCS11")", "PKCS11:token=a", "awskms, file, pkcs11"));
}

// SameAs is used rather than a comparison of texts, so a registry that wrapped or rebuilt the
// hook's error would be caught.
TEST(RegistryTest, HookErrorsPassThroughUnchanged) {
  const errors::Error refused(
      "file: cannot unlock ops.key: wrong passphrase, or the file has been altered");
  Registry reg;
  reg.Register({"file",
                [&](const context::Context&, std::string_view, const PassphraseFunc&)
                    -> errors::Result<std::unique_ptr<Signer>> { return refused; },
                [&](const context::Context&, std::string_view,
                    const PassphraseFunc&) -> errors::Result<PublicKey> { return refused; },
                nullptr});
  const context::Context ctx = context::Context::Background();
  auto opened = reg.Open(ctx, "ops.key", nullptr);
  ASSERT_THAT(opened, Not(IsOk()));
  EXPECT_TRUE(opened.error().SameAs(refused));
  auto inspected = reg.Inspect(ctx, "ops.key", nullptr);
  ASSERT_THAT(inspected, Not(IsOk()));
  EXPECT_TRUE(inspected.error().SameAs(refused));

  // The context reaches the hook as given.
  recorder kms{"awskms"};
  reg.Register(kms.make());
  auto cancelled = context::WithCancel(ctx);
  cancelled.Cancel();
  // recorder's open hook returns ctx.Err() first, so the cancellation seen here has travelled
  // through the registry to the hook and back.
  auto got = reg.Open(cancelled.context(), "awskms:x", nullptr);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled));
}

// Both references parse, since paths and "file:" are accepted whatever schemes are passed in. The
// failure comes from the table lookup afterwards, hence a different message from noBackend.
// "file:pkcs11:x" must not fall through to the pkcs11 backend.
TEST(RegistryTest, FileWithoutAFileBackend) {
  recorder a{"awskms"}, p{"pkcs11"};
  Registry reg;
  reg.Register(a.make());
  reg.Register(p.make());
  for (const char* reference : {"ops.key", "file:pkcs11:x"}) {
    SCOPED_TRACE(reference);
    auto got = reg.Open(context::Context::Background(), reference, nullptr);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(
        got.error().Text(),
        R"(signing: no backend is registered for "file"; the registered ones are awskms, pkcs11)");
  }
}

// A hook runs without the registry's lock: one that registers another
// backend would deadlock otherwise.
TEST(RegistryTest, HooksRunWithoutTheLock) {
  Registry reg;
  recorder late{"late"};
  reg.Register({"file",
                [&](const context::Context&, std::string_view,
                    const PassphraseFunc&) -> errors::Result<std::unique_ptr<Signer>> {
                  // Needs the exclusive lock, which it could not get while resolve still held the
                  // shared one.
                  reg.Register(late.make());
                  return std::unique_ptr<Signer>(std::make_unique<fakeSigner>("x"));
                },
                nullptr, nullptr});
  ASSERT_THAT(reg.Open(context::Context::Background(), "ops.key", nullptr), IsOk());
  // The backend added from inside the hook is in the table once Open has returned.
  EXPECT_EQ(reg.Schemes(), (std::vector<std::string>{"file", "late"}));
}

// Generate reaches only a backend that makes keys; a key file is made with
// --out, and a key id hosts could not list never reaches the backend.
TEST(RegistryTest, GenerateNeedsABackendThatMakesKeys) {
  Registry reg;
  recorder file{"file"};
  recorder token{"pkcs11"};
  // Starts from a recorder's hooks and adds generate, so it is the one backend here that can make
  // keys.
  Backend maker = token.make();
  int made = 0;
  maker.generate = [&](const context::Context&, std::string_view rest, const GenerateRequest& r,
                       const PassphraseFunc&) -> errors::Result<Generated> {
    ++made;
    EXPECT_EQ(rest, "token=t;object=k?module-path=/m.so");
    EXPECT_EQ(r.key_id, "ops-1");
    return Generated{PublicKey{}, "pkcs11:made"};
  };
  reg.Register(file.make());
  reg.Register(maker);
  const context::Context ctx = context::Context::Background();
  const struct {
    std::string reference;
    std::string key_id;
    std::string want_error;  // empty: made
  } cases[] = {
      {"pkcs11:token=t;object=k?module-path=/m.so", "ops-1", ""},
      {"ops.key", "ops-1",
       "signing: the file backend cannot make a key where a reference points; a new key file is "
       "written with --out"},
      {"pkcs11:token=t;object=k?module-path=/m.so", "ops 1",
       "signing: a key id may not contain whitespace: \"ops 1\". It is the third field of a "
       "trusted-signers line, and that file is whitespace-separated"},
  };
  // Each case stops at a different point: the first reaches the hook, the second finds no generate
  // hook on the file backend, and the third passes that check but fails on the space in its key
  // id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference + " " + c.key_id);
    auto got = reg.Generate(ctx, c.reference, {c.key_id, "ed25519", ""}, nullptr);
    if (c.want_error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->reference, "pkcs11:made");
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
  // Three calls and one key: neither refusal got as far as the hook.
  EXPECT_EQ(made, 1);
}

TEST(RegistryDeathTest, BadRegistrationStopsTheProgram) {
  // The threadsafe style runs the test binary afresh for each death test instead of only forking,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  recorder file{"file"};
  EXPECT_DEATH(Registry().Register({"", file.make().open, nullptr, nullptr}),
               "^backend: a backend needs a scheme and an Open function\n");
  // An inspect hook does not make up for a missing open.
  EXPECT_DEATH(Registry().Register({"file", nullptr, file.make().inspect, nullptr}),
               "^backend: a backend needs a scheme and an Open function\n");
  // The first registration must succeed and the second die, although their hooks differ: the
  // scheme alone decides what a duplicate is.
  EXPECT_DEATH(
      {
        Registry reg;
        reg.Register(file.make());
        reg.Register(file.make(/*with_inspect=*/false));
      },
      "^backend: two backends are registered as file\n");
}

// Expects exactly two schemes in the process-wide registry. Nothing can be taken out of it again,
// so another test in this program that registered there would break the comparison.
TEST(DefaultRegistryTest, StartUpRegistration) {
  recorder x{"x-test"}, y{"y-test"};
  RegisterAll({y.make(), x.make(false)});
  EXPECT_EQ(Schemes(), (std::vector<std::string>{"x-test", "y-test"}));
  auto signer = Open(context::Context::Background(), "y-test:k", nullptr);
  ASSERT_THAT(signer, IsOk());
  EXPECT_EQ(y.last_rest, "k");
  auto inspected = Inspect(context::Context::Background(), "x-test:k", nullptr);
  ASSERT_THAT(inspected, Not(IsOk()));
  // The abort happens in a child process, so the test program itself goes on.
  EXPECT_DEATH(Register(x.make()), "^backend: two backends are registered as x-test\n");
}

}  // namespace
}  // namespace korvane::signing::backend
