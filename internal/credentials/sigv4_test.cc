// Request signing against an independent implementation (botocore, run at
// the same time with the same credential, region and body), and its pieces
// against the published values.
#include "internal/credentials/sigv4.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/credentials/aws.h"
#include "internal/testing/testing.h"
#include "internal/text/hex.h"

namespace korvane::credentials {
namespace {

using std::chrono::system_clock;

constexpr const char* kPython = "/usr/bin/python3";

// Takes a calendar month from 1 to 12 and reads the fields as UTC. timegm ignores the local zone,
// which mktime would not, so expected stamps hold on a machine in any zone.
system_clock::time_point at(int year, int mon, int day, int h, int m, int s) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return system_clock::from_time_t(timegm(&t));
}

// One request with its credential, given to both signers. The defaults let a case name just what
// it varies. Designated initializers must follow declaration order, so moving a field here breaks
// the cases that set it.
struct signInput {
  std::string method{};
  std::string url{};
  http::Headers headers{};
  std::string body{};
  std::string region = "eu-central-1";
  std::string service = "kms";
  std::string access_key = "AKIDEXAMPLE";
  std::string secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  std::string token{};
};

// botocore's headers for the request, or an empty object when it cannot run.
nlohmann::json botocoreSign(const signInput& in, const std::string& stamp) {
  // The body travels as hex because a JSON string has to be valid UTF-8, while a body may hold any
  // bytes.
  nlohmann::json spec = {{"method", in.method},         {"url", in.url},
                         {"headers", in.headers},       {"body_hex", text::HexEncode(in.body)},
                         {"region", in.region},         {"service", in.service},
                         {"access_key", in.access_key}, {"secret_key", in.secret_key},
                         {"token", in.token},           {"time", stamp}};
  const korvane::testing::Outcome got =
      korvane::testing::RunProgram({kPython, std::string(KORVANE_SOURCE_DIR) +
                                                 "/internal/credentials/testdata/botocore_sign.py"},
                                   spec.dump());
  const std::string out = got.status == 0 ? got.out : "";
  // With exceptions turned off, text that does not parse, such as the empty string after a failed
  // run, yields a discarded value. It is not an object, so the caller's assertion catches it.
  return nlohmann::json::parse(out, nullptr, false);
}

// Compares the whole Authorization value, so a difference in the path, query, headers, body hash,
// scope or key shows up as a different signature. It does not tell which part differed; the
// canonical helpers have tests of their own for that.
TEST(SignV4Test, SameAuthorizationAsBotocore) {
  const std::string kms_body =
      R"({"KeyId":"arn:aws:kms:eu-central-1:123456789012:key/abcd","Message":"cGF5bG9hZA==","MessageType":"RAW","SigningAlgorithm":"ED25519_SHA_512"})";
  const http::Headers kms_headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                     {"X-Amz-Target", "TrentService.Sign"}};
  struct Case {
    const char* name;
    signInput in;
  };
  // The query case must be signed as "Z=-_.~&a=0&a=1&b=2&c=%2F%20d&e=", since capitals sort before
  // small letters. In the path case "a%20b" is escaped again to "a%2520b", and "k%2Fv" remains one
  // segment, "k%252Fv". The case with an empty path is signed as "/".
  const Case cases[] = {
      {"KMS Sign, long-term key",
       {.method = "POST",
        .url = "https://kms.eu-central-1.amazonaws.com/",
        .headers = kms_headers,
        .body = kms_body}},
      {"KMS Sign with a session token",
       {.method = "POST",
        .url = "https://kms.eu-central-1.amazonaws.com/",
        .headers = kms_headers,
        .body = kms_body,
        .token = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ=="}},
      {"a port, other region and an empty path",
       {.method = "POST",
        .url = "https://127.0.0.1:8443",
        .headers = kms_headers,
        .body = "{}",
        .region = "ap-southeast-2"}},
      {"query strings, sorted by name and value, escapes kept upper-case",
       {.method = "GET",
        .url = "https://kms.us-east-1.amazonaws.com/?b=2&a=1&a=0&c=%2F%20d&e=&Z=-_.~",
        .headers = {},
        .body = "",
        .region = "us-east-1"}},
      {"non-ASCII and reserved characters in the path",
       {.method = "POST",
        .url = "https://127.0.0.1:8443/a%20b/%C3%A9t%C3%A9/x=y/k%2Fv/~u_-.",
        .headers = kms_headers,
        .body = "{}"}},
      {"non-ASCII body, another service",
       {.method = "POST",
        .url = "https://sts.amazonaws.com/",
        .headers = {{"Content-Type", "application/json"}},
        .body = "{\"k\":\"\xc3\xa9\xe2\x80\xa6\"}",
        .region = "us-east-1",
        .service = "sts",
        .token = "tok"}},
  };
  // The same instant as the stamp handed to botocore below; changing one without the other makes
  // every signature differ.
  const system_clock::time_point now = at(2024, 1, 31, 23, 59, 59);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json want = botocoreSign(c.in, "20240131T235959Z");
    // A missing Python or botocore fails the test instead of skipping it, and ends it at the first
    // case.
    ASSERT_TRUE(want.is_object() && want.contains("Authorization"))
        << "botocore (python3-botocore) did not sign the request";
    http::Request req{
        .method = c.in.method, .url = c.in.url, .headers = c.in.headers, .body = c.in.body};
    signV4(req, c.in.body, c.in.region, c.in.service, c.in.access_key,
           secret::Bytes(c.in.secret_key), secret::Bytes(c.in.token), now);
    EXPECT_EQ(http::HeaderValue(req.headers, "Authorization").value_or(""),
              want["Authorization"].get<std::string>());
    EXPECT_EQ(http::HeaderValue(req.headers, "X-Amz-Date").value_or(""), "20240131T235959Z");
    // Without a token the header has to be absent, not empty, because an empty one would be signed
    // too.
    if (c.in.token.empty()) {
      EXPECT_FALSE(http::HeaderValue(req.headers, "X-Amz-Security-Token").has_value());
    } else {
      EXPECT_EQ(http::HeaderValue(req.headers, "X-Amz-Security-Token").value_or(""), c.in.token);
    }
  }
}

// Fixes which headers are covered and their order. The comma ending each expected list marks its
// end, so an additional header sorted after x-amz-target would fail as well.
TEST(SignV4Test, SignedHeadersOfAKMSRequest) {
  struct Case {
    const char* token;
    const char* want;
  };
  const Case cases[] = {
      {"", "SignedHeaders=content-type;host;x-amz-date;x-amz-target,"},
      {"t", "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    http::Request req{.method = "POST",
                      .url = "https://kms.eu-central-1.amazonaws.com/",
                      .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                  {"X-Amz-Target", "TrentService.GetPublicKey"}},
                      .body = "{}"};
    signV4(req, "{}", "eu-central-1", "kms", "AK", secret::Bytes("S"), secret::Bytes(c.token),
           at(2024, 1, 31, 0, 0, 0));
    EXPECT_NE(http::HeaderValue(req.headers, "Authorization")->find(c.want), std::string::npos);
    EXPECT_EQ(http::HeaderValue(req.headers, "Host"), "kms.eu-central-1.amazonaws.com");
    // Signing leaves the URL as it was, so the canonical parts can still be read from the request.
    // An empty query makes one pass through the loop, is skipped as an empty pair and gives an
    // empty string.
    EXPECT_EQ(canonicalURI(req), "/");
    EXPECT_EQ(canonicalQuery(req), "");
  }
}

// Uses an instant at which the local and the UTC date differ, so local time would show in both the
// header and the scope: the stamp would read 20240131T235959Z and the scope 20240131.
TEST(SignV4Test, StampsAreUTCWhateverTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned. Afterwards the old pointer
  // is only compared with null, which tells an unset TZ from an empty one.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  // 23:59:59 on 31 January in Los Angeles is already 1 February in UTC.
  http::Request req{
      .method = "POST", .url = "https://kms.us-west-2.amazonaws.com/", .headers = {}, .body = {}};
  signV4(req, "", "us-west-2", "kms", "AK", secret::Bytes("S"), secret::Bytes(),
         at(2024, 2, 1, 7, 59, 59));
  // The zone is process-wide, so it is put back before the checks, and tzset makes the C library
  // read it again. Tests that run later in this process then see the zone they started with.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(http::HeaderValue(req.headers, "X-Amz-Date"), "20240201T075959Z");
  EXPECT_NE(http::HeaderValue(req.headers, "Authorization")
                ->find("Credential=AK/20240201/us-west-2/kms/aws4_request,"),
            std::string::npos);
}

TEST(DeriveSigningKeyTest, PublishedExample) {
  // The signing-key derivation example of the Signature Version 4 guide.
  const std::string key = deriveSigningKey(
      secret::Bytes("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), "20120215", "us-east-1", "iam");
  // The key is 32 raw bytes, compared as 64 hex digits. One value covers the whole chain, because
  // each HMAC is keyed by the one before: a wrong prefix or swapped inputs would change it.
  EXPECT_EQ(text::HexEncode(key),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(RFC3986EscapeTest, OnlyUnreservedPass) {
  struct Case {
    // A std::string rather than a C string, since one input contains a zero byte and needs its
    // length given explicitly.
    std::string in;
    std::string want;
  };
  // Escaping works on bytes, not characters, so the two bytes of a UTF-8 letter give two escapes.
  // The hex digits must be upper case, as the escaped text is itself hashed.
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"/", "%2F"},
      {"=", "%3D"},
      {" ", "%20"},
      {"+&%", "%2B%26%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rfc3986Escape(c.in), c.want);
  }
}

// "x-a" and "X-A" fall under one name and give "1,2" in the order sent, while "  two " loses its
// outer blanks. The request has no Host header, so the host comes from the URL and sorts first.
TEST(CanonicalHeaderSetTest, LowerCaseSortedJoinedAndTrimmed) {
  http::Request req{.method = "GET",
                    .url = "https://h.example/",
                    .headers = {{"X-B", "  two "}, {"x-a", "1"}, {"X-A", "2"}},
                    .body = {}};
  const canonicalHeaders got = canonicalHeaderSet(req);
  EXPECT_EQ(got.signed_headers, "host;x-a;x-b");
  EXPECT_EQ(got.block, "host:h.example\nx-a:1,2\nx-b:two\n");
}

}  // namespace
}  // namespace korvane::credentials
