#include "internal/protocol/verdict.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/canonical/canonical.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/signed.h"
#include "internal/signing/test_util.h"
#include "internal/testing/status.h"

namespace korvane::protocol {
namespace {

using korvane::testing::IsOk;

using signing::testing::Base64;

struct fixture {
  signing::testing::TestKey one = signing::testing::NewEd25519();
  signing::testing::TestKey two = signing::testing::NewEd25519();
  signing::SignerSet set = *signing::ParseSigners(
      "ed25519 " + Base64(one.der) + " one\ned25519 " + Base64(two.der) + " two\n", "src");
  Time at = *Time::FromUnix(1787990000);

  // A signed job request as sign prints it, signed by key and naming named.
  jsonio::Value job(const signing::testing::TestKey& key, std::string_view named) const {
    Job j;
    j.id = "J1";
    j.intent = "host.reboot";
    j.cls = intent::Class::kDestructive;
    j.params = std::make_shared<const jsonio::Value>(jsonio::Value::object());
    j.not_before = *Time::FromUnix(1787987184);
    j.not_after = *Time::FromUnix(1787991084);
    j.nonce = "n1";
    jsonio::Value record = JobRecord(j, "web01");
    record["signature"] = Base64(key.Sign(*canonical::Marshal(j.SignedPayload("web01"))));
    record["signerAlgorithm"] = "ed25519";
    record["signerKeyId"] = std::string(named);
    return record;
  }

  Verdict check(const jsonio::Value& item) const {
    const ItemChecker checker(set, std::nullopt, at);
    return checker.Check(item, *jsonio::Write(item));
  }
};

// Whichever trusted key the record names, the signer is the key of the set
// that verifies: the same answer enrolment's VerifyTemplate gives.
TEST(ItemCheckerTest, ATemplateNamingAnotherTrustedKeyIsValid) {
  fixture f;
  Bootstrap b{.name = "web",
              .version = 0,
              .body = "#cloud-config\n",
              .signature = "",
              .signer_key_id = "one"};
  jsonio::Value item = TemplateRecord(b);
  item["signature"] = Base64(f.two.Sign(*canonical::Marshal(b.SignedPayload())));
  item["signerKeyId"] = "one";
  const Verdict v = f.check(item);
  ASSERT_FALSE(v.reason.has_value()) << *v.reason;
  EXPECT_STREQ(v.kind, "template");
  EXPECT_EQ(v.key_id, "two");
  EXPECT_EQ(v.named_key_id, "one");
  b.signature = item["signature"].get<std::string>();
  auto enrolment = VerifyTemplate(b, f.set);
  ASSERT_THAT(enrolment, IsOk());
  EXPECT_EQ(enrolment->key_id, *v.key_id);
}

TEST(ItemCheckerTest, JobRefusalsNameTheFirstRuleBroken) {
  fixture f;
  struct row {
    const char* what;
    std::function<void(jsonio::Value&)> change;
    std::string reason;  // empty: valid
  };
  const row rows[] = {
      {"as signed", [](jsonio::Value&) {}, ""},
      {"a missing member", [](jsonio::Value& j) { j.erase("nonce"); },
       "the member nonce is missing"},
      {"a member of another kind", [](jsonio::Value& j) { j["params"] = nullptr; },
       "the member params is null, not an object"},
      {"a number for a string", [](jsonio::Value& j) { j["id"] = 7; },
       "the member id is number, not a string"},
      {"an unknown member", [](jsonio::Value& j) { j["class"] = "destructive"; },
       "the member \"class\" is not part of a signed job request"},
      {"signed by another key", [&f](jsonio::Value& j) { j = f.job(f.two, "one"); }, ""},
      {"a key not in the set", [](jsonio::Value& j) { j["signerKeyId"] = "three"; },
       "no key \"three\" in src"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    jsonio::Value item = f.job(f.one, "one");
    r.change(item);
    const Verdict v = f.check(item);
    EXPECT_EQ(v.reason.value_or(""), r.reason);
  }
}

}  // namespace
}  // namespace korvane::protocol
