/*
 * Exercises the HTTP client end to end against real servers on loopback, along with the pure
 * helpers for URLs, host names and headers. Tests on the HTTPTest fixture register handlers on a
 * TLS server, start it, send requests through Client or FetchJSON, then compare what the handler
 * recorded with what the caller got back. Handlers run on server threads and write to locals
 * captured by reference, so a test reads those locals only after the call has returned. One
 * certificate set serves the whole suite, while servers are made anew for each test. A raw-socket
 * peer covers an answer sequence that the HTTP server library would not produce.
 */
#include "internal/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/http/curl.h"
#include "internal/http/json.h"
#include "internal/http/testing.h"
#include "internal/jsonio/value.h"
#include "internal/testing/status.h"

namespace korvane::http {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture with a TLS server per test and, where a test creates it, a plain HTTP one. Handlers must
// be registered before start(), and server_->url() or port() is used only after it, once the
// listening port is known.
class HTTPTest : public ::testing::Test {
 protected:
  // Built once before the first test and shared by all of them, so every server certificate chains
  // to the same ca.crt that trusting() hands to the client.
  static void SetUpTestSuite() { pki_ = new testing::PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so server_
    // may be null there.
    ASSERT_TRUE(pki_->error().empty()) << pki_->error();
    server_ = std::make_unique<testing::Server>(pki_->file("server.crt"), pki_->file("server.key"));
  }

  void TearDown() override {
    // Must come before stop(): a handler still inside stall() would otherwise hold its server
    // thread until the loop runs out, up to 20 s.
    release_ = true;
    if (server_) server_->stop();
    if (plain_) plain_->stop();
  }

  void start() { ASSERT_TRUE(server_->start()); }

  // Since root_pem replaces the system store, a client with these options accepts the test CA and
  // nothing else.
  ClientOptions trusting() const {
    ClientOptions o;
    o.root_pem = pki_->read("ca.crt");
    return o;
  }

  // Sleeps in small steps until the test ends, so the server can stop.
  void stall() const {
    // 2000 steps of 10 ms bound the stall at about 20 s, even if release_ is never set. That bound
    // has to stay well above the 10 s limit that the slow-server test puts on a call, or the test
    // could no longer tell an early end from a finished handler.
    for (int i = 0; i < 2000 && !release_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static testing::PKI* pki_;
  std::unique_ptr<testing::Server> server_;
  std::unique_ptr<testing::Server> plain_;
  // Written by the test thread and polled by server threads in stall(), hence atomic.
  std::atomic<bool> release_{false};
};

testing::PKI* HTTPTest::pki_ = nullptr;

TEST_F(HTTPTest, MethodsAndBodiesArriveIntact) {
  std::string got_method, got_body, got_type;
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    got_method = req.method;
    got_body = req.body;
    got_type = req.get_header_value("Content-Type");
    res.set_content("ok:" + req.method, "text/plain");
  });
  start();
  // The length is given because the text holds a NUL: built from the pointer alone, the string
  // would stop after "a". The 8 bytes are a, NUL, b, CR, LF, 0xff and the two braces.
  const std::string binary("a\0b\r\n\xff{}", 8);
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;  // sent by the caller, "" for none
  };
  const Case cases[] = {
      {"GET", "", ""},
      {"POST", R"({"token":"x"})", "application/json"},
      {"POST", "", ""},
      {"POST", binary, "application/octet-stream"},
      {"PUT", "put body", "text/plain"},
      {"PUT", "", ""},
      {"DELETE", "", ""},
      {"PATCH", "patch", ""},
  };
  Client client(trusting());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Several cases expect an empty body or type, so the recorders start at a value no case
    // expects. A request that never reached the handler then fails instead of matching leftovers.
    got_method = got_body = got_type = "unset";
    Request req;
    req.method = c.method;
    req.url = server_->url("/echo");
    req.body = c.body;
    // libcurl labels a POST body as a form by itself when no type is given. Leaving the header out
    // here lets the check on got_type show that the client suppresses that; an absent header reads
    // as "" on the server.
    if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
    auto res = client.Do(context::Context::Background(), req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok:" + c.method);
    EXPECT_FALSE(res->body_error.has_value());
    EXPECT_EQ(got_method, c.method);
    EXPECT_EQ(got_body, c.body);
    // No form type is made up for a body the caller did not label.
    EXPECT_EQ(got_type, c.content_type);
  }
}

TEST_F(HTTPTest, HeadersBothWays) {
  httplib::Headers seen;
  server_->server().Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    // The blanks around the value are not part of it in HTTP, so the client must report "padded
    // value".
    res.set_header("X-Reply", "  padded value ");
    res.set_header("Retry-After", "2.5");
    res.set_content("", "text/plain");
  });
  start();
  Request req;
  req.url = server_->url("/h");
  req.headers = {
      {"User-Agent", "korvane-test/1"}, {"Accept", "application/json"}, {"X-Custom", "one two"}};
  auto res = Client(trusting()).Do(context::Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  // Gives a missing header a value of its own, so that it cannot be confused with one sent empty.
  // The lookup ignores case, as the server library's header map does.
  auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "korvane-test/1");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("X-Custom"), "one two");
  EXPECT_EQ(HeaderValue(res->headers, "x-reply"), "padded value");
  EXPECT_EQ(HeaderValue(res->headers, "RETRY-AFTER"), "2.5");
  EXPECT_FALSE(HeaderValue(res->headers, "X-Missing").has_value());
  // TLS is reported as negotiated.
  EXPECT_THAT(res->tls_version, StartsWith("TLSv1."));
  EXPECT_FALSE(res->tls_cipher.empty());
}

// Covers a line break in the value, a line break in the name, a colon in the name and an empty
// name. With "X-A: b" as name and "v" as value the line would read "X-A: b: v", a different header
// from the one asked for.
TEST_F(HTTPTest, HeadersThatWouldSplitTheRequestAreRefused) {
  Client client(trusting());
  const Headers cases[] = {
      {{"X-A", "one\r\nX-Injected: 1"}},
      {{"X-A\nB", "v"}},
      {{"X-A: b", "v"}},
      {{"", "v"}},
  };
  for (const Headers& h : cases) {
    SCOPED_TRACE(h[0].first + "=" + h[0].second);
    Request req;
    // No server is started for this test. The "cannot be sent" text, rather than a connection
    // error, shows that the headers are checked before a connection is tried.
    req.url = "https://127.0.0.1:1/";
    req.headers = h;
    auto res = client.Do(context::Context::Background(), req);
    ASSERT_THAT(res, Not(IsOk()));
    EXPECT_THAT(res.error().Text(), HasSubstr("cannot be sent"));
  }
}

TEST_F(HTTPTest, BodyCapCutsWithoutError) {
  std::string payload(3 << 20, 'x');
  // Breaks up the uniform filler so that a body with a lost or shifted chunk does not compare
  // equal to the prefix. At i = 997, for example, 997 % 26 is 9 and the byte becomes 'j'.
  for (size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
  size_t serve = 0;
  server_->server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload.substr(0, serve), "application/octet-stream");
  });
  start();
  struct Case {
    size_t served;
    size_t cap;
    bool truncated;
  };
  // The edge lies between equal and one more: 16 bytes under a cap of 16 are whole, 17 are cut to
  // 16 and flagged. A cap of 0 keeps nothing, yet still reports truncation when 5 bytes were
  // served. The sizes around 1 MiB repeat this for bodies that arrive in many pieces.
  const Case cases[] = {
      {0, 16, false},
      {16, 16, false},
      {17, 16, true},
      {1 << 20, 1 << 20, false},
      {(1 << 20) + 1, 1 << 20, true},
      {3 << 20, 1 << 20, true},
      {5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.served) + " bytes, cap " + std::to_string(c.cap));
    serve = c.served;
    ClientOptions o = trusting();
    o.max_body = c.cap;
    Request req;
    req.url = server_->url("/body");
    auto res = Client(o).Do(context::Context::Background(), req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->truncated, c.truncated);
    EXPECT_FALSE(res->body_error.has_value());
    // The kept part is the first min(served, cap) bytes: for 17 served and a cap of 16 that is
    // payload[0..16).
    EXPECT_EQ(res->body, payload.substr(0, std::min(c.served, c.cap)));
  }
}

TEST_F(HTTPTest, Redirects) {
  plain_ = std::make_unique<testing::Server>();
  plain_->all([](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  ASSERT_TRUE(plain_->start());
  std::string final_method, final_body;
  std::atomic<int> bodies_received{0};
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    // Counts on every hop, not just the last. A POST answered with 307 therefore gives 2, the
    // original and the repeat, while 301 gives 1 because the follow-up is a GET without a body.
    if (!req.body.empty()) ++bodies_received;
    if (p.rfind("/status/", 0) == 0) {
      // /status/<code>: one redirect of that code to /final.
      res.status = std::stoi(p.substr(8));
      res.set_header("Location", "/final");
      res.set_content("choices", "text/plain");
    } else if (p.rfind("/hops/", 0) == 0) {
      // /hops/<n>: n redirects before /final.
      int n = std::stoi(p.substr(6));
      res.status = 302;
      // Counts down so that /hops/n costs exactly n redirects: /hops/3 leads to /hops/2, /hops/1
      // and then /final. With a limit of 10, /hops/10 still arrives and /hops/11 fails.
      res.set_header("Location", n <= 1 ? "/final" : "/hops/" + std::to_string(n - 1));
    } else if (p == "/to-plain") {
      res.status = 307;
      // Uses 307 so that following it would carry the POST body over to plain HTTP. The expected
      // count of 1 is the first hop, and the call must fail instead of going on.
      res.set_header("Location", plain_->url("/x"));
    } else {
      final_method = req.method;
      final_body = req.body;
      res.set_content("final", "text/plain");
    }
  });
  start();
  struct Case {
    std::string path;
    std::string method;
    int max_redirects;
    long status;  // 0: the call fails
    std::string method_at_final;
    std::string body_at_final;
    std::string error;  // substring of the failure
    int bodies;         // requests that carried a body
  };
  // Three outcomes are covered: followed to /final (status 200), handed back unfollowed (the
  // redirect's own status), and failed (status 0). /hops/1 with a limit of 0 belongs to the second
  // group: no following means that the 302 is the answer, not an error.
  const Case cases[] = {
      {"/status/307", "POST", 10, 200, "POST", "body", "", 2},
      {"/status/308", "POST", 10, 200, "POST", "body", "", 2},
      {"/status/301", "POST", 10, 200, "GET", "", "", 1},
      {"/status/302", "POST", 10, 200, "GET", "", "", 1},
      {"/status/303", "POST", 10, 200, "GET", "", "", 1},
      {"/status/303", "PUT", 10, 200, "GET", "", "", 1},
      // Only those five are redirects; the rest come back as they are.
      {"/status/300", "POST", 10, 300, "", "", "", 1},
      {"/status/304", "GET", 10, 304, "", "", "", 0},
      {"/status/305", "POST", 10, 305, "", "", "", 1},
      {"/status/399", "POST", 10, 399, "", "", "", 1},
      {"/hops/10", "GET", 10, 200, "GET", "", "", 0},
      {"/hops/11", "GET", 10, 0, "", "", "redirects", 0},
      {"/hops/1", "GET", 0, 302, "", "", "", 0},
      {"/to-plain", "POST", 10, 0, "", "", "http", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    final_method = final_body = "";
    bodies_received = 0;
    ClientOptions o = trusting();
    o.max_redirects = c.max_redirects;
    Request req;
    req.method = c.method;
    req.url = server_->url(c.path);
    if (c.method != "GET") req.body = "body";
    auto res = Client(o).Do(context::Context::Background(), req);
    EXPECT_EQ(bodies_received, c.bodies);
    if (c.status == 0) {
      // The streamed text is evaluated only when the assertion fails, which is when res holds a
      // response, so reading res->status is valid there.
      ASSERT_THAT(res, Not(IsOk())) << "status " << res->status << " body " << res->body;
      EXPECT_THAT(res.error().Text(), HasSubstr(c.error));
      // Still empty only if no request got as far as the final handler on the TLS server.
      EXPECT_EQ(final_method, "");
      continue;
    }
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(final_method, c.method_at_final);
    EXPECT_EQ(final_body, c.body_at_final);
    if (c.status == 200) {
      EXPECT_EQ(res->body, "final");
      // Headers are the final answer's only.
      EXPECT_FALSE(HeaderValue(res->headers, "Location").has_value());
    } else {
      EXPECT_EQ(HeaderValue(res->headers, "Location"), "/final");
      // A 304 carries no body by the HTTP standard, and the /hops/ handler sets none, so only the
      // other /status/ answers can be compared with "choices".
      if (c.path.rfind("/status/", 0) == 0 && c.status != 304) {
        EXPECT_EQ(res->body, "choices");
      }
    }
  }
}

// A URL built from outside text goes to the host its builder meant, or
// nowhere: the host libcurl parses is compared before anything is sent, on
// every hop.
TEST_F(HTTPTest, ExpectedHost) {
  std::atomic<int> received{0};
  std::string final_authorization = "<none>";
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    ++received;
    if (req.path == "/elsewhere") {
      res.status = 307;
      // The other host is this same listener under its second name. The host strings differ
      // although the port is equal, and received counts the second hop too if it is made.
      res.set_header("Location", "https://localhost:" + std::to_string(server_->port()) + "/final");
    } else if (req.path == "/same") {
      res.status = 307;
      res.set_header("Location", "/final");
    } else {
      final_authorization = req.get_header_value("Authorization");
      res.set_content("final", "text/plain");
    }
  });
  start();
  const std::string port = std::to_string(server_->port());
  const std::string here = "127.0.0.1:" + port;
  struct Case {
    std::string name;
    std::string url;
    std::string expected;
    int received;                          // requests the server saw
    std::string error;                     // exact text; "" when the request succeeds
    std::string authorization = "<none>";  // at the final hop
  };
  const Case cases[] = {
      {"same host", server_->url("/x"), here, 1, "", "Bearer t"},
      {"case folded", "https://LocalHost:" + port + "/x", "localhost:" + port, 1, "", "Bearer t"},
      {"not checked when unset", server_->url("/x"), "", 1, "", "Bearer t"},
      {"port left out", server_->url("/x"), "127.0.0.1", 0,
       "http: refusing to send a request to \"" + server_->url("/x") +
           "\": it leads to the host \"" + here + "\", not to \"127.0.0.1\""},
      {"fragment before the suffix", "https://" + here + "#.vault.azure.net/keys/k/1",
       here + "#.vault.azure.net", 0,
       "http: refusing to send a request to \"https://" + here +
           "#.vault.azure.net/keys/k/1\": it leads to the host \"" + here + "\", not to \"" + here +
           "#.vault.azure.net\""},
      {"query before the suffix", "https://" + here + "?.vault.azure.net/keys/k/1",
       here + "?.vault.azure.net", 0,
       "http: refusing to send a request to \"https://" + here +
           "?.vault.azure.net/keys/k/1\": it leads to the host \"" + here + "\", not to \"" + here +
           "?.vault.azure.net\""},
      {"user information", "https://vault.example@" + here + "/x", "vault.example", 0,
       "http: refusing to send a request to \"https://vault.example@" + here +
           "/x\": it leads to the host \"" + here + "\", not to \"vault.example\""},
      {"escaped in the message", server_->url("/x"), "evil\x1b[2J\n", 0,
       "http: refusing to send a request to \"" + server_->url("/x") +
           "\": it leads to the host \"" + here + "\", not to \"evil\\x1b[2J\\n\""},
      {"redirect on the same host", server_->url("/same"), here, 2, "", "Bearer t"},
      {"redirect to another host", server_->url("/elsewhere"), here, 1,
       "http: refusing to send a request to \"https://localhost:" + port +
           "/final\": it leads to the host \"localhost:" + port + "\", not to \"" + here + "\""},
      // Unchecked, the other host is reached without the credential.
      {"redirect to another host unchecked", server_->url("/elsewhere"), "", 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received = 0;
    // Reset for each case, since a value left by an earlier success would hide that this request
    // did not reach the final handler.
    final_authorization = "<none>";
    Request req;
    req.method = "POST";
    req.url = c.url;
    req.body = "secret payload";
    req.headers = {{"Authorization", "Bearer t"}};
    req.expected_host = c.expected;
    auto res = Client(trusting()).Do(context::Context::Background(), req);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(final_authorization, c.authorization);
    if (c.error.empty()) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->body, "final");
      continue;
    }
    ASSERT_THAT(res, Not(IsOk())) << res->status;
    if (c.error.rfind("http: ", 0) == 0) {
      EXPECT_EQ(res.error().Text(), c.error);
    } else {
      EXPECT_THAT(res.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST_F(HTTPTest, PooledConnectionsAreReusedAndEveryRequestStillChecked) {
  std::mutex mu;
  // Each open connection from the client has its own local port, so the size of this set is the
  // number of connections the server saw.
  std::set<int> client_ports;  // one per connection
  std::string last_authorization;
  // The server closes a connection after a set number of requests. The busiest case sends 4 * 10 =
  // 40 in all, so a limit of 1000 keeps such closures from adding ports to the count.
  server_->server().set_keep_alive_max_count(1000);
  server_->all([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    client_ports.insert(req.remote_port);
    last_authorization = req.get_header_value("Authorization");
    if (req.path == "/elsewhere") {
      res.status = 307;
      res.set_header("Location", "https://localhost:" + std::to_string(server_->port()) + "/x");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  start();
  const std::string here = "127.0.0.1:" + std::to_string(server_->port());
  auto connections = [&] {
    std::lock_guard lock(mu);
    return client_ports.size();
  };
  // Makes a new Client for every call, so whatever is reused between calls comes from the pool
  // that the copied options share, not from the client object.
  auto send = [&](const ClientOptions& options, const std::string& path,
                  const std::string& expected) {
    Request req{.method = "POST",
                .url = server_->url(path),
                .headers = {{"Authorization", "Bearer t"}},
                .body = "payload",
                .expected_host = expected};
    return Client(options).Do(context::Context::Background(), req);
  };

  struct Case {
    const char* name;
    bool pooled;
    int threads;
    int each;
    size_t most_connections;
  };
  // Without a pool 5 requests need 5 connections. With one, sequential requests take turns on a
  // single connection, and four threads can have at most four requests in flight, so 40 requests
  // fit on 4 connections.
  const Case cases[] = {
      {"no pool: a connection per request", false, 1, 5, 5},
      {"pool, one after another", true, 1, 5, 1},
      {"pool, four at once", true, 4, 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      client_ports.clear();
    }
    ClientOptions options = trusting();
    // A fresh pool for each case, so that no connection left open by an earlier case lowers the
    // count of the next.
    if (c.pooled) options.pool = std::make_shared<ConnectionPool>();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.each; ++i) {
          auto res = send(options, "/x", here);
          // Threads only count their successes; the assertion follows after the joins, when the
          // total is final.
          if (res.ok() && res->status == 200 && res->body == "ok") ++answered;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, c.threads * c.each);
    if (c.pooled) {
      // An upper bound rather than an exact number: how far the threads overlap depends on
      // scheduling, and fewer connections than threads is just as correct.
      EXPECT_LE(connections(), c.most_connections);
    } else {
      EXPECT_EQ(connections(), c.most_connections);
    }
  }

  // An open connection to the host changes none of the checks.
  ClientOptions options = trusting();
  options.pool = std::make_shared<ConnectionPool>();
  ASSERT_THAT(send(options, "/x", here), IsOk());
  auto wrong = send(options, "/x", "localhost:" + std::to_string(server_->port()));
  ASSERT_THAT(wrong, Not(IsOk()));
  EXPECT_THAT(wrong.error().Text(), StartsWith("http: refusing to send a request to "));
  auto redirected = send(options, "/elsewhere", here);
  ASSERT_THAT(redirected, Not(IsOk()));
  EXPECT_THAT(redirected.error().Text(), HasSubstr("it leads to the host \"localhost:"));
  auto unchecked = send(options, "/elsewhere", "");
  ASSERT_THAT(unchecked, IsOk());
  // The handler records the header on both hops. /elsewhere receives "Bearer t", then /x under the
  // name localhost overwrites it, so an empty string here speaks for the second hop.
  EXPECT_EQ(last_authorization, "") << "a credential followed a redirect to another host";
}

// A peer that answers every request on a connection with its number and
// then, unasked, a second answer: plain HTTP on loopback, a thread per
// connection, each read bounded by a receive timeout.
class SmugglingPeer {
 public:
  // The zeroed address asks for port 0, which lets the kernel choose a free one; getsockname then
  // reads it back for url(). If a step fails, port_ stays 0 and the acceptor thread is never
  // started, which is why the destructor tests joinable().
  SmugglingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listener_, nullptr, nullptr);
        // The destructor shuts the listener down, which makes a blocked accept fail on Linux and
        // ends this thread.
        if (c < 0) return;
        ++connections_;
        // Bounds each recv at 5 s, so a serving thread ends even when the client keeps its
        // connection open, and the join in the destructor does not wait forever.
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::lock_guard lock(mu_);
        // The descriptor is captured by value because every connection has its own; serve() owns
        // it from here and closes it when its loop ends.
        served_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~SmugglingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The acceptor has to be finished before served_ is walked, since it is the thread that
    // appends to it.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : served_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }
  // Waits (at most 5 s) until n unasked answers have been sent.
  void WaitForged(int n) {
    std::unique_lock lock(mu_);
    // Returns after the time limit as well, without reporting which of the two happened; the
    // caller's later checks decide the result.
    forged_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return forged_ >= n; });
  }

 private:
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      // Zero means that the client closed the connection, a negative value an error or the receive
      // timeout. All of them end the service of this connection.
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      // A blank line ends the header block, and the requests sent here are GETs without a body, so
      // it also ends the request. The loop handles several requests in one read, and a partial one
      // stays in the buffer until more bytes come.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        // The counter is shared by all connections, so the bodies read real-1, real-2, real-3 in
        // request order even when each request opens a connection of its own.
        const std::string body = "real-" + std::to_string(++answered_);
        const std::string out =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
        // otherwise SIGPIPE would end the whole test process. The client closing early is an
        // expected course here.
        if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        // The unasked answer follows once the client has had time to read
        // the real one; the test waits for it before asking again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A complete answer in its own right. A client that reused the connection would read these
        // bytes as the reply to its next request and report the body "forged".
        const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
        if (::send(c, forged.data(), forged.size(), MSG_NOSIGNAL) < 0) break;
        {
          std::lock_guard lock(mu_);
          ++forged_;
        }
        forged_cv_.notify_all();
      }
    }
    ::close(c);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> answered_{0};
  std::mutex mu_;
  std::condition_variable forged_cv_;
  int forged_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> served_;
};

// Bytes a peer sent after its answer are no answer to the next request:
// the connection they wait on is closed, not reused.
TEST(PoolTest, BytesLeftAfterAnAnswerCloseTheConnection) {
  SmugglingPeer peer;
  ClientOptions options;
  options.allow_plain_http = true;
  options.pool = std::make_shared<ConnectionPool>();
  const Client client(options);
  // More than one round is needed, as the stray bytes can only harm the request after the one they
  // followed. Each round must get its own number back, and the three rounds must use three
  // connections.
  for (int i = 1; i <= 3; ++i) {
    Request req{.method = "GET", .url = peer.url(), .headers = {}, .body = {}, .expected_host = ""};
    auto res = client.Do(context::Context::Background(), req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->body, "real-" + std::to_string(i));
    // Without this wait the next request could start before the extra answer was sent, and the
    // test would pass or fail by timing.
    peer.WaitForged(i);
  }
  EXPECT_EQ(peer.connections(), 3);
}

TEST(ValidHostNameTest, Labels) {
  const std::string label(63, 'a');
  // Three labels of 63 with their dots make 3 * 64 = 192 bytes. A final label of 61 reaches the
  // limit of 253 exactly, and one of 62 makes 254 and is refused, although each label is valid by
  // itself.
  const std::string labels63 = label + "." + label + "." + label + ".";
  struct Case {
    std::string name;
    bool ok;
  };
  // Besides the length limits, the refused names hold characters that would end or reshape the
  // host part of a URL ("#", "?", "/", "\", "@", ":"), plus control and non-ASCII bytes. The name
  // with a NUL is given its length of 4, or it would shrink to the valid name "h".
  const Case cases[] = {
      {"ops-vault.vault.azure.net", true},
      {"Ops-Vault.VAULT.azure.net", true},
      {"a", true},
      {"kms.cn-north-1.amazonaws.com.cn", true},
      {"127.0.0.1", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {labels63 + std::string(61, 'b'), true},
      {labels63 + std::string(62, 'b'), false},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"evil.example#.vault.azure.net", false},
      {"evil.example?.vault.azure.net", false},
      {"evil.example/.vault.azure.net", false},
      {"evil.example\\.vault.azure.net", false},
      {"user@host", false},
      {"host:443", false},
      {"h_st", false},
      {"h st", false},
      {"h\nst", false},
      {std::string("h\0st", 4), false},
      {"h\xc3\xa9st", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidHostName(c.name), c.ok);
  }
}

TEST_F(HTTPTest, SlowServerEndsOnCancelDeadlineAndTimeout) {
  server_->server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    stall();
    res.set_content("late", "text/plain");
  });
  server_->server().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    // Sends the headers and 5 bytes, then stalls. The client thus holds a status and part of a
    // body when its limit strikes, unlike /slow, where nothing has arrived yet.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      stall();
      return false;
    });
  });
  start();
  struct Case {
    std::string name;
    std::string path;
    std::chrono::milliseconds ctx_timeout;  // 0: cancelled by another thread
    std::chrono::milliseconds client_timeout;
    const errors::Error* sentinel;
    std::string text;
    bool body_started;
  };
  using std::chrono::milliseconds;
  // A context deadline and the client's own timeout wrap the same sentinel and differ only in
  // their text. Where both are set, the shorter one, 300 ms or 1.5 s against 60 s, must be the one
  // reported. In the cancel cases both are zero, so nothing but the other thread ends the call.
  const Case cases[] = {
      {"cancel", "/slow", milliseconds(0), milliseconds(0), &context::ErrCanceled,
       "context canceled", false},
      {"context deadline", "/slow", milliseconds(300), milliseconds(60000),
       &context::ErrDeadlineExceeded, "context deadline exceeded", false},
      {"client timeout", "/slow", milliseconds(60000), milliseconds(300),
       &context::ErrDeadlineExceeded, "the request did not complete within 300ms", false},
      {"cancel during body", "/slow-body", milliseconds(0), milliseconds(0), &context::ErrCanceled,
       "context canceled", true},
      {"timeout during body", "/slow-body", milliseconds(60000), milliseconds(1500),
       &context::ErrDeadlineExceeded, "the request did not complete within 1.5s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancellable = c.ctx_timeout.count() > 0
                           ? context::WithTimeout(context::Context::Background(), c.ctx_timeout)
                           : context::WithCancel(context::Context::Background());
    std::thread canceller;
    if (c.ctx_timeout.count() == 0) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(300));
        cancellable.Cancel();
      });
    }
    ClientOptions o = trusting();
    o.timeout = c.client_timeout;
    Request req;
    req.url = server_->url(c.path);
    const auto start_time = std::chrono::steady_clock::now();
    auto res = Client(o).Do(cancellable.context(), req);
    const auto took = std::chrono::steady_clock::now() - start_time;
    // Joined before the assertions below: an ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the process. It also keeps cancellable alive while
    // the thread refers to it.
    if (canceller.joinable()) canceller.join();
    // Far below the server's stall: the call did not wait for it.
    EXPECT_LT(took, std::chrono::seconds(10));
    const errors::Error* err = nullptr;
    // Once the status line has arrived the call itself succeeds, and the interruption is found in
    // body_error next to the bytes received so far. Before that point the same interruption is the
    // error of the call.
    if (c.body_started) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "first");
      ASSERT_TRUE(res->body_error.has_value());
      err = &*res->body_error;
    } else {
      ASSERT_THAT(res, Not(IsOk()));
      err = &res.error();
    }
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_TRUE(errors::Is(*err, *c.sentinel));
  }
}

TEST_F(HTTPTest, DoneContextSendsNothing) {
  bool called = false;
  server_->server().Get("/x", [&](const httplib::Request&, httplib::Response&) { called = true; });
  start();
  auto cancellable = context::WithCancel(context::Context::Background());
  // Cancelled before Do is called, so the request must fail up front; the handler's flag shows
  // that nothing reached the server.
  cancellable.Cancel();
  Request req;
  req.url = server_->url("/x");
  auto res = Client(trusting()).Do(cancellable.context(), req);
  ASSERT_THAT(res, Not(IsOk()));
  EXPECT_TRUE(errors::Is(res.error(), context::ErrCanceled));
  EXPECT_FALSE(called);
}

TEST_F(HTTPTest, TransportAndTrustFailures) {
  server_->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  start();
  plain_ = std::make_unique<testing::Server>();
  plain_->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain hello", "text/plain");
  });
  ASSERT_TRUE(plain_->start());
  const std::string refused = "https://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/";
  ClientOptions wrong_root;
  wrong_root.root_pem = pki_->read("other-ca.crt");
  ClientOptions system_store;  // the test CA is in no system store
  ClientOptions plain_allowed = trusting();
  plain_allowed.allow_plain_http = true;
  ClientOptions no_cert_pem = trusting();
  // Valid PEM, but a private key instead of a certificate, so root_pem is set and yields no root.
  // The request has to fail, not go on with some other trust store.
  no_cert_pem.root_pem = pki_->read("ca.key");
  struct Case {
    std::string name;
    ClientOptions options;
    std::string url;
    std::string error;  // "" when the request succeeds
    std::string body;
    const errors::Error* kind = nullptr;  // the sentinel the failure wraps
  };
  // The pairs differ in one setting each: the same server with the right, the wrong or the system
  // roots, and the same plain URL with and without allow_plain_http. In "https to a plain server"
  // the handshake meets a peer that does not speak TLS, which counts as ErrTLS and not as
  // ErrConnect, since the connection itself was made.
  const Case cases[] = {
      {"trusted", trusting(), server_->url("/"), "", "hello"},
      {"localhost name", trusting(), "https://localhost:" + std::to_string(server_->port()) + "/",
       "", "hello"},
      {"connection refused", trusting(), refused, "Failed to connect to 127.0.0.1", "",
       &ErrConnect},
      {"wrong root", wrong_root, server_->url("/"), "SSL certificate problem", "", &ErrTLS},
      {"system store", system_store, server_->url("/"), "SSL certificate problem", "", &ErrTLS},
      {"roots without a certificate", no_cert_pem, server_->url("/"), "certificate", ""},
      {"plain http refused", trusting(), plain_->url("/"), "only https is allowed", ""},
      {"plain http allowed", plain_allowed, plain_->url("/"), "", "plain hello"},
      {"https to a plain server", trusting(),
       "https://127.0.0.1:" + std::to_string(plain_->port()) + "/", "SSL", "", &ErrTLS},
      {"not a URL", trusting(), "127.0.0.1/x", "is not an absolute http or https URL", ""},
      {"other scheme", trusting(), "file:///etc/passwd", "is not an absolute http or https URL",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = c.url;
    auto res = Client(c.options).Do(context::Context::Background(), req);
    if (c.error.empty()) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->body, c.body);
      continue;
    }
    ASSERT_THAT(res, Not(IsOk())) << res->status;
    EXPECT_THAT(res.error().Text(), HasSubstr(c.error));
    // A null kind means that only the text of the failure is checked.
    if (c.kind != nullptr) {
      EXPECT_TRUE(errors::Is(res.error(), *c.kind));
    }
  }
}

TEST_F(HTTPTest, ExchangeTellsItsStepsApart) {
  server_->server().Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"a":1})", "application/json");
  });
  server_->server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not json", "text/plain");
  });
  server_->server().Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_header("X-Why", "tea");
    res.set_content("short and stout", "text/plain");
  });
  server_->server().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    // Promises more than it sends, then hangs up.
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      // 3 of the 100 announced bytes, after which returning false makes the server drop the
      // connection. The client has a status of 200 but an incomplete body.
      sink.write("abc", 3);
      return false;
    });
  });
  start();
  const std::string refused = "https://127.0.0.1:1/";
  struct Case {
    std::string url;
    const errors::Error* step;  // null: a StatusError, or success when status is 0
    long status;
  };
  // One case for each way FetchJSON can end. /text passes the exchange with a 2xx status and a
  // whole body and fails only in parsing, so it is told apart by ErrNotJSON.
  const Case cases[] = {
      {server_->url("/json"), nullptr, 0},
      {server_->url("/text"), &ErrNotJSON, 0},
      {server_->url("/teapot"), nullptr, 418},
      {server_->url("/broken"), &ErrBodyBroken, 0},
      {refused, &ErrNoAnswer, 0},
  };
  const Client client(trusting());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request req;
    req.url = c.url;
    auto doc = FetchJSON(client, context::Context::Background(), req);
    if (c.step == nullptr && c.status == 0) {
      ASSERT_THAT(doc, IsOk());
      EXPECT_EQ(doc->at("a"), 1);
      continue;
    }
    ASSERT_THAT(doc, Not(IsOk()));
    // Null unless the error carries a StatusError. The sentinel cases require null and the 418
    // case requires a value, so a failure is never both kinds at once.
    const auto* answer = errors::As<StatusError>(doc.error());
    if (c.step != nullptr) {
      EXPECT_TRUE(errors::Is(doc.error(), *c.step)) << doc.error().Text();
      EXPECT_EQ(answer, nullptr);
      // The step's own reason is the text, for the caller to word.
      ASSERT_EQ(doc.error().Causes().size(), 2u);
      EXPECT_EQ(doc.error().Text(), doc.error().Causes().front().Text());
      continue;
    }
    ASSERT_NE(answer, nullptr) << doc.error().Text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, "short and stout");
    EXPECT_EQ(HeaderValue(answer->headers, "x-why"), "tea");
  }
}

TEST(SplitURLTest, Parts) {
  struct Case {
    std::string url;
    std::string scheme, host, path, query;
    bool ok;
  };
  // The scheme is lowered, user information and fragment are dropped, and escapes such as %2F stay
  // as written because a signature covers the escaped form. A port vanishes only when it is the
  // default of its own scheme: 443 goes from an https URL but stays in "h.example:443" for http.
  const Case cases[] = {
      {"https://kms.eu-west-1.amazonaws.example/", "https", "kms.eu-west-1.amazonaws.example", "/",
       "", true},
      {"https://h.example:8443/a/b%2Fc?x=1&y=%20#frag", "https", "h.example:8443", "/a/b%2Fc",
       "x=1&y=%20", true},
      {"http://169.254.169.254", "http", "169.254.169.254", "", "", true},
      {"HTTPS://h?q", "https", "h", "", "q", true},
      {"https://user:pw@h/p", "https", "h", "/p", "", true},
      {"https://[::1]:9/p", "https", "[::1]:9", "/p", "", true},
      // The scheme's own port is the host's, written or not, as libcurl
      // reports the host a request reaches.
      {"https://h.example:443/p", "https", "h.example", "/p", "", true},
      {"http://h.example:80", "http", "h.example", "", "", true},
      {"https://[::1]:443/p", "https", "[::1]", "/p", "", true},
      {"http://h.example:443/p", "http", "h.example:443", "/p", "", true},
      {"https:///p", "", "", "", "", false},
      {"ftp://h/p", "", "", "", "", false},
      {"/relative", "", "", "", "", false},
      {"", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = SplitURL(c.url);
    ASSERT_EQ(parts.ok(), c.ok);
    // A failed split has no parts to read, so the comparisons below apply to accepted URLs only.
    if (!c.ok) continue;
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
}

// A URL that writes out the default port reaches the host its own split
// names: the request is not refused as leading elsewhere.
TEST(SplitURLTest, ExplicitDefaultPortIsTheSameHost) {
  const std::string url = "https://127.0.0.1:443/x";
  auto parts = SplitURL(url);
  ASSERT_THAT(parts, IsOk());
  Request req{.method = "GET", .url = url, .headers = {}, .body = {}, .expected_host = parts->host};
  auto res = Client(ClientOptions{}).Do(context::Context::Background(), req);
  ASSERT_THAT(res, Not(IsOk()));  // nothing listens there
  EXPECT_THAT(res.error().Text(), Not(StartsWith("http: refusing to send a request to")));
}

TEST(HeadersTest, SetHeaderReplacesEveryValueCaseInsensitively) {
  Headers h = {{"Accept", "a"}, {"X-Other", "o"}, {"accept", "b"}};
  SetHeader(h, "ACCEPT", "c");
  // Compares order as well: both spellings of the old header are gone, the untouched one keeps its
  // place, and the new pair stands at the end with the name spelled as the caller gave it.
  EXPECT_EQ(h, (Headers{{"X-Other", "o"}, {"ACCEPT", "c"}}));
  EXPECT_EQ(HeaderValue(h, "accept"), "c");
  SetHeader(h, "New", "");
  // An empty value is still a value: the lookup must yield "", which an absent header, giving
  // nothing, would not equal.
  EXPECT_EQ(HeaderValue(h, "new"), "");
}

TEST(LoaderTest, MissingLibraryNamesThePackage) {
  // Passing the library name in lets the failure be produced on a machine where libcurl is
  // installed, and leaves the copy used by the other tests alone.
  auto api = loadCurlFrom("libkorvane-no-such-curl.so.4");
  ASSERT_THAT(api, Not(IsOk()));
  EXPECT_TRUE(errors::Is(api.error(), ErrUnavailable));
  EXPECT_THAT(api.error().Text(),
              StartsWith("http: libcurl is not available (install the libcurl4 package): "));
  // The part after the package hint must name the file that was tried, so that the message shows
  // which library the loader looked for.
  EXPECT_THAT(api.error().Text(), HasSubstr("libkorvane-no-such-curl.so.4"));
}

}  // namespace
}  // namespace korvane::http
