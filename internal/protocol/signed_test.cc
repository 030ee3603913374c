/*
 * Checks that payloads and lines assembled as text equal, byte for byte, what the value route
 * through canonical::Marshal and jsonio::Write gives, and that verification picks the right key
 * and reports the right step. rebootJob supplies a job with fixed times and no params, to which
 * the tests add their own. twoKeys supplies a signer set with one key listed under two ids, which
 * shows whether the first matching entry is returned.
 */
#include "internal/protocol/signed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "internal/canonical/canonical.h"
#include "internal/id/id.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/offline.h"
#include "internal/signing/test_util.h"
#include "internal/testing/status.h"

namespace korvane::protocol {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using ::testing::HasSubstr;

// The two times are 07:06:24 and 08:11:24 UTC, 3900 seconds apart. The printed line expected in
// AsPrintedAndVerifiable spells them out, so change both together.
Job rebootJob() {
  Job job;
  job.id = "J1";
  job.intent = "host.reboot";
  job.cls = intent::Class::kDestructive;
  job.not_before = *Time::FromUnix(1787987184);
  job.not_after = *Time::FromUnix(1787991084);
  job.nonce = "01JBX3Y8Q6AAAAAAAAAAAAAAAA";
  return job;
}

// The params member as written decides the signed bytes: the same text a
// host canonicalises, never a reader's rebuild of it.
TEST(SignedJobPayloadTest, ParamsAsWritten) {
  const Job job = rebootJob();
  // The route for comparison: the params are parsed into a value first and the whole payload is
  // canonicalised from that.
  auto as_value = [&](const char* params) {
    Job with = job;
    with.params = std::make_shared<const jsonio::Value>(jsonio::Value::parse(params));
    auto bytes = canonical::Marshal(with.SignedPayload("web01"));
    EXPECT_THAT(bytes, IsOk());
    return *bytes;
  };
  struct Case {
    const char* params;
    std::string want;  // the payload's params member, or the error's start
    bool ok;
  };
  // The cases cover dropped white space with sorted members, a kept -0, and a repeated member
  // whose last value wins. 60.0 and 6e1 are refused although both equal 60, because the written
  // form decides. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {R"({"delaySeconds":60})", R"("params":{"delaySeconds":60}})", true},
      {" {\n \"message\" : \"a\", \"delaySeconds\":60 }\n",
       R"("params":{"delaySeconds":60,"message":"a"}})", true},
      {R"({"delaySeconds":-0})", R"("params":{"delaySeconds":-0}})", true},
      {R"({"delaySeconds":60,"delaySeconds":61})", R"("params":{"delaySeconds":61}})", true},
      {R"({"delaySeconds":60.0})", "canonical: floating-point values are not permitted: 60.0",
       false},
      {R"({"delaySeconds":6e1})", "canonical: floating-point values are not permitted: 6e1", false},
      {R"({"delaySeconds":9223372036854775808})",
       "canonical: 9223372036854775808 is not representable as an integer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = JobPayload(job, "web01", c.params);
    if (!c.ok) {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // params is the payload's last member, so the expected text includes the brace that closes the
    // payload.
    EXPECT_THAT(*got, ::testing::EndsWith(c.want));
  }
  // Where a reader's value and the text agree, so do the bytes.
  EXPECT_EQ(*JobPayload(job, "web01", R"({"delaySeconds":60})"),
            as_value(R"({"delaySeconds":60})"));
  // Written as -0 and as 0, the number gives different signed bytes, so a signature over one does
  // not cover the other.
  EXPECT_NE(*JobPayload(job, "web01", R"({"delaySeconds":-0})"), as_value(R"({"delaySeconds":0})"));
}

// The payload is written directly, not through a value: it must still be
// the bytes the canonical form of SignedPayload gives, whatever the members
// hold (escapes, non-ASCII, invalid UTF-8, the empty text).
TEST(SignedJobPayloadTest, SameBytesAsTheCanonicalValue) {
  struct Case {
    const char* id;
    const char* host;
    const char* nonce;
  };
  // The first case has only plain members and takes payloadText's direct path. The other two hold
  // characters that need escaping or are not ASCII, which sends them through the final canonical
  // pass.
  const Case cases[] = {
      {"J1", "web01", "01JBX3Y8Q6AAAAAAAAAAAAAAAA"},
      {"a\"b\\c", "tab\there\nnewline\x01\x1f\x7f", "\u00e9\u65e5\U0001F600\u2028"},
      {"", "\xff\xfe broken \xc3", "</script>&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Job job = rebootJob();
    job.id = c.id;
    job.nonce = c.nonce;
    job.params = std::make_shared<const jsonio::Value>(
        jsonio::Value::parse(R"({"message":"x","delaySeconds":60})"));
    auto want = canonical::Marshal(job.SignedPayload(c.host));
    // The params are given with message before delaySeconds, so equal bytes also show that they
    // get sorted.
    auto got = JobPayload(job, c.host, R"({"message":"x","delaySeconds":60})");
    // Both routes must also agree on whether the input is accepted; the bytes are compared only
    // when there are some.
    ASSERT_EQ(want.ok(), got.ok());
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
    }
  }
}

// The set has three entries over two keys: "one" is first, "two" and "three" are both second.
// Members are initialised in the order declared, so set must stay below the keys it reads.
struct twoKeys {
  signing::testing::TestKey first = signing::testing::NewEd25519();
  signing::testing::TestKey second = signing::testing::NewEC("P-256");
  // second is listed twice, under two ids; first comes first.
  signing::SignerSet set = *signing::ParseSigners(
      "ed25519 " + signing::testing::Base64(first.der) + " one\necdsa-p256 " +
          signing::testing::Base64(second.der) + " two\necdsa-p256 " +
          signing::testing::Base64(second.der) + " three\n",
      "src");
};

// A batch writes each host's payload and line as text from parts made once:
// the same bytes as the canonical value and the sorted record, whatever the
// host, the ids or the params hold.
TEST(JobRequestsTest, SameBytesAsTheValues) {
  twoKeys keys;
  // The key id holds a quote and an angle bracket, so the part of the line after the signature
  // needs escaping too.
  signing::testing::FakeSigner signer(signing::kEd25519, "file", "o\"ne<", keys.first.key);
  struct Case {
    const char* host;
    const char* id;
    const char* nonce;
    std::optional<const char*> params;  // absent: no params at all
  };
  // No params at all and a params value of null are separate cases because Make tests for each.
  // The nested object lists b before a inside an array, so sorting has to reach below the top
  // level.
  const Case cases[] = {
      {"web01", "01JBX3Y8Q6AAAAAAAAAAAAAAAA", "01JBX3Y8Q6BBBBBBBBBBBBBBBB",
       R"({"unit":"nginx.service"})"},
      {"web01", "J1", "N1", std::nullopt},
      {"web01", "J1", "N1", "null"},
      {"tab\there\nnewline\x01\x1f\x7f", "a\"b\\c", "\u00e9\u65e5\U0001F600\u2028",
       R"({"z":[{"b":1,"a":"</script>&"}],"message":"x","delaySeconds":-0})"},
      {"\xff\xfe broken \xc3", "", "</script>&", R"({"a":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Job job = rebootJob();
    if (c.params)
      job.params = std::make_shared<const jsonio::Value>(jsonio::Value::parse(*c.params));
    auto requests = JobRequests::Make(job, signer);
    ASSERT_THAT(requests, IsOk());
    // Set only after Make has run, and only for the value route: if Make took the id or nonce from
    // the job, the outputs would differ.
    job.id = c.id;
    job.nonce = c.nonce;
    auto payload = requests->Payload(c.host, c.id, c.nonce);
    ASSERT_THAT(payload, IsOk());
    EXPECT_EQ(*payload, *canonical::Marshal(job.SignedPayload(c.host)));
    // Text already in the buffer must survive, which shows that AppendLine appends and does not
    // overwrite.
    std::string line = "before";
    // Any bytes will do as a signature here, since they are encoded and not checked. These three
    // become "AQL/".
    requests->AppendLine(line, c.host, c.id, c.nonce, "\x01\x02\xff");
    EXPECT_EQ(line,
              "before" +
                  *jsonio::Write(SignedRecord(JobRecord(job, c.host), signer, "\x01\x02\xff")) +
                  "\n");
  }
}

TEST(NewHostIDsTest, FreshAndDistinct) {
  // Ids and nonces share one set, so the 200 values of 100 rounds must all differ, and a nonce
  // equal to an earlier id fails as well.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string_view what;
    auto ids = NewHostIDs(&what);
    ASSERT_THAT(ids, IsOk());
    for (const std::string& id : {ids->id, ids->nonce}) {
      EXPECT_EQ(id.size(), id::kLength);
      EXPECT_TRUE(ValidJobID(id)) << id;
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
}

TEST(VerifyTemplateTest, FirstKeyOfTheSetWhateverTheRecordNames) {
  twoKeys keys;
  Bootstrap b{.name = "web",
              .version = 0,
              .body = "#cloud-config\n",
              .signature = "",
              .signer_key_id = "three"};
  // Signed by the key listed as both "two" and "three". The record names "three", yet the answer
  // is "two", the earlier entry.
  b.signature = signing::testing::Base64(keys.second.Sign(*canonical::Marshal(b.SignedPayload())));
  auto key = VerifyTemplate(b, keys.set);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->key_id, "two");
  // Neither the key id nor the version is part of the signed payload, which holds just body and
  // name, so changing them leaves the signature valid.
  b.signer_key_id = "nobody";
  b.version = 9;
  key = VerifyTemplate(b, keys.set);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->key_id, "two");
}

// The records the signing commands print: members sorted, the signature in
// base64, and what a reader rebuilds from them verifies.
TEST(SignedRecordTest, AsPrintedAndVerifiable) {
  twoKeys keys;
  signing::testing::FakeSigner signer(signing::kEd25519, "file", "one", keys.first.key);
  Job job = rebootJob();
  job.params =
      std::make_shared<const jsonio::Value>(jsonio::Value::parse(R"({"delaySeconds":60})"));
  const std::string payload = *canonical::Marshal(job.SignedPayload("web01"));
  const std::string line =
      *jsonio::Write(SignedRecord(JobRecord(job, "web01"), signer, keys.first.Sign(payload)));
  // Signing a second time gives the same bytes because Ed25519 is deterministic. An ECDSA key,
  // whose signatures usually contain a fresh random value, could not be compared with the printed
  // line this way.
  const std::string sig = signing::testing::Base64(keys.first.Sign(payload));
  EXPECT_EQ(line, R"({"hostId":"web01","id":"J1","intent":"host.reboot",)"
                  R"("nonce":"01JBX3Y8Q6AAAAAAAAAAAAAAAA","notAfter":"2026-08-29T08:11:24Z",)"
                  R"("notBefore":"2026-08-29T07:06:24Z","params":{"delaySeconds":60},)"
                  R"("signature":")" +
                      sig + R"(","signerAlgorithm":"ed25519","signerKeyId":"one"})");
  // Ties the payload rebuilt from the record's params text to the one that was signed, which is
  // what lets a reader verify the printed line.
  EXPECT_EQ(*JobPayload(job, "web01", R"({"delaySeconds":60})"), payload);
  auto key = VerifySignature(payload, sig, keys.set, "one");
  ASSERT_THAT(key, IsOk());

  const Bootstrap b{
      .name = "web", .version = 0, .body = "#cloud-config\n", .signature = "", .signer_key_id = ""};
  const std::string template_payload = *canonical::Marshal(b.SignedPayload());
  // Two bytes leave one base64 place to pad, so 01 02 becomes "AQI=" and the padding is seen to be
  // kept.
  EXPECT_EQ(*jsonio::Write(SignedRecord(TemplateRecord(b), signer, "\x01\x02")),
            R"({"body":"#cloud-config\n","name":"web","signature":"AQI=",)"
            R"("signerAlgorithm":"ed25519","signerKeyId":"one"})");
  EXPECT_EQ(template_payload, R"({"body":"#cloud-config\n","name":"web"})");
}

// The key a record names is tried first; the answer is still the first key
// of the file that verifies, as without the hint.
TEST(VerifySignatureTest, TheNamedKeyOnlySavesWork) {
  twoKeys keys;
  const std::string payload = "{}";
  const std::string by_second = signing::testing::Base64(keys.second.Sign(payload));
  // These names cover each path: "two" verifies at once, "three" verifies but is mapped back to
  // the earlier entry with the same key, "one" fails its check, and a name no entry has gives no
  // hint. The last two fall back to trying the whole set.
  for (const char* named : {"", "one", "two", "three", "nobody"}) {
    SCOPED_TRACE(named);
    auto key = VerifySignature(payload, by_second, keys.set, named);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(key->key_id, "two");
  }
  const std::string by_first = signing::testing::Base64(keys.first.Sign(payload));
  // The hint names a key that did not sign, so the answer has to come from the full search.
  auto key = VerifySignature(payload, by_first, keys.set, "three");
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->key_id, "one");
  // "{ }" means the same JSON as "{}", but the signature covers bytes, so even the correct named
  // key must refuse it.
  EXPECT_THAT(VerifySignature("{ }", by_first, keys.set, "one"), Not(IsOk()));
}

TEST(VerifyTemplateTest, EachRefusalNamesItsStep) {
  twoKeys keys;
  Bootstrap signed_b{
      .name = "web", .version = 0, .body = "x", .signature = "", .signer_key_id = "one"};
  signed_b.signature =
      signing::testing::Base64(keys.first.Sign(*canonical::Marshal(signed_b.SignedPayload())));
  using Step = SignatureFault::Step;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one spoils a
    // fresh copy of the same valid template, so a case shows a single fault.
    void (*change)(Bootstrap&);
    bool empty_set;
    Step step;
    std::string text;
  };
  // '-' belongs to the URL-safe base64 alphabet and not the standard one, so decoding stops at
  // byte 0. The count of 3 in the trust error is of entries, not of distinct keys.
  const Case cases[] = {
      {"empty", [](Bootstrap& b) { b.signature.clear(); }, false, Step::kDecode,
       "the signature is empty"},
      {"URL alphabet", [](Bootstrap& b) { b.signature[0] = '-'; }, false, Step::kDecode,
       "the signature is not valid base64: invalid base64 at input byte 0"},
      {"body", [](Bootstrap& b) { b.body = "y"; }, false, Step::kTrust,
       "signing: no trusted signer produced this signature (3 key(s) from src)"},
      {"no set", [](Bootstrap&) {}, true, Step::kTrust,
       "signing: no trusted signers configured (none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bootstrap b = signed_b;
    c.change(b);
    auto got = VerifyTemplate(b, c.empty_set ? signing::SignerSet() : keys.set);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.text);
    // The detail must be reachable from the returned error, since callers word their refusals from
    // the step.
    const auto* fault = errors::As<SignatureFault>(got.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->step, c.step);
  }
  Bootstrap empty = signed_b;
  empty.signature.clear();
  // Matching text would not be enough here: errors::Is has to find ErrNoSignature itself as the
  // cause that at attached.
  EXPECT_TRUE(errors::Is(VerifyTemplate(empty, keys.set).error(), ErrNoSignature));
}

}  // namespace
}  // namespace korvane::protocol
