// The key-store frame with a provider the test controls: references, the
// self-check of every signature, inspection, and the API error text.
#include "internal/signing/backend/kms/kms.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/test_util.h"
#include "internal/testing/status.h"

namespace korvane::signing::backend::kms {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

namespace st = signing::testing;

// Signs with the key it was given, which need not be the key it reports.
struct fakeStore {
  // The key publicKey answers with. Both keys are borrowed pointers, so the TestKey objects must
  // outlive the store and any signer opened on it.
  const st::TestKey* reported = nullptr;
  const st::TestKey* signs_with = nullptr;
  signing::Algorithm algorithm;
  int public_calls = 0;
  int sign_calls = 0;
  // Stays empty until a fakeProvider is constructed, so it also tells whether the factory ran at
  // all.
  std::string resource{};
};

// Keeps its record in a store the test owns, because the provider itself is handed over as a
// unique_ptr and the test has no other way to read its counters.
class fakeProvider final : public provider {
 public:
  fakeProvider(fakeStore& store, std::string resource) : store_(store) {
    store_.resource = std::move(resource);
  }
  std::string name() const override { return "Fake KMS"; }
  std::string reference() const override { return store_.resource; }
  errors::Result<fetchedKey> publicKey(const context::Context& ctx) override {
    // A done context returns before the counter moves, so public_calls counts only the fetches
    // that were answered.
    RETURN_IF_ERROR(ctx.Err());
    ++store_.public_calls;
    return fetchedKey{.key = store_.reported->key, .algorithm = store_.algorithm};
  }
  // Ignores the context on purpose of the tests: when Sign reports a cancelled context, the error
  // must come from the signer around this provider, not from the fake.
  errors::Result<std::string> sign(const context::Context& /*ctx*/,
                                   const signing::Algorithm& algorithm,
                                   std::string_view payload) override {
    ++store_.sign_calls;
    EXPECT_EQ(algorithm, store_.algorithm);
    // Nothing here compares signs_with with reported; catching a mismatch is left to the signer
    // under test.
    return store_.signs_with->Sign(payload);
  }

 private:
  fakeStore& store_;
};

// The factory holds the store by reference, so the store must outlive the factory and each
// provider made from it. The scheme argument is ignored, which lets one fake stand behind awskms
// and gcpkms alike.
providerFactory factoryFor(fakeStore& store) {
  return [&store](std::string_view,
                  std::string_view resource) -> errors::Result<std::unique_ptr<provider>> {
    return std::unique_ptr<provider>(std::make_unique<fakeProvider>(store, std::string(resource)));
  };
}

// A function-local static, so the reference stays valid after the call, as a temporary context
// would not.
const context::Context& bg() {
  static const context::Context ctx = context::Context::Background();
  return ctx;
}

// The last '#' divides resource from key id: "res#with#hash#ops" gives the resource
// "res#with#hash" and the id "ops". A reference without '#' and one with nothing after it get the
// same message, whose suggested spelling is built from the resource alone.
TEST(OpenTest, References) {
  const st::TestKey key = st::NewEd25519();
  struct Case {
    std::string rest;
    std::string want_error;  // empty: opens
    std::string want_resource;
    std::string want_key_id;
  };
  const std::string arn = "arn:aws:kms:eu-central-1:123456789012:key/abcd";
  const Case cases[] = {
      {arn + "#ops-kms-1", "", arn, "ops-kms-1"},
      {"res#with#hash#ops", "", "res#with#hash", "ops"},
      {arn,
       "kms: the reference needs a #key-id — the identity this key is listed under in every "
       "host's trusted-signers and recorded under in the audit log. A resource name is not one: "
       "write awskms:" +
           arn + "#ops-kms-1",
       "", ""},
      {arn + "#",
       "kms: the reference needs a #key-id — the identity this key is listed under in every "
       "host's trusted-signers and recorded under in the audit log. A resource name is not one: "
       "write awskms:" +
           arn + "#ops-kms-1",
       "", ""},
      {arn + "#ops kms",
       "signing: a key id may not contain whitespace: \"ops kms\". It is the third field of a "
       "trusted-signers line, and that file is whitespace-separated",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    // A new store for each case, so the zero count and the empty resource checked below cannot be
    // left over from an earlier one.
    fakeStore store{.reported = &key, .signs_with = &key, .algorithm = "ed25519"};
    auto signer = openWith(bg(), "awskms", c.rest, factoryFor(store));
    if (!c.want_error.empty()) {
      ASSERT_THAT(signer, Not(IsOk()));
      EXPECT_EQ(signer.error().Text(), c.want_error);
      // Refused before any provider is built or asked.
      EXPECT_EQ(store.public_calls, 0);
      // The fakeProvider constructor would have filled this in, so an empty value shows that the
      // factory was not called.
      EXPECT_EQ(store.resource, "");
      continue;
    }
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ(store.resource, c.want_resource);
    EXPECT_EQ((*signer)->KeyID(), c.want_key_id);
    EXPECT_EQ((*signer)->Backend(), "kms");
    EXPECT_EQ((*signer)->MaxInFlight(), kMaxInFlight);
    EXPECT_EQ((*signer)->Algorithm(), "ed25519");
    // The reference joins the provider's name and the resource with a space and leaves the key id
    // out, as in "Fake KMS res#with#hash".
    EXPECT_EQ((*signer)->Reference(), "Fake KMS " + c.want_resource);
  }
}

// Goes through the public Open, with a well-formed "x#k" so that the scheme is the only thing left
// to refuse.
TEST(OpenTest, SchemeThatIsNoKeyStore) {
  auto signer = Open(bg(), "s3kms", "x#k");
  ASSERT_THAT(signer, Not(IsOk()));
  EXPECT_EQ(signer.error().Text(), "kms: \"s3kms\" is not a key-store scheme");
}

// The three failing cases differ in how the signature is wrong (another Ed25519 key, another P-256
// key, an Ed25519 signature for a P-256 key), yet all must end in the same error.
TEST(SignTest, EverySignatureIsCheckedAgainstTheOpenedKey) {
  const st::TestKey ed = st::NewEd25519();
  const st::TestKey ed_other = st::NewEd25519();
  const st::TestKey p256 = st::NewEC("P-256");
  const st::TestKey p256_other = st::NewEC("P-256");
  struct Case {
    const char* name;
    const st::TestKey* reported;
    const st::TestKey* signs_with;
    const char* algorithm;
    bool ok;
  };
  const Case cases[] = {
      {"ed25519", &ed, &ed, "ed25519", true},
      {"p256", &p256, &p256, "ecdsa-p256", true},
      {"ed25519 store signs with another key", &ed, &ed_other, "ed25519", false},
      {"p256 store signs with another key", &p256, &p256_other, "ecdsa-p256", false},
      {"store signs with another algorithm", &p256, &ed, "ecdsa-p256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeStore store{.reported = c.reported, .signs_with = c.signs_with, .algorithm = c.algorithm};
    auto signer = openWith(bg(), "gcpkms", "projects/p#ops", factoryFor(store));
    // Opening succeeds in the failing cases too: a key mismatch shows only once something is
    // signed.
    ASSERT_THAT(signer, IsOk());
    auto sig = (*signer)->Sign(bg(), "payload");
    if (c.ok) {
      ASSERT_THAT(sig, IsOk());
      // Verified again with a PublicKey built from the reported key, so the test does not rest on
      // the signer's own check alone.
      EXPECT_TRUE(PublicKey{.key = c.reported->key}.Verify("payload", *sig));
    } else {
      ASSERT_THAT(sig, Not(IsOk()));
      // The "ops" in the message is the part of the reference after '#', not the resource name.
      EXPECT_EQ(sig.error().Text(),
                "signing: the kms backend produced a signature that does not verify against its "
                "own public key for ops. It has not been used, because a host would have refused "
                "it as coming from no trusted signer — which would have looked like a broken "
                "trust anchor rather than an encoding fault here");
    }
  }
}

TEST(SignTest, DoneContextAsksNothingAndCloseChangesNothing) {
  const st::TestKey key = st::NewEd25519();
  fakeStore store{.reported = &key, .signs_with = &key, .algorithm = "ed25519"};
  auto signer = openWith(bg(), "awskms", "r#k", factoryFor(store));
  ASSERT_THAT(signer, IsOk());
  {
    // The cancelled context is a child of bg() and lives only in this block, so the Sign after
    // Close runs under a context that was never cancelled.
    context::Cancellable cancelled = context::WithCancel(bg());
    cancelled.Cancel();
    auto sig = (*signer)->Sign(cancelled.context(), "p");
    ASSERT_THAT(sig, Not(IsOk()));
    // Matched with errors::Is and not by text, so the error may carry wrapping around ErrCanceled.
    EXPECT_TRUE(errors::Is(sig.error(), context::ErrCanceled));
    EXPECT_EQ(store.sign_calls, 0);
  }
  ASSERT_THAT((*signer)->Close(), IsOk());
  // Close must leave the signer usable: the same signer signs successfully afterwards.
  EXPECT_THAT((*signer)->Sign(bg(), "p"), IsOk());
}

TEST(InspectTest, ReportsTheStoresKeyAsKMS) {
  const st::TestKey key = st::NewEC("P-256");
  fakeStore store{.reported = &key, .signs_with = &key, .algorithm = "ecdsa-p256"};
  auto pk = inspectWith(bg(), kGCPScheme, "projects/p/k#ops-kms-1", factoryFor(store));
  ASSERT_THAT(pk, IsOk());
  EXPECT_EQ(pk->backend, "kms");
  EXPECT_EQ(pk->key_id, "ops-kms-1");
  EXPECT_EQ(pk->algorithm, "ecdsa-p256");
  EXPECT_EQ(pk->encoded, st::Base64(key.der));
  // One inspection costs exactly one public key fetch.
  EXPECT_EQ(store.public_calls, 1);
}

// The provider's own name for the key type, RSA_2048 here, must appear unchanged in the message.
TEST(UnsupportedAlgorithmTest, Text) {
  EXPECT_EQ(unsupportedAlgorithm("AWS KMS", "RSA_2048").Text(),
            "kms: AWS KMS reports this key as RSA_2048, and Korvane's wire format carries "
            "ed25519 and ecdsa-p256 only. Create a key of one of those types; docs/EXTENDING.md "
            "explains why ecdsa-p256 exists, and it is the one every provider here can do");
}

TEST(APIErrorTest, TextTrimsCutsAndKeepsTheDetail) {
  // The 1999 single bytes put the two-byte character at bytes 2000 and 2001, so a cut after 2000
  // bytes keeps its 0xc3 and drops its 0xa9. The 'b' run behind it must vanish from the text.
  const std::string long_body = std::string(1999, 'a') + "\xc3\xa9" + std::string(3000, 'b');
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string want;
  };
  // A body of exactly 2000 bytes is shown whole with no ellipsis, and one that trims to nothing
  // reads "(no body)".
  const Case cases[] = {
      {"white space only", 403, " \n\t ", "kms: AWS KMS answered 403: (no body)"},
      {"empty", 500, "", "kms: AWS KMS answered 500: (no body)"},
      {"trimmed", 400, "\n {\"__type\":\"NotFoundException\"} \n",
       "kms: AWS KMS answered 400: {\"__type\":\"NotFoundException\"}"},
      {"exactly 2000 bytes", 400, std::string(2000, 'x'),
       "kms: AWS KMS answered 400: " + std::string(2000, 'x')},
      // The cut counts bytes, even inside a character; the half character
      // left is shown escaped, like every byte a terminal would misread.
      {"5000 bytes", 400, long_body,
       "kms: AWS KMS answered 400: " + long_body.substr(0, 1999) + "\\xc3…"},
      // One line, whatever the body holds: line feeds and tabs included.
      {"control characters", 502, "denied\x1b[2J\r\nretry\tlater",
       "kms: AWS KMS answered 502: denied\\x1b[2J\\r\\nretry\\tlater"},
      {"a forged line", 400, "{\"message\":\"x\"}\nkorvane: signed and posted",
       "kms: AWS KMS answered 400: {\"message\":\"x\"}\\nkorvane: signed and posted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error err = newAPIError("AWS KMS", c.status, c.body);
    EXPECT_EQ(err.Text(), c.want);
    // Wrapped once, to show that errors::As still reaches the apiError beneath an outer message.
    const errors::Error wrapped = errors::Wrap("outer", err);
    const apiError* detail = errors::As<apiError>(wrapped);
    // Fatal on failure, because the pointer is dereferenced in the next lines.
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->provider, "AWS KMS");
    EXPECT_EQ(detail->status, c.status);
    // The detail keeps the body as received; trimming, cutting and escaping apply to the text
    // only.
    EXPECT_EQ(detail->body, c.body);
  }
}

// A missing member, a null member and a document that is just null all decode without error and
// leave the value empty, while a member of the wrong type or a document that is an array fails.
TEST(DecodeJSONStringTest, MembersByType) {
  struct Case {
    const char* doc;
    std::string want_error;  // empty: decodes
    std::string want_value;
  };
  const Case cases[] = {
      {R"({"PublicKey":"abc","Other":{"x":[1,2]}})", "", "abc"},
      {R"({})", "", ""},
      {R"({"PublicKey":null})", "", ""},
      {R"(null)", "", ""},
      {R"({"PublicKey":5})", "json: cannot read number as member PublicKey of type string", ""},
      {R"([1])", "json: cannot read array as an object", ""},
      {R"({"PublicKey":"abc")", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string value;
    const errors::Status st = decodeJSONString(c.doc, [&](const jsonio::Value& doc) {
      return jsonio::ReadString(doc, "PublicKey", value);
    });
    if (c.want_error.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(value, c.want_value);
    } else {
      ASSERT_THAT(st, Not(IsOk()));
      // "*" accepts any error text: the truncated document must fail, but the parser's wording is
      // not pinned.
      if (c.want_error != "*") {
        EXPECT_EQ(st.error().Text(), c.want_error);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::signing::backend::kms
