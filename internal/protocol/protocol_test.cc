/*
 * Pins the bytes that get signed, the identifier rule, and the JSON of the enrolment, template and
 * error records. Payload tests start from one sample job and compare canonical text, changing one
 * thing at a time to show what a signature does and does not cover. Decoding tests walk tables of
 * inputs with the expected error or values, and parse the text first where the reader takes a JSON
 * value. A failure in an exact-text test means the wire or signed format has changed.
 */
#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/testing/status.h"

namespace korvane::protocol {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// Every value is fixed, so the payload can be written out in full below. The two instants are 3900
// seconds apart, a window of 65 minutes.
Job sampleJob() {
  Job job;
  job.id = "01JBX3Y8Q5ZC7M2N4P6R8T0VWX";
  job.intent = "service.restart";
  job.params =
      std::make_shared<const jsonio::Value>(jsonio::Value::parse(R"({"unit":"nginx.service"})"));
  job.cls = intent::Lookup("service.restart")->cls;
  job.not_before = *Time::FromUnix(1787987184);  // 2026-08-29T07:06:24Z
  job.not_after = *Time::FromUnix(1787991084);   // 2026-08-29T08:11:24Z
  job.nonce = "01JBX3Y8Q6AAAAAAAAAAAAAAAA";
  return job;
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns a string. A failed marshal gives an empty string, and the test goes on with its failure
// recorded.
std::string canonicalPayload(const Job& job, std::string_view host) {
  auto bytes = canonical::Marshal(job.SignedPayload(host));
  EXPECT_THAT(bytes, IsOk());
  return bytes.ok() ? *bytes : "";
}

// The canonical form sorts members by name, so hostId comes first although SignedPayload adds
// jobId before it.
TEST(JobPayloadTest, ExactBytes) {
  EXPECT_EQ(canonicalPayload(sampleJob(), "web01"),
            R"({"hostId":"web01","intent":"service.restart","jobId":"01JBX3Y8Q5ZC7M2N4P6R8T0VWX",)"
            R"("nonce":"01JBX3Y8Q6AAAAAAAAAAAAAAAA","notAfter":"2026-08-29T08:11:24Z",)"
            R"("notBefore":"2026-08-29T07:06:24Z","params":{"unit":"nginx.service"}})");
}

TEST(JobPayloadTest, WhatIsAndIsNotSigned) {
  const Job base = sampleJob();
  const std::string signed_bytes = canonicalPayload(base, "web01");

  // Three ways of having no params: no pointer, an empty object and a JSON null. All must sign
  // alike, or a signer and a checker holding different forms would disagree.
  Job no_params = base;
  no_params.params.reset();
  Job empty_params = base;
  empty_params.params = std::make_shared<const jsonio::Value>(jsonio::Value::object());
  Job null_params = base;
  null_params.params = std::make_shared<const jsonio::Value>(jsonio::Value());
  EXPECT_EQ(canonicalPayload(no_params, "web01"), canonicalPayload(empty_params, "web01"));
  EXPECT_EQ(canonicalPayload(null_params, "web01"), canonicalPayload(empty_params, "web01"));
  // The member itself must stay in the payload; leaving it out would also make the three forms
  // equal.
  EXPECT_NE(canonicalPayload(empty_params, "web01").find(R"("params":{})"), std::string::npos);

  // An intent of another kind lends its class here, while the job's own intent name stays the
  // same.
  Job other_class = base;
  other_class.cls = intent::Lookup("facts.collect")->cls;
  EXPECT_EQ(canonicalPayload(other_class, "web01"), signed_bytes);

  EXPECT_NE(canonicalPayload(base, "web02"), signed_bytes) << "the host is part of the bytes";

  Job fractional = base;
  // 07:06:24.9 must still print as 07:06:24; rounding to the nearest second would give 07:06:25
  // and other bytes.
  fractional.not_before = *base.not_before.Add(std::chrono::milliseconds(900));
  EXPECT_EQ(canonicalPayload(fractional, "web01"), signed_bytes)
      << "instants print whole seconds only";
}

// Changes version, signature and key id together and expects the same bytes each time. The line
// feeds and quotes in the body also show how canonical text escapes them.
TEST(BootstrapTest, PayloadIgnoresVersionSignatureAndKeyID) {
  Bootstrap t{"web", 0, "#cloud-config\npackages: [\"nginx\"]\n", "", ""};
  auto want = canonical::Marshal(t.SignedPayload());
  ASSERT_THAT(want, IsOk());
  EXPECT_EQ(*want, R"({"body":"#cloud-config\npackages: [\"nginx\"]\n","name":"web"})");
  for (int64_t version : {1, 7}) {
    Bootstrap other = t;
    other.version = version;
    other.signature = "c2ln";
    other.signer_key_id = "ops";
    auto got = canonical::Marshal(other.SignedPayload());
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, *want) << "version " << version;
  }
}

// The same record is written twice, with version 0 and with 3, to show that the member appears
// between name and body and that nothing else moves.
TEST(BootstrapTest, RecordLeavesOutAZeroVersion) {
  Bootstrap t{"web", 0, "b", "sig", "ops"};
  EXPECT_EQ(t.ToJSON().dump(),
            R"({"name":"web","body":"b","signature":"sig","signerKeyId":"ops"})");
  t.version = 3;
  EXPECT_EQ(t.ToJSON().dump(),
            R"({"name":"web","version":3,"body":"b","signature":"sig","signerKeyId":"ops"})");
}

// Job and host ids go through the same table, so a change that lets the two rules drift apart
// fails here. The last case gives its length explicitly, since the string would otherwise end
// before the zero byte it is meant to hold.
TEST(IdentifierTest, JobAndHostRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {std::string(64, '7'), true},
      {std::string(65, '7'), false},
      {"", false},
      {"a", true},
      {"web01AZaz09", true},
      {"job-1", false},
      {"job_1", false},
      {"job.1", false},
      {"job 1", false},
      {"job1\n", false},
      {"caf\xC3\xA9", false},
      {std::string("job\0", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidJobID(c.id), c.valid);
    EXPECT_EQ(ValidHostID(c.id), c.valid);
  }
}

TEST(EnrollRequestTest, CompactInDeclaredOrder) {
  EnrollRequest r{
      .token = "tok",
      .csr = "-----BEGIN CERTIFICATE REQUEST-----\nAB<>&\n-----END CERTIFICATE REQUEST-----\n",
      .hostname = "web01",
      .machine_id_hash = "",
      .agent_version = "1.2.3",
      .requested_bootstrap = ""};
  auto without = jsonio::Write(r.ToJSON());
  ASSERT_THAT(without, IsOk());
  EXPECT_EQ(*without,
            R"({"token":"tok","csr":"-----BEGIN CERTIFICATE REQUEST-----\nAB\u003c\u003e\u0026\n)"
            R"(-----END CERTIFICATE REQUEST-----\n","hostname":"web01","machineIdHash":"",)"
            R"("agentVersion":"1.2.3"})");
  r.requested_bootstrap = "web";
  auto with = jsonio::Write(r.ToJSON());
  ASSERT_THAT(with, IsOk());
  // Cuts the closing brace off the first text and adds the new member, which proves that it comes
  // last and leaves the others as they were.
  EXPECT_EQ(*with, without->substr(0, without->size() - 1) + R"(,"requestedBootstrap":"web"})");
}

// Covers which inputs decode and how each refusal begins. The large heartbeat is the highest
// unsigned 64-bit number, above the signed limit of 9223372036854775807 that the field can hold.
TEST(EnrollResponseTest, Decoding) {
  struct Case {
    const char* what;
    const char* json;
    const char* want_error;  // empty: decodes
  };
  const Case cases[] = {
      {"everything",
       R"({"hostId":"h1","certificate":"C","caBundle":"CA","serverTime":"2026-12-15T13:22:57.5+01:00",)"
       R"("nextHeartbeatSeconds":30,"onlineKey":"K","bootstrap":{"name":"web","version":3,"body":"b",)"
       R"("signature":"c2ln","signerKeyId":"ops"}})",
       ""},
      {"unknown members ignored", R"({"hostId":"h1","certificate":"C","extra":{"x":[1]},"more":2})",
       ""},
      {"nulls count as absent",
       R"({"hostId":"h1","certificate":"C","serverTime":null,"nextHeartbeatSeconds":null,)"
       R"("bootstrap":null,"caBundle":null})",
       ""},
      {"empty object", "{}", ""},
      {"serverTime not RFC 3339", R"({"serverTime":"yesterday"})", "protocol: serverTime: "},
      {"serverTime a number", R"({"serverTime":1700000000})",
       "protocol: serverTime: want a string, got number"},
      {"heartbeat with a fraction", R"({"nextHeartbeatSeconds":30.5})",
       "protocol: nextHeartbeatSeconds: want an integer, got a number with a fraction or exponent"},
      {"heartbeat as text", R"({"nextHeartbeatSeconds":"30"})",
       "protocol: nextHeartbeatSeconds: want an integer, got string"},
      {"heartbeat beyond 64 bits", R"({"nextHeartbeatSeconds":18446744073709551615})",
       "protocol: nextHeartbeatSeconds: 18446744073709551615 does not fit 64 bits"},
      {"hostId a number", R"({"hostId":7})", "protocol: hostId: want a string, got number"},
      {"bootstrap not an object", R"({"bootstrap":"web"})",
       "protocol: bootstrap: want an object, got string"},
      {"bootstrap version text", R"({"bootstrap":{"name":"web","version":"3"}})",
       "protocol: bootstrap.version: want an integer, got string"},
      {"bootstrap body a list", R"({"bootstrap":{"body":[]}})",
       "protocol: bootstrap.body: want a string, got array"},
      {"not an object", "[]", "protocol: want an object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = jsonio::Parse(c.json);
    // Every case is well-formed JSON, so a refusal can come only from FromJSON.
    ASSERT_THAT(parsed, IsOk());
    auto got = EnrollResponse::FromJSON(*parsed);
    if (*c.want_error == '\0') {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      // Compares only the start of the message, because the reason after "protocol: serverTime: "
      // comes from the time parser.
      EXPECT_EQ(got.error().Text().rfind(c.want_error, 0), 0u) << got.error().Text();
    }
  }
}

// Checks the values themselves, which the table above does not. The time 13:22:57.5 at one hour
// ahead of UTC is 12:22:57 UTC plus 500000000 nanoseconds. A heartbeat of -4 is kept as sent,
// since the reader checks type and not range, and the unknown member inside bootstrap is ignored.
TEST(EnrollResponseTest, Fields) {
  auto parsed = jsonio::Parse(
      R"({"hostId":"h1","certificate":"C","caBundle":"CA","serverTime":"2026-12-15T13:22:57.5+01:00",)"
      R"("nextHeartbeatSeconds":-4,"onlineKey":"K","bootstrap":{"name":"web","version":3,"body":"b",)"
      R"("signature":"c2ln","signerKeyId":"ops","future":true}})");
  ASSERT_THAT(parsed, IsOk());
  auto got = EnrollResponse::FromJSON(*parsed);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->host_id, "h1");
  EXPECT_EQ(got->certificate, "C");
  EXPECT_EQ(got->ca_bundle, "CA");
  // Must hold before the next lines, which read through the optional.
  ASSERT_TRUE(got->server_time.has_value());
  EXPECT_EQ(got->server_time->UnixSeconds(), 1797337377);  // 12:22:57Z
  EXPECT_EQ(got->server_time->Nanos(), 500000000);
  EXPECT_EQ(got->next_heartbeat_seconds, -4);
  EXPECT_EQ(got->online_key, "K");
  ASSERT_TRUE(got->bootstrap.has_value());
  EXPECT_EQ(got->bootstrap->name, "web");
  EXPECT_EQ(got->bootstrap->version, 3);
  EXPECT_EQ(got->bootstrap->body, "b");
  EXPECT_EQ(got->bootstrap->signature, "c2ln");
  EXPECT_EQ(got->bootstrap->signer_key_id, "ops");
}

// Absent and null members read as empty strings. The refusals take in wrong member types, values
// that are not objects, and bodies that are not JSON, such as a gateway's HTML page.
TEST(ErrorBodyTest, Reading) {
  struct Case {
    std::string body;
    bool ok;
    std::string error, message;
  };
  const Case cases[] = {
      {R"({"error":"conflict","message":"The host is enrolled already."})", true, "conflict",
       "The host is enrolled already."},
      {R"({"error":"conflict"})", true, "conflict", ""},
      {R"({"message":"m","extra":[1,2],"error":null})", true, "", "m"},
      {"{}", true, "", ""},
      {R"({"error":404})", false, "", ""},
      {R"({"error":"x","message":{"a":1}})", false, "", ""},
      {"[]", false, "", ""},
      {R"("conflict")", false, "", ""},
      {"<html><body>Bad Gateway</body></html>", false, "", ""},
      {"", false, "", ""},
      {R"({"error":"x")", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseErrorBody(c.body);
    // Stops on a mismatch, so the fields below are read only from a result that holds a value.
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->message, c.message);
  }
}

// The brackets in the message are escaped as they are in the enrolment request, and error comes
// before message as declared.
TEST(ErrorBodyTest, RecordInDeclaredOrder) {
  auto text = jsonio::Write(ErrorBody{"conflict", "<already>"}.ToJSON());
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"error":"conflict","message":"\u003calready\u003e"})");
}

}  // namespace
}  // namespace korvane::protocol
