#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"

namespace korvane::protocol {
namespace {

Job sampleJob() {
  Job job;
  job.id = "01JBX3Y8Q5ZC7M2N4P6R8T0VWX";
  job.intent = "service.restart";
  job.params = jsonio::Value::parse(R"({"unit":"nginx.service"})");
  job.cls = intent::Lookup("service.restart")->cls;
  job.not_before = *Time::FromUnix(1787987184);  // 2026-08-29T07:06:24Z
  job.not_after = *Time::FromUnix(1787991084);   // 2026-08-29T08:11:24Z
  job.nonce = "01JBX3Y8Q6AAAAAAAAAAAAAAAA";
  return job;
}

std::string canonicalPayload(const Job& job, std::string_view host) {
  auto bytes = canonical::Marshal(job.SignedPayload(host));
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : "";
}

TEST(JobPayloadTest, ExactBytes) {
  EXPECT_EQ(canonicalPayload(sampleJob(), "web01"),
            R"({"hostId":"web01","intent":"service.restart","jobId":"01JBX3Y8Q5ZC7M2N4P6R8T0VWX",)"
            R"("nonce":"01JBX3Y8Q6AAAAAAAAAAAAAAAA","notAfter":"2026-08-29T08:11:24Z",)"
            R"("notBefore":"2026-08-29T07:06:24Z","params":{"unit":"nginx.service"}})");
}

TEST(JobPayloadTest, WhatIsAndIsNotSigned) {
  const Job base = sampleJob();
  const std::string signed_bytes = canonicalPayload(base, "web01");

  Job no_params = base;
  no_params.params.reset();
  Job empty_params = base;
  empty_params.params = jsonio::Value::object();
  Job null_params = base;
  null_params.params = jsonio::Value();
  EXPECT_EQ(canonicalPayload(no_params, "web01"), canonicalPayload(empty_params, "web01"));
  EXPECT_EQ(canonicalPayload(null_params, "web01"), canonicalPayload(empty_params, "web01"));
  EXPECT_NE(canonicalPayload(empty_params, "web01").find(R"("params":{})"), std::string::npos);

  Job other_class = base;
  other_class.cls = intent::Lookup("facts.collect")->cls;
  EXPECT_EQ(canonicalPayload(other_class, "web01"), signed_bytes);

  EXPECT_NE(canonicalPayload(base, "web02"), signed_bytes) << "the host is part of the bytes";

  Job fractional = base;
  fractional.not_before = *base.not_before.Add(std::chrono::milliseconds(900));
  EXPECT_EQ(canonicalPayload(fractional, "web01"), signed_bytes)
      << "instants print whole seconds only";
}

TEST(BootstrapTest, PayloadIgnoresVersionSignatureAndKeyID) {
  Bootstrap t{"web", 0, "#cloud-config\npackages: [\"nginx\"]\n", "", ""};
  auto want = canonical::Marshal(t.SignedPayload());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*want, R"({"body":"#cloud-config\npackages: [\"nginx\"]\n","name":"web"})");
  for (int64_t version : {1, 7}) {
    Bootstrap other = t;
    other.version = version;
    other.signature = "c2ln";
    other.signer_key_id = "ops";
    auto got = canonical::Marshal(other.SignedPayload());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *want) << "version " << version;
  }
}

TEST(BootstrapTest, RecordLeavesOutAZeroVersion) {
  Bootstrap t{"web", 0, "b", "sig", "ops"};
  EXPECT_EQ(t.ToJSON().dump(),
            R"({"name":"web","body":"b","signature":"sig","signerKeyId":"ops"})");
  t.version = 3;
  EXPECT_EQ(t.ToJSON().dump(),
            R"({"name":"web","version":3,"body":"b","signature":"sig","signerKeyId":"ops"})");
}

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

}  // namespace
}  // namespace korvane::protocol
