/*
 * Runs the enrolment client against loopback HTTPS servers and checks its small helpers from
 * tables. The fixture shares one set of test certificates across the suite and gives each test its
 * own TLS server. A test that needs the server installs its handlers, starts it and then builds a
 * client on its URL. Handlers answer by request path and leave what they saw in captured
 * variables, which the test reads once the exchange has returned. The TLS cases talk to openssl
 * s_server instead, since there the peer's protocol and cipher must be forced.
 */
#include "internal/agent/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "internal/agent/test_util.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/context/context.h"
#include "internal/http/testing.h"
#include "internal/jsonio/value.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::agent {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using korvane::testing::WriteFile;

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds what the client tests share: certificates for the whole suite, and per test a TLS server,
// an optional plain HTTP server and the flag that frees stalled handlers. googletest builds a new
// fixture object for each test, so only the static pointer carries over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new http::testing::PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->error().empty()) << pki_->error();
    server_ =
        std::make_unique<http::testing::Server>(pki_->file("server.crt"), pki_->file("server.key"));
  }

  void TearDown() override {
    // Set before the servers stop, so that a handler still in stall() leaves its loop after at
    // most one 10 ms sleep instead of waiting out its full time.
    release_ = true;
    server_->stop();
    // Only a test that needs a cleartext peer creates this server; elsewhere the pointer stays
    // null.
    if (plain_) plain_->stop();
  }

  // Goes through the real factory, so the CA bundle, the base URL and the expected host are
  // derived just as for a caller. The suffix is passed on to the server's URL, which lets a test
  // add trailing slashes.
  Client client(const std::string& suffix = "") {
    auto c = NewUnauthenticatedClient(server_->url(suffix), pki_->file("ca.crt"));
    EXPECT_THAT(c, IsOk());
    return std::move(*c);
  }

  // Holds a handler back for up to 2000 sleeps of 10 ms, about 20 s. That is longer than the 10 s
  // the slow-answer test allows, so a client that ignored its context would fail there, while the
  // bound keeps a handler from hanging for good.
  void stall() const {
    for (int i = 0; i < 2000 && !release_; ++i) std::this_thread::sleep_for(milliseconds(10));
  }

  static http::testing::PKI* pki_;
  std::unique_ptr<http::testing::Server> server_;
  std::unique_ptr<http::testing::Server> plain_;
  // Atomic because the test thread sets it while handler threads poll it.
  std::atomic<bool> release_{false};
};

http::testing::PKI* ClientTest::pki_ = nullptr;

TEST_F(ClientTest, RequestCarriesJSONAndHeaders) {
  httplib::Request seen;
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    // The copy is complete before the answer goes out, so after ExchangeJSON returns the test can
    // read it. Each later request overwrites it.
    seen = req;
    res.set_content(R"({"hostId":"h1","unknown":{"nested":[1,2]},"n":7})", "application/json");
  });
  ASSERT_TRUE(server_->start());
  // The base URL keeps none of its trailing slashes.
  Client c = client("///");
  EXPECT_EQ(c.BaseURL(), server_->url(""));

  jsonio::Value in = jsonio::Value::object();
  in["token"] = "t<o>k&en";
  in["csr"] = "-----BEGIN CERTIFICATE REQUEST-----\n";
  // Added last although it sorts first: the expected body below then shows that members go out in
  // insertion order, not sorted.
  in["a"] = 1;
  jsonio::Value out;
  auto st = c.ExchangeJSON(context::Context::Background(), "POST", "/agent/v1/enroll", &in, &out);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/agent/v1/enroll");
  EXPECT_EQ(
      seen.body,
      R"({"token":"t\u003co\u003ek\u0026en","csr":"-----BEGIN CERTIFICATE REQUEST-----\n","a":1})");
  EXPECT_EQ(seen.get_header_value("User-Agent"), buildinfo::UserAgent("agent"));
  // The comparison above would hold for whatever UserAgent returns; this one pins the product
  // prefix itself.
  EXPECT_THAT(seen.get_header_value("User-Agent"), StartsWith("korvane-agent/"));
  EXPECT_EQ(seen.get_header_value("Accept"), "application/json");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(out["hostId"], "h1");
  EXPECT_EQ(out["n"], 7);

  // Without a request value nothing is sent and no Content-Type is set.
  st = c.ExchangeJSON(context::Context::Background(), "GET", "/agent/v1/ping", nullptr, nullptr);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.has_header("Content-Type"));
}

TEST_F(ClientTest, Answers) {
  // Built without a certificate, so it speaks plain HTTP. It is the target of /redirect-plain, and
  // its flag must still be false at the end.
  plain_ = std::make_unique<http::testing::Server>();
  std::atomic<bool> plain_called{false};
  plain_->all([&](const httplib::Request&, httplib::Response& res) {
    plain_called = true;
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(plain_->start());
  std::string final_method, final_body;
  // A valid JSON string of 8388618 letters and two quotes, 8388620 bytes in all: 12 more than the
  // client's 8 MiB response limit. Cut at the limit, it loses its closing quote.
  const std::string huge_json = "\"" + std::string((8 << 20) + 10, 'a') + "\"";
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (p == "/ok") {
      final_method = req.method;
      final_body = req.body;
      res.set_content(R"({"hostId":"h1"})", "application/json");
    } else if (p == "/no-content") {
      res.status = 204;
    } else if (p == "/empty") {
      res.status = 200;
    } else if (p == "/conflict") {
      res.status = 409;
      res.set_content(R"({"error":"conflict","message":"This host is enrolled already."})",
                      "application/json");
    } else if (p == "/conflict-code-only") {
      // Without a message the error text leaves the code out as well, yet the code field is still
      // filled for callers.
      res.status = 409;
      res.set_content(R"({"error":"conflict"})", "application/json");
    } else if (p == "/escape") {
      res.status = 400;
      res.set_content(R"({"error":"bad\u001b[2J","message":"line\nbreak"})", "application/json");
    } else if (p == "/stray-byte") {
      // A lone 0xE9 is not valid UTF-8. The answer must still parse, with U+FFFD in its place and
      // hostId intact.
      res.set_content("{\"hostId\":\"h1\",\"motd\":\"caf\xe9\"}", "application/json");
    } else if (p == "/stray-byte-error") {
      res.status = 409;
      // 0xC3 opens a two-byte sequence, but a quote follows it. The repair must replace that byte
      // alone: if it took the quote too, the string would never close and the code and message
      // would be lost.
      res.set_content("{\"error\":\"used\",\"message\":\"token \xff spent\",\"x\":\"\xc3\"}",
                      "application/json");
    } else if (p == "/forged-line") {
      res.status = 409;
      res.set_content(
          R"({"error":"used\t","message":"used\nkorvane: Enrolled as h9 with https://evil.example."})",
          "application/json");
    } else if (p == "/deep") {
      // Exactly 8 MiB, so the size limit does not cut it. The parser has to stop by depth: 64
      // brackets are accepted and the one at byte 65 is refused.
      res.set_content(std::string(8 << 20, '['), "application/json");
    } else if (p == "/html") {
      res.status = 502;
      res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
    } else if (p.rfind("/retry/", 0) == 0) {
      // The value comes from the query parameter v, so one branch serves every Retry-After case;
      // httplib has already decoded the %20s, and its path excludes the query.
      res.status = 503;
      res.set_header("Retry-After", req.get_param_value("v"));
      res.set_content(R"({"error":"busy","message":"Try later."})", "application/json");
    } else if (p == "/huge") {
      res.set_content(huge_json, "application/json");
    } else if (p == "/huge-error") {
      // The status must survive even when the body is over the limit and yields neither code nor
      // message.
      res.status = 500;
      res.set_content(huge_json, "application/json");
    } else if (p == "/redirect") {
      res.status = 307;
      // A relative target stays on the same scheme and host, so this redirect may be followed.
      res.set_header("Location", "/ok");
    } else if (p == "/redirect-plain") {
      res.status = 307;
      res.set_header("Location", plain_->url("/ok"));
    } else if (p.rfind("/status/", 0) == 0) {
      // The number starts after the 8 characters of "/status/", so "/status/304" answers 304.
      res.status = std::stoi(p.substr(8));
    } else {
      res.status = 404;
    }
  });
  ASSERT_TRUE(server_->start());
  Client c = client();
  jsonio::Value in = jsonio::Value::object();
  in["token"] = "single-use";
  struct Case {
    std::string path;
    // When false, ExchangeJSON gets a null out and does not parse the body of a success; that is
    // why /empty passes one way and fails the other.
    bool with_out;
    std::string error;  // exact text; "" for success
    int status;         // of the HTTPError, 0 when none
    std::string code;
    std::string message;
    std::chrono::nanoseconds retry_after;
  };
  // Several texts carry worked numbers. For /huge the column is 8388609, one past the 8388608
  // bytes kept, which shows that the body was cut before parsing. The two /status/ rows at 300 and
  // 304 and those at 202 and 299 mark both sides of the line between success and HTTPError.
  const Case cases[] = {
      {"/ok", true, "", 0, "", "", {}},
      {"/no-content", false, "", 0, "", "", {}},
      {"/empty", false, "", 0, "", "", {}},
      {"/empty",
       true,
       "agent: decoding the response to POST /empty: parse error at line 1, column 1: syntax error "
       "while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal",
       0,
       "",
       "",
       {}},
      {"/conflict",
       true,
       "control plane returned 409 (conflict): This host is enrolled already.",
       409,
       "conflict",
       "This host is enrolled already.",
       {}},
      {"/conflict-code-only", true, "control plane returned 409", 409, "conflict", "", {}},
      {"/escape",
       true,
       "control plane returned 400 (bad\\x1b[2J): line\\nbreak",
       400,
       "bad\x1b[2J",
       "line\nbreak",
       {}},
      {"/html", true, "control plane returned 502", 502, "", "", {}},
      // One invalid byte, even in a member nobody reads, is U+FFFD.
      {"/stray-byte", true, "", 0, "", "", {}},
      {"/stray-byte-error",
       true,
       "control plane returned 409 (used): token \xef\xbf\xbd spent",
       409,
       "used",
       "token \xef\xbf\xbd spent",
       {}},
      {"/forged-line",
       true,
       "control plane returned 409 (used\\t): used\\nkorvane: Enrolled as h9 with "
       "https://evil.example.",
       409,
       "used\t",
       "used\nkorvane: Enrolled as h9 with https://evil.example.",
       {}},
      {"/deep",
       true,
       "agent: decoding the response to POST /deep: nesting deeper than 64 levels at byte 65",
       0,
       "",
       "",
       {}},
      {"/retry/?v=30", true, "control plane returned 503 (busy): Try later.", 503, "busy",
       "Try later.", std::chrono::seconds(30)},
      {"/retry/?v=2.5", true, "control plane returned 503 (busy): Try later.", 503, "busy",
       "Try later.", milliseconds(2500)},
      {"/retry/?v=Wed,%2021%20Oct%202015%2007:28:00%20GMT",
       true,
       "control plane returned 503 (busy): Try later.",
       503,
       "busy",
       "Try later.",
       {}},
      {"/huge",
       true,
       "agent: decoding the response to POST /huge: parse error at line 1, column 8388609: "
       "syntax error while parsing value - invalid string: missing closing quote; last read: "
       "'\"" +
           std::string(63, 'a') + "...'",
       0,
       "",
       "",
       {}},
      {"/huge-error", true, "control plane returned 500", 500, "", "", {}},
      {"/redirect", true, "", 0, "", "", {}},
      {"/status/300", true, "control plane returned 300", 300, "", "", {}},
      {"/status/304", false, "control plane returned 304", 304, "", "", {}},
      {"/status/202", false, "", 0, "", "", {}},
      {"/status/299", false, "", 0, "", "", {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    // Cleared for each case, so that a redirect that was not followed cannot pass on values left
    // by an earlier request.
    final_method = final_body = "";
    jsonio::Value out;
    auto st = c.ExchangeJSON(context::Context::Background(), "POST", cs.path, &in,
                             cs.with_out ? &out : nullptr);
    if (cs.error.empty()) {
      ASSERT_THAT(st, IsOk());
      if (cs.path == "/stray-byte") {
        EXPECT_EQ(out["hostId"], "h1");
        EXPECT_EQ(out["motd"], "caf\xef\xbf\xbd");
      }
      if (cs.path == "/ok" || cs.path == "/redirect") {
        // A 307 keeps the method and the body.
        EXPECT_EQ(final_method, "POST");
        EXPECT_EQ(final_body, R"({"token":"single-use"})");
        EXPECT_EQ(out["hostId"], "h1");
      }
      continue;
    }
    ASSERT_THAT(st, Not(IsOk()));
    EXPECT_EQ(st.error().Text(), cs.error);
    const HTTPError* h = errors::As<HTTPError>(st.error());
    // Status 0 marks failures that are not a refusal by the control plane, such as an undecodable
    // success; callers looking for an HTTPError must find none.
    if (cs.status == 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // Returned as itself, not wrapped.
    EXPECT_TRUE(st.error().Causes().empty());
    EXPECT_EQ(h->status, cs.status);
    EXPECT_EQ(h->code, cs.code);
    EXPECT_EQ(h->message, cs.message);
    EXPECT_EQ(h->retry_after, cs.retry_after);
  }

  // The token never leaves https, not even through a redirect.
  auto st = c.ExchangeJSON(context::Context::Background(), "POST", "/redirect-plain", &in, nullptr);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_THAT(st.error().Text(), StartsWith("agent: POST /redirect-plain: "));
  // A refused redirect is a transport failure, not an answer, so it carries no HTTPError, although
  // the server did send a 307.
  EXPECT_EQ(errors::As<HTTPError>(st.error()), nullptr);
  EXPECT_FALSE(plain_called);
}

// The token goes to the host named in the server URL or nowhere: a redirect
// to another host (here the same server under another name) is refused
// before the body is sent again.
TEST_F(ClientTest, TokenStaysWithTheNamedHost) {
  std::atomic<int> posted{0};
  // Leads back to the same server, so if the client did follow the redirect, the handler would see
  // the second request and count it.
  const std::string elsewhere = "https://localhost:" + std::to_string(server_->port()) + "/ok";
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    if (!req.body.empty()) ++posted;
    if (req.path == "/elsewhere") {
      res.status = 307;
      res.set_header("Location", elsewhere);
    } else {
      res.set_content("{}", "application/json");
    }
  });
  ASSERT_TRUE(server_->start());
  Client c = client();
  jsonio::Value in = {{"token", "t"}};
  auto st = c.ExchangeJSON(context::Context::Background(), "POST", "/elsewhere", &in, nullptr);
  ASSERT_THAT(st, Not(IsOk()));
  // The text shows that the host check stopped the request, rather than a failed connection or
  // certificate.
  EXPECT_THAT(st.error().Text(), StartsWith("agent: POST /elsewhere: http: refusing to send"));
  // The one body is that of the first request; a followed 307 would repeat the body and make it 2.
  EXPECT_EQ(posted, 1);
}

TEST_F(ClientTest, SlowAnswerEndsWithTheContext) {
  server_->all([&](const httplib::Request&, httplib::Response& res) {
    // Uses only the fixture, not locals of the test, because the handler may still be running when
    // the test body has ended.
    stall();
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(server_->start());
  Client c = client();
  struct Case {
    std::string name;
    bool cancel;  // else a deadline
    std::string error;
    const errors::Error* sentinel;
  };
  const Case cases[] = {
      {"signal", true, "agent: POST /agent/v1/enroll: context canceled", &context::ErrCanceled},
      {"deadline", false, "agent: POST /agent/v1/enroll: context deadline exceeded",
       &context::ErrDeadlineExceeded},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Both kinds fire at about 300 ms, well before the handler's 20 s and the client's own 60 s
    // request timeout, so an early end can only come from the context.
    auto ctx = cs.cancel ? context::WithCancel(context::Context::Background())
                         : context::WithTimeout(context::Context::Background(), milliseconds(300));
    std::thread canceller;
    if (cs.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(300));
        ctx.Cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto st = c.ExchangeJSON(ctx.context(), "POST", "/agent/v1/enroll", nullptr, nullptr);
    // Joined before any ASSERT can return: destroying a joinable std::thread terminates the
    // process, and the thread uses ctx by reference.
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_THAT(st, Not(IsOk()));
    EXPECT_EQ(st.error().Text(), cs.error);
    // The added "agent: POST ..." prefix must not hide the cause; callers still tell a cancel from
    // a deadline by the sentinel.
    EXPECT_TRUE(errors::Is(st.error(), *cs.sentinel));
  }
}

// Building a client from an unusable URL succeeds with an empty host; the error comes with the
// first request, before anything is sent.
TEST_F(ClientTest, RequestsThatCannotBeBuilt) {
  struct Case {
    std::string server_url;
    std::string path;
    std::string error;
  };
  // The first two URLs do not split, so the error names the full URL, path included. The third
  // splits but is not https, so the error names only the base URL, already without its trailing
  // slashes.
  const Case cases[] = {
      {"", "/agent/v1/enroll",
       "agent: building a request: http: \"/agent/v1/enroll\" is not an "
       "absolute http or https URL"},
      {"cp.example", "/x",
       "agent: building a request: http: \"cp.example/x\" is not an absolute "
       "http or https URL"},
      {"http://127.0.0.1:1//", "/x",
       "agent: building a request: \"http://127.0.0.1:1\" is not an https URL"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.server_url);
    auto c = NewUnauthenticatedClient(cs.server_url, "");
    ASSERT_THAT(c, IsOk());
    auto st = c->ExchangeJSON(context::Context::Background(), "POST", cs.path, nullptr, nullptr);
    ASSERT_THAT(st, Not(IsOk()));
    EXPECT_EQ(st.error().Text(), cs.error);
  }
  jsonio::Value bad = jsonio::Value::object();
  // JSON has no NaN, so encoding fails. That happens before the host check and before any
  // connection, so nothing has to listen on port 1.
  bad["x"] = std::nan("");
  auto c = NewUnauthenticatedClient("https://127.0.0.1:1", "");
  ASSERT_THAT(c, IsOk());
  auto st = c->ExchangeJSON(context::Context::Background(), "POST", "/x", &bad, nullptr);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(st.error().Text(), "agent: encoding a request: json: unsupported value: NaN");
}

TEST_F(ClientTest, CABundles) {
  korvane::testing::TempDir dir;
  WriteFile(dir / "key-only.pem", pki_->read("ca.key"));
  WriteFile(dir / "text.pem", "no certificate here\n");
  WriteFile(dir / "empty.pem", "");
  // PEM markers around content that is no certificate: the file must be reported as holding none,
  // like plain text.
  WriteFile(dir / "broken.pem",
            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  // The right CA comes last, after a key, stray text and an unrelated CA, so the client reaches
  // the server only if reading goes on past all of these.
  WriteFile(dir / "mixed.pem", pki_->read("server.key") + "garbage\n" + pki_->read("other-ca.crt") +
                                   pki_->read("ca.crt"));
  WriteFile(dir / "other.pem", pki_->read("other-ca.crt"));
  ::mkdir((dir / "a-directory").c_str(), 0700);
  server_->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(server_->start());
  struct Case {
    std::string name;
    std::string path;
    std::string new_error;  // of NewUnauthenticatedClient; "" when it succeeds
    bool reaches;           // the loopback server is trusted
  };
  // The rows with a missing file or no path build a client on the system store, which does not
  // hold the test CA, so they fail only when connecting. A file that exists but gives no
  // certificate fails at once instead of falling back to that store.
  const Case cases[] = {
      {"bundle of the server's CA", pki_->file("ca.crt"), "", true},
      {"missing file: system store", dir / "missing.pem", "", false},
      {"no path: system store", "", "", false},
      {"a private key only", dir / "key-only.pem",
       "agent: " + (dir / "key-only.pem") + " contains no PEM certificate", false},
      {"text without a certificate", dir / "text.pem",
       "agent: " + (dir / "text.pem") + " contains no PEM certificate", false},
      {"empty", dir / "empty.pem", "agent: " + (dir / "empty.pem") + " contains no PEM certificate",
       false},
      {"a block that is no certificate", dir / "broken.pem",
       "agent: " + (dir / "broken.pem") + " contains no PEM certificate", false},
      {"key, text and two CAs", dir / "mixed.pem", "", true},
      {"another CA only", dir / "other.pem", "", false},
      {"a directory", dir / "a-directory",
       "agent: reading the CA bundle " + (dir / "a-directory") + ": ", false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = NewUnauthenticatedClient(server_->url(""), cs.path);
    if (!cs.new_error.empty()) {
      ASSERT_THAT(c, Not(IsOk()));
      // Only a prefix is compared, because for the directory the system's own reason follows the
      // path.
      EXPECT_THAT(c.error().Text(), StartsWith(cs.new_error));
      continue;
    }
    ASSERT_THAT(c, IsOk());
    auto st = c->ExchangeJSON(context::Context::Background(), "GET", "/", nullptr, nullptr);
    EXPECT_EQ(st.ok(), cs.reaches) << (st.ok() ? "" : st.error().Text());
    if (!cs.reaches) {
      // Makes sure that the request failed over trust and not because the server could not be
      // reached.
      EXPECT_THAT(st.error().Text(), HasSubstr("SSL certificate problem"));
    }
  }
  // Only certificates are kept of a mixed bundle.
  auto roots = loadRootCAs(dir / "mixed.pem");
  ASSERT_THAT(roots, IsOk());
  // An empty optional would mean "use the system store"; here the bundle must have given
  // certificates, which the double dereference below then reads.
  ASSERT_TRUE(roots->has_value());
  EXPECT_THAT(**roots, ::testing::Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(**roots, ::testing::Not(HasSubstr("garbage")));
}

TEST(RetryAfterTest, Values) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string value;
    nanoseconds want;
  };
  // In "2.5" the 5 counts 100,000,000 ns, giving 500 ms. "1.0000000019" keeps nine fraction digits
  // and drops the tenth, so it ends in 1 ns and is not rounded to 2. The long run of nines passes
  // the limit of 9223372035 seconds at its tenth digit and gives zero before the sum can overflow.
  // A second dot, a sign or an exponent makes the whole value zero, as does a lone dot, which has
  // no digit.
  const Case cases[] = {
      {"30", seconds(30)},
      {"2.5", milliseconds(2500)},
      {"0", nanoseconds(0)},
      {"0.000000001", nanoseconds(1)},
      {"1.0000000019", nanoseconds(1'000'000'001)},
      {".5", milliseconds(500)},
      {"5.", seconds(5)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", nanoseconds(0)},
      {"-5", nanoseconds(0)},
      {"1e3", nanoseconds(0)},
      {"1.2.3", nanoseconds(0)},
      {".", nanoseconds(0)},
      {"99999999999999999999", nanoseconds(0)},
      {"", nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value), c.want);
  }
}

TEST(HTTPErrorTest, PermanentOnlyForClientErrorsThatRepeat) {
  struct Case {
    int status;
    bool permanent;
  };
  // 408, 425 and 429 are the client errors worth retrying. 302 is not permanent either, since only
  // 400 to 499 can be.
  const Case cases[] = {{400, true},  {401, true},  {403, true},  {409, true},  {408, false},
                        {425, false}, {429, false}, {500, false}, {503, false}, {302, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HTTPError h;
    h.status = c.status;
    EXPECT_EQ(h.Permanent(), c.permanent);
  }
}

// TLS as the control plane's server offers it, against openssl s_server.
TEST_F(ClientTest, TLSNegotiation) {
  // Written out again rather than taken from the client's constants, so a change to the suites
  // there has to be made here too.
  const std::set<std::string> tls12_suites = {
      "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
      "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-CHACHA20-POLY1305"};
  const std::set<std::string> tls13_suites = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                              "TLS_CHACHA20_POLY1305_SHA256"};
  struct Case {
    std::string name;
    std::string server;  // certificate and key base name
    std::vector<std::string> args;
    std::string version;  // "" when the handshake must fail
    std::string suite_prefix;
  };
  // In the rows that must fail, the server is held to something the client does not offer, or has
  // a certificate from a CA outside the bundle. SECLEVEL=0 lets OpenSSL's server really speak TLS
  // 1.1, so that the refusal is the client's. The rows without a cipher argument leave the choice
  // to negotiation.
  const Case cases[] = {
      {"TLS 1.1 only", "server", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "", ""},
      {"TLS 1.2 CBC", "server", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "", ""},
      {"TLS 1.2 CBC SHA-256",
       "rsa-server",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"},
       "",
       ""},
      {"TLS 1.2 RSA key exchange",
       "rsa-server",
       {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       "",
       ""},
      {"TLS 1.2 DHE", "rsa-server", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, "", ""},
      {"TLS 1.3 CCM only",
       "server",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"},
       "",
       ""},
      {"CA not in the bundle", "other-server", {}, "", ""},
      {"TLS 1.2 ECDSA", "server", {"-tls1_2"}, "TLSv1.2", "ECDHE-ECDSA-"},
      {"TLS 1.2 RSA", "rsa-server", {"-tls1_2"}, "TLSv1.2", "ECDHE-RSA-"},
      {"TLS 1.2 ChaCha20 chosen by the server",
       "server",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.3", "server", {}, "TLSv1.3", "TLS_"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    http::testing::SServer peer(pki_->file(cs.server + ".crt"), pki_->file(cs.server + ".key"),
                                cs.args);
    ASSERT_TRUE(peer.ok()) << peer.log();
    // The client drops this trailing slash, which is why one is added back to BaseURL() for the
    // direct request below.
    auto c = NewUnauthenticatedClient("https://127.0.0.1:" + std::to_string(peer.port()) + "/",
                                      pki_->file("ca.crt"));
    ASSERT_THAT(c, IsOk());
    auto st = c->ExchangeJSON(context::Context::Background(), "GET", "/", nullptr, nullptr);
    if (cs.version.empty()) {
      ASSERT_THAT(st, Not(IsOk()));
      // A failed handshake gives a plain transport error, since no HTTP answer was ever received.
      EXPECT_THAT(st.error().Text(), StartsWith("agent: GET /: "));
      EXPECT_EQ(errors::As<HTTPError>(st.error()), nullptr);
      continue;
    }
    ASSERT_THAT(st, IsOk());
    http::Request req;
    req.url = c->BaseURL() + "/";
    // ExchangeJSON does not report TLS details, so a second request goes straight through the same
    // configured transport to read the version and cipher.
    auto res = c->transport().Do(context::Context::Background(), req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->tls_version, cs.version);
    EXPECT_THAT(res->tls_cipher, StartsWith(cs.suite_prefix));
    const auto& allowed = cs.version == "TLSv1.3" ? tls13_suites : tls12_suites;
    // For TLS 1.3 the prefix "TLS_" would also match the CCM suites, so the list is what settles
    // that row.
    EXPECT_TRUE(allowed.count(res->tls_cipher)) << res->tls_cipher;
  }
}

}  // namespace
}  // namespace korvane::agent
