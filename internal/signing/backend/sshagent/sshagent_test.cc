/*
 * Drives the backend through NewBackend().open in three settings: with no agent listening, against
 * a scripted fakeAgent that sends chosen bytes over a Unix socket, and against a real ssh-agent
 * holding fresh keys. scopedSocketEnv points SSH_AUTH_SOCK at the agent under test; since the
 * environment belongs to the whole process, these tests cannot share a process in parallel. The
 * wire helpers build messages by hand, so that malformed ones can be built too. Tests that need
 * the OpenSSH tools are skipped where those are not installed.
 */
#include "internal/signing/backend/sshagent/sshagent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/signing/backend/sshagent/agent.h"
#include "internal/signing/signers.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"
#include "internal/wire/wire.h"

namespace korvane::signing::backend::sshagent {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using korvane::testing::ReadFile;

using korvane::testing::Child;
using korvane::testing::Invocation;
using korvane::testing::RunProgram;
using korvane::testing::TempDir;

// Most significant byte first, as the protocol writes its integers: u32(100) is 00 00 00 64. The
// cast to char keeps the low eight bits of each shift.
std::string u32(uint32_t v) {
  std::string out(4, '\0');
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}
// A four-byte length and then the bytes: "abc" becomes 00 00 00 03 61 62 63.
std::string sshString(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}
// A whole message has the same layout as a string, a length before its body; the separate name
// shows which of the two is meant.
std::string framed(std::string_view body) { return sshString(body); }

// Sets SSH_AUTH_SOCK for its lifetime.
class scopedSocketEnv {
 public:
  // nullopt removes the variable and an empty string sets it to nothing. These are different
  // states to getenv, and the reference test covers both.
  explicit scopedSocketEnv(const std::optional<std::string>& value) {
    // Copied into old_ before the variable changes, since setenv may invalidate the pointer getenv
    // gave.
    if (const char* old = getenv("SSH_AUTH_SOCK")) old_ = old;
    if (value) {
      setenv("SSH_AUTH_SOCK", value->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
  }
  // A variable that was unset before is unset again, not left empty.
  ~scopedSocketEnv() {
    if (old_) {
      setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
  }

 private:
  std::optional<std::string> old_;
};

// An agent that answers each request with whatever reply returns: raw bytes
// written as they are (the length prefix included), or nothing at all.
class fakeAgent {
 public:
  using Reply = std::function<std::optional<std::string>(std::string_view request)>;

  // With hang_up, the connection is closed after each answer.
  fakeAgent(const std::string& path, Reply reply, bool hang_up = false)
      : path_(path), reply_(std::move(reply)), hang_up_(hang_up) {
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns, even if accept has not run yet.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeAgent() {
    // The order matters: stop_ is set first so that the loops end, shutdown wakes a blocked
    // accept, and the listener is closed only after the join, when the thread can no longer use
    // its number.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  bool readN(int fd, size_t n, std::string* out) {
    out->clear();
    char buf[4096];
    while (out->size() < n) {
      pollfd p{fd, POLLIN, 0};
      // Zero means that 100 ms passed with nothing to read. Only then is stop_ looked at, so a
      // silent client delays the destructor by about that long and no more.
      if (::poll(&p, 1, 100) == 0) {
        if (stop_) return false;
        continue;
      }
      // Reads no more than is still missing, so the start of a following request stays in the
      // socket for the next call.
      ssize_t got = ::read(fd, buf, std::min(sizeof(buf), n - out->size()));
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // Serves one connection at a time, and on it one request after another, until the client leaves,
  // an answer ends the connection or the agent is stopped.
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once the destructor has shut the listener down, and that ends the thread.
      if (fd < 0) return;
      std::string header, body;
      while (readN(fd, 4, &header)) {
        wire::Reader in(header);
        uint32_t n = 0;
        (void)in.ReadU32(&n);
        if (!readN(fd, n, &body)) break;
        // The reply function sees the body without its length, so request[0] is the message
        // number.
        std::optional<std::string> answer = reply_(body);
        // The connection stays open with nothing sent, which leaves the client waiting until its
        // own context ends.
        if (!answer) continue;  // silence
        // The bytes go out unframed, so a reply can lie about its length. With hang_up_ the close
        // that follows turns a partial answer into an end of file for the client.
        if (::write(fd, answer->data(), answer->size()) < 0 || hang_up_) break;
      }
      ::close(fd);
    }
  }

  std::string path_;
  Reply reply_;
  bool hang_up_;
  int listener_ = -1;
  // Written by the test's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The Cancellable behind the deadline is handed to the caller through keep, so it is not destroyed
// on return while the context is in use.
context::Context bounded(std::chrono::milliseconds limit, context::Cancellable* keep) {
  *keep = context::WithTimeout(context::Context::Background(), limit);
  return keep->context();
}

// An Ed25519 key made by OpenSSL, and its OpenSSH blob.
struct edKey {
  crypto::PKey key;
  std::string blob;
};

edKey makeEdKey() {
  auto key = crypto::GenerateEd25519Key();
  EXPECT_THAT(key, IsOk());
  auto der = crypto::MarshalPKIXPublicKey(key->get());
  EXPECT_THAT(der, IsOk());
  // The raw key is the last 32 bytes of its SubjectPublicKeyInfo.
  const std::string raw = der->substr(der->size() - 32);
  // The blob is two strings, type and raw key: 4 + 11 + 4 + 32 = 51 bytes.
  return {std::move(key).value(), sshString("ssh-ed25519") + sshString(raw)};
}

// The count is taken from the list itself, so it always agrees with the entries; the rows that
// need a wrong count or extra bytes build their answer by hand.
std::string identitiesAnswer(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string body(1, char(kIdentitiesAnswer));
  body += u32(static_cast<uint32_t>(keys.size()));
  for (const auto& [blob, comment] : keys) body += sshString(blob) + sshString(comment);
  return framed(body);
}

// The rows about the reference's form name a socket that does not exist. Were those checks made
// after dialling, the error would speak of connecting and the row would fail. No row reaches an
// agent, so a context without a deadline is enough.
TEST(SSHAgentReferenceTest, RefusedBeforeAnyAgentIsAsked) {
  const struct {
    std::string name;
    std::optional<std::string> socket;
    std::string rest;
    std::string want;
  } cases[] = {
      {"no SSH_AUTH_SOCK", std::nullopt, "", "ssh-agent: SSH_AUTH_SOCK is not set"},
      {"empty SSH_AUTH_SOCK", "", "#ops", "ssh-agent: SSH_AUTH_SOCK is not set"},
      {"not a fingerprint", "/nonexistent", "MD5:aa:bb", "\"MD5:aa:bb\" is not a key fingerprint"},
      {"prefix alone", "/nonexistent", "SHA256:#ops", "\"SHA256:\" is not a key fingerprint"},
      {"key id with a blank", "/nonexistent", "#ops key", "may not contain whitespace"},
      {"socket path too long", std::string(200, 'x'), "", "is not a usable socket path"},
      {"nobody listens", "/nonexistent/agent.sock", "",
       "connecting to the agent at SSH_AUTH_SOCK \"/nonexistent/agent.sock\""},
  };
  const Backend b = NewBackend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scopedSocketEnv env(c.socket);
    auto got = b.open(context::Context::Background(), c.rest, nullptr);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

// Compares Fingerprint with what ssh-keygen prints for the same key, so the expected value does
// not come from the code under test.
TEST(SSHAgentFingerprintTest, MatchesSSHKeygen) {
  if (!korvane::testing::OnPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  TempDir dir;
  auto made = RunProgram(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "c", "-f", dir / "k"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto listed = RunProgram({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", dir / "k.pub"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // "256 SHA256:... c (ED25519)"
  std::istringstream fields(listed.out);
  std::string bits, want;
  // The fingerprint is the second field of the listing, after the key size.
  fields >> bits >> want;
  std::istringstream pub(ReadFile(dir / "k.pub"));
  std::string type, b64;
  // A .pub line holds the type, the base64 of the blob and the comment; only the blob is hashed.
  pub >> type >> b64;
  auto blob = crypto::Base64Decode(b64);
  ASSERT_THAT(blob, IsOk());
  EXPECT_EQ(Fingerprint(*blob), want);
}

// Answers that a broken or hostile agent gives, each ending the opening
// with a clear error and nothing kept beyond the message bound.
TEST(SSHAgentHostileTest, BrokenAnswersEndWithAClearError) {
  const edKey key = makeEdKey();
  // One usable key whose comment is a single word, so an empty reference selects it and takes its
  // key id from the comment. The rows about signatures depend on this to get past the opening.
  const std::string list = identitiesAnswer({{key.blob, "ops-agent"}});
  // The rows up to "silence" break the answer to the key listing, so open fails. The last three
  // list the key properly and fail in Sign.
  const struct {
    std::string name;
    fakeAgent::Reply reply;
    std::string want;
    bool hang_up = false;
  } cases[] = {
      {"length over the bound", [](std::string_view) { return u32(kMaxMessageBytes + 1); },
       "over the 256 KiB limit"},
      {"huge length", [](std::string_view) { return u32(0xffffffff); }, "over the 256 KiB limit"},
      {"empty answer", [](std::string_view) { return u32(0); }, "empty answer"},
      {"short read", [](std::string_view) { return u32(100) + "abc"; },
       "closed the connection in the middle of an answer", true},
      {"wrong answer type",
       [](std::string_view) { return framed(std::string(1, char(kSignResponse))); },
       "answered a request for its keys with message 14"},
      {"failure", [](std::string_view) { return framed(std::string(1, char(kAgentFailure))); },
       "the agent refused: listing keys"},
      {"count beyond the keys",
       [](std::string_view) { return framed(std::string(1, char(kIdentitiesAnswer)) + u32(3)); },
       "cut short"},
      {"trailing bytes",
       [](std::string_view) {
         // A list of no keys is complete after its count, so the "x" is one byte too many.
         return framed(std::string(1, char(kIdentitiesAnswer)) + u32(0) + "x");
       },
       "bytes after its end"},
      {"silence", [](std::string_view) { return std::nullopt; }, "context deadline exceeded"},
      {"signature refused",
       [&](std::string_view req) -> std::optional<std::string> {
         if (req[0] == char(kRequestIdentities)) return list;
         return framed(std::string(1, char(kAgentFailure)));
       },
       "the agent refused to sign with SHA256:"},
      {"signature of another kind",
       [&](std::string_view req) -> std::optional<std::string> {
         if (req[0] == char(kRequestIdentities)) return list;
         // Two layers: the inner strings are the format and the signature, and the outer one wraps
         // them as the single blob a sign response carries.
         return framed(std::string(1, char(kSignResponse)) +
                       sshString(sshString("rsa-sha2-256") + sshString(std::string(256, 's'))));
       },
       "signed with \"rsa-sha2-256\""},
      {"signature by another key",
       [&](std::string_view req) -> std::optional<std::string> {
         if (req[0] == char(kRequestIdentities)) return list;
         // The format and the 64-byte length are both right, so hostSignature accepts this one and
         // only the self-check against the public key can refuse it.
         return framed(std::string(1, char(kSignResponse)) +
                       sshString(sshString("ssh-ed25519") + sshString(std::string(64, 's'))));
       },
       "does not verify against its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Declared after dir, so the agent is stopped before its directory goes away.
    fakeAgent agent(dir / "agent.sock", c.reply, c.hang_up);
    scopedSocketEnv env(dir / "agent.sock");
    context::Cancellable keep = context::WithCancel(context::Context::Background());
    // One limit of 300 ms covers both opening and signing. The silent row has to wait it out; the
    // others are answered at once.
    auto ctx = bounded(std::chrono::milliseconds(300), &keep);
    auto signer = NewBackend().open(ctx, "", nullptr);
    // Holds the error of whichever step fails. If both succeed it stays Ok, and the assertion
    // below fails the row.
    errors::Status got = errors::Ok();
    if (!signer.ok()) {
      got = std::move(signer).error();
    } else {
      auto sig = (*signer)->Sign(ctx, "payload");
      if (!sig.ok()) got = std::move(sig).error();
    }
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

// The context has no deadline here, so only the cancellation can end the wait; a client that
// missed it would hang the test.
TEST(SSHAgentHostileTest, CancelEndsAWaitForASilentAgent) {
  TempDir dir;
  fakeAgent agent(dir / "agent.sock", [](std::string_view) { return std::nullopt; });
  scopedSocketEnv env(dir / "agent.sock");
  context::Cancellable cancel = context::WithCancel(context::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  auto signer = NewBackend().open(cancel.context(), "", nullptr);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_THAT(signer, Not(IsOk()));
  // The text is compared whole: the context's error must come through without an "ssh-agent:"
  // prefix.
  EXPECT_EQ(signer.error().Text(), "context canceled");
}

// A real OpenSSH agent holding keys that ssh-keygen made.
class realAgent {
 public:
  explicit realAgent(const TempDir& dir)
      : socket_(dir / "agent.sock"),
        child_("/usr/bin/ssh-agent",
               Invocation{.args = {"-D", "-a", dir / "agent.sock"}, .input = "", .env = {}}) {
    // Waits for the socket file to appear, for at most 300 x 10 ms = 3 s, since the agent creates
    // it some time after the process starts.
    for (int i = 0; i < 300 && korvane::testing::Mode(socket_) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~realAgent() {
    child_.Signal(SIGTERM);
    (void)child_.Finish(std::chrono::seconds(5));
  }
  const std::string& socket() const { return socket_; }

  // Makes a key with ssh-keygen, adds it and returns its fingerprint.
  std::string Add(const TempDir& dir, const std::string& name, const std::vector<std::string>& type,
                  const std::string& comment) {
    std::vector<std::string> argv = {
        "/usr/bin/ssh-keygen", "-q", "-N", "", "-C", comment, "-f", dir / name};
    argv.insert(argv.end(), type.begin(), type.end());
    auto made = RunProgram(argv);
    EXPECT_EQ(made.status, 0) << made.err;
    // ssh-add gets this agent's socket in an environment of its own, so Add does not depend on
    // what SSH_AUTH_SOCK holds in the test.
    auto added = RunProgram("/usr/bin/ssh-add",
                            Invocation{.args = {dir / name},
                                       .input = "",
                                       .env = {"PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + socket_}});
    EXPECT_EQ(added.status, 0) << added.err;
    std::istringstream pub(ReadFile(dir / (name + ".pub")));
    std::string t, b64;
    pub >> t >> b64;
    auto blob = crypto::Base64Decode(b64);
    EXPECT_THAT(blob, IsOk());
    return Fingerprint(blob.ok() ? *blob : "");
  }

 private:
  std::string socket_;
  Child child_;
};

bool haveOpenSSH() {
  return korvane::testing::OnPath("ssh-agent") && korvane::testing::OnPath("ssh-add") &&
         korvane::testing::OnPath("ssh-keygen");
}

TEST(SSHAgentRealTest, SignsWithEd25519AndP256AndRefusesTheRest) {
  if (!haveOpenSSH()) GTEST_SKIP() << "openssh-client is not installed";
  TempDir dir;
  realAgent agent(dir);
  // The Ed25519 key is added first because the "unknown fingerprint" row below expects it at the
  // head of the list of usable keys.
  const std::string ed = agent.Add(dir, "ed", {"-t", "ed25519"}, "ops-ed");
  // The blank in this comment is deliberate: the key signs when an id is given and is refused when
  // its comment would have to serve as one.
  const std::string p256 = agent.Add(dir, "p256", {"-t", "ecdsa", "-b", "256"}, "ops p256");
  const std::string rsa = agent.Add(dir, "rsa", {"-t", "rsa", "-b", "2048"}, "ops-rsa");
  const std::string p384 = agent.Add(dir, "p384", {"-t", "ecdsa", "-b", "384"}, "ops-p384");
  scopedSocketEnv env(agent.socket());
  const Backend b = NewBackend();
  const auto ctx = context::Context::Background();

  const struct {
    std::string name;
    std::string rest;
    std::string want_key_id;
    std::string want_algorithm;
  } good[] = {
      {"Ed25519, key id from the comment", ed, "ops-ed", "ed25519"},
      {"Ed25519, key id given", ed + "#laptop-1", "laptop-1", "ed25519"},
      {"P-256, key id given", p256 + "#ops-p256", "ops-p256", "ecdsa-p256"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.name);
    auto signer = b.open(ctx, c.rest, nullptr);
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->KeyID(), c.want_key_id);
    EXPECT_EQ((*signer)->Algorithm().Text(), c.want_algorithm);
    EXPECT_EQ((*signer)->Backend(), "ssh-agent");
    EXPECT_EQ((*signer)->MaxInFlight(), 1u);
    // Several signatures over one connection, a template-sized one among them.
    for (const std::string& payload : {std::string("{\"a\":1}"), std::string(65536, 'x')}) {
      auto sig = (*signer)->Sign(ctx, payload);
      ASSERT_THAT(sig, IsOk());
      // The signature is verified again with the public key taken from the signer, so the test
      // does not rest on Sign's own self-check.
      auto pub = PublicKeyOf(**signer);
      ASSERT_THAT(pub, IsOk());
      EXPECT_TRUE(pub->Verify(payload, *sig));
    }
    EXPECT_THAT((*signer)->Close(), IsOk());
  }

  // "SHA256:AAAA" has the right prefix and text after it, so it passes the check of form and fails
  // only in the lookup. The last row counts 2 of the four keys, as RSA and P-384 are not usable.
  const struct {
    std::string name;
    std::string rest;
    std::string want;
  } bad[] = {
      {"comment is not a key id", p256, "has the comment \"ops p256\", which is not a key id"},
      {"RSA", rsa + "#x", "is a \"ssh-rsa\" key; korvane signs with Ed25519"},
      {"P-384", p384 + "#x", "is a \"ecdsa-sha2-nistp384\" key"},
      {"unknown fingerprint", "SHA256:AAAA#x",
       "no key in the agent has the fingerprint \"SHA256:AAAA\"; its usable keys: ssh-agent:" + ed},
      {"several usable keys", "", "the agent holds 2 usable keys; name one in the reference"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto signer = b.open(ctx, c.rest, nullptr);
    ASSERT_THAT(signer, Not(IsOk()));
    EXPECT_NE(signer.error().Text().find(c.want), std::string::npos) << signer.error().Text();
  }
}

TEST(SSHAgentRealTest, TheOnlyUsableKeyNeedsNoFingerprint) {
  if (!haveOpenSSH()) GTEST_SKIP() << "openssh-client is not installed";
  TempDir dir;
  realAgent agent(dir);
  scopedSocketEnv env(agent.socket());
  auto empty = NewBackend().open(context::Context::Background(), "", nullptr);
  ASSERT_THAT(empty, Not(IsOk()));
  EXPECT_NE(empty.error().Text().find("holds no Ed25519 or ECDSA P-256 key (it holds no key"),
            std::string::npos)
      << empty.error().Text();
  // The RSA key goes in ahead of the Ed25519 key, so a choice of simply the first key listed would
  // fail here.
  agent.Add(dir, "rsa", {"-t", "rsa", "-b", "2048"}, "ops-rsa");
  const std::string ed = agent.Add(dir, "ed", {"-t", "ed25519"}, "ops-ed");
  // With no fingerprint before the "#", the only usable key is taken, and the id given replaces
  // its comment "ops-ed".
  auto signer = NewBackend().open(context::Context::Background(), "#fleet-1", nullptr);
  ASSERT_THAT(signer, IsOk());
  EXPECT_EQ((*signer)->KeyID(), "fleet-1");
  EXPECT_NE((*signer)->Reference()->find(ed), std::string::npos);
}

}  // namespace
}  // namespace korvane::signing::backend::sshagent
