/*
 * Exercises the provisioning template's path on a host: the interlock on the record file, the
 * record's encoding, signature checking against trusted signers, and the application through
 * cloud-init. The apply tests hand one bundle of arguments to a local overload, which fills in the
 * options and calls the real function with a fake or the real stage runner behind it. Temporary
 * directories and files hold state, seed, output and logs, so a test can look at the disk during
 * the run as well as after it. The order being held to is record first, then seed, then stages,
 * with the seed gone and the record still there whatever the outcome. The last groups repeat this
 * with two competing processes and with the real program path under a private mount.
 */
#include "internal/agent/bootstrap.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/agent/test_util.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/log/log.h"
#include "internal/run/internal.h"
#include "internal/signing/test_util.h"
#include "internal/sys/sys.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::agent {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// The arguments of one application, gathered so cases can vary one of them.
struct applyCall {
  std::string state_dir;
  std::string seed_dir;
  // Left empty by RealCloudInitTest, where the real stages run in place of a fake.
  cloudInitRunner run_cloud_init;
  protocol::Bootstrap bootstrap;
  // Stands for the key that verified the template; its key_id is what the record must carry,
  // whatever the template itself says.
  signing::PublicKey key;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The agent:: qualifier picks the function declared in the header, which takes the options, and
// not this overload.
errors::Status applyBootstrap(const context::Context& ctx, std::string_view host_id,
                              const applyCall& call) {
  EnrollOptions options;
  options.state_dir = call.state_dir;
  options.seed_dir = call.seed_dir;
  options.run_cloud_init = call.run_cloud_init;
  return agent::applyBootstrap(ctx, host_id, options, call.bootstrap, call.key, call.out, call.err);
}

using agenttest::Drain;
using agenttest::Put;
using agenttest::Slurp;
using korvane::testing::Mode;
using korvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whatever stands under the record's name refuses, and the content decides the message alone. A
// record that parses yields the template's name and instant, one that doesn't yields the general
// refusal, and a name that can't be opened as a plain file yields "cannot read". The one way to
// pass is for nothing to be there.
TEST(BootstrapInterlock, AnyRecordFileRefuses) {
  struct Case {
    const char* what;
    // null: no file; "<dir>", "<fifo>": one of that name; "<dangling>": a
    // link to nothing; "<link>": a link to a valid record elsewhere.
    const char* content;
    // Compared as a prefix, since the path and any detail follow it.
    const char* want;  // empty: passes
  };
  // The rows with a good name and one bad member show that a record is taken whole or not at all:
  // the name "old" is not quoted when the version is 2.5 or 18446744073709551615, which is 2^64-1
  // and too large for int64_t. In the row with an offset, 09:06:24.5+02:00 is reported as
  // 09:06:24+02:00, so the fraction is dropped and the offset kept, and the line break in the name
  // is shown escaped.
  const Case cases[] = {
      {"absent", nullptr, ""},
      {"empty", "", "agent: a bootstrap template has already been applied on this host (see "},
      {"not JSON", "{not json", "agent: a bootstrap template has already been applied"},
      {"JSON without a name", "{\"version\": 3}",
       "agent: a bootstrap template has already been applied"},
      {"a name of the wrong type", "{\"name\": 7}",
       "agent: a bootstrap template has already been applied"},
      {"other members of the wrong types", R"({"name":"old","version":"seven","body":42})",
       "agent: a bootstrap template has already been applied on this host (see "},
      {"a version with a fraction", R"({"name":"old","version":2.5})",
       "agent: a bootstrap template has already been applied on this host (see "},
      {"a version beyond 64 bits", R"({"name":"old","version":18446744073709551615})",
       "agent: a bootstrap template has already been applied on this host (see "},
      {"an empty instant", R"({"name":"old","appliedAt":""})",
       "agent: a bootstrap template has already been applied on this host (see "},
      {"a null instant is the zero time", R"({"name":"old","appliedAt":null})",
       "agent: the template \"old\" was already applied on this host at 0001-01-01T00:00:00Z"},
      {"null members are absent", R"({"name":"old","version":null,"body":null})",
       "agent: the template \"old\" was already applied on this host at 0001-01-01T00:00:00Z"},
      {"valid, in another offset",
       "{\"name\": \"web\\n1\", \"appliedAt\": \"2026-08-29T09:06:24.5+02:00\"}",
       "agent: the template \"web\\n1\" was already applied on this host at "
       "2026-08-29T09:06:24+02:00 (see "},
      {"valid, in UTC", "{\"name\": \"web\", \"appliedAt\": \"2026-08-29T07:06:24.123456789Z\"}",
       "agent: the template \"web\" was already applied on this host at 2026-08-29T07:06:24Z"},
      {"a directory", "<dir>", "agent: cannot read the bootstrap record at "},
      {"a FIFO, never waited on", "<fifo>", "agent: cannot read the bootstrap record at "},
      // A link is never read through; it stands there, so it refuses.
      {"a dangling link", "<dangling>", "agent: cannot read the bootstrap record at "},
      {"a link to a record", "<link>", "agent: cannot read the bootstrap record at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row, so no file, link or FIFO is left over from the row before.
    TempDir state;
    const std::string record = state / "bootstrap-applied.json";
    // The null check has to come first, because building a std::string from a null pointer is
    // undefined.
    if (c.content != nullptr && std::string(c.content) == "<dir>") {
      ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    } else if (c.content != nullptr && std::string(c.content) == "<fifo>") {
      ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    } else if (c.content != nullptr && std::string(c.content) == "<dangling>") {
      ASSERT_EQ(::symlink((state / "nowhere").c_str(), record.c_str()), 0);
    } else if (c.content != nullptr && std::string(c.content) == "<link>") {
      // The target is readable and names a template, so following the link would give the "already
      // applied" message; the "cannot read" one that the row wants shows that it was not followed.
      Put(state / "elsewhere", R"({"name":"web"})", 0600);
      ASSERT_EQ(::symlink((state / "elsewhere").c_str(), record.c_str()), 0);
    } else if (c.content != nullptr) {
      Put(record, c.content, 0600);
    }
    // On the FIFO row a plain blocking open for reading would hang here, as nothing ever opens the
    // other end.
    auto got = checkBootstrapInterlock(state.path());
    if (*c.want == '\0') {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    // Each refusal has to name the record's path, so an operator can find what is blocking the
    // host.
    EXPECT_THAT(got.error().Text(), HasSubstr(record));
  }
}

TEST(BootstrapInterlock, UnreadableRecordRefuses) {
  // Root passes over the permission bits, so the read would succeed and the refusal would be the
  // ordinary one.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
  TempDir state;
  const std::string record = state / "bootstrap-applied.json";
  // The content is a valid record, which leaves the mode as the sole reason for the failure.
  Put(record, "{\"name\": \"web\"}", 0000);
  auto got = checkBootstrapInterlock(state.path());
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_THAT(got.error().Text(),
              StartsWith("agent: cannot read the bootstrap record at " + record +
                         ", so whether a template has already been applied here is unknown; "
                         "refusing rather than risking a second application: "));
}

// The whole text is compared because the order of members, the indentation and the closing newline
// are all part of the format. With version 0 the member is missing altogether; with 4 it comes
// back between name and body.
TEST(BootstrapRecord, MembersInOrderVersionOmittedWhenZero) {
  bootstrapRecord record{.name = "web",
                         .version = 0,
                         .body = "#cloud-config\n",
                         .signer_key_id = "ops",
                         .verified_against = "/etc/korvane/trusted-signers",
                         .applied_at = *text::Time::FromUnix(1788159984, 500000000)};
  auto got = encodeBootstrapRecord(record);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got,
            "{\n  \"name\": \"web\",\n  \"body\": \"#cloud-config\\n\",\n  \"signerKeyId\": "
            "\"ops\",\n  \"verifiedAgainst\": \"/etc/korvane/trusted-signers\",\n  "
            "\"appliedAt\": \"2026-08-31T07:06:24.5Z\"\n}\n");
  record.version = 4;
  got = encodeBootstrapRecord(record);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, HasSubstr("\"name\": \"web\",\n  \"version\": 4,\n  \"body\""));
}

// Zeros at the end of the nine-digit fraction are trimmed: 120000000 ns gives .12, 1 ns needs all
// nine digits, and 0 loses the decimal point too.
TEST(BootstrapRecord, AppliedAtFraction) {
  struct Case {
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, "2026-08-31T07:06:24Z"},
      {1, "2026-08-31T07:06:24.000000001Z"},
      {120000000, "2026-08-31T07:06:24.12Z"},
      {999999999, "2026-08-31T07:06:24.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatAppliedAt(*text::Time::FromUnix(1788159984, c.nanos)), c.want);
  }
}

// Ties the encoder to the reader: what encodeBootstrapRecord writes must be parsed by
// checkBootstrapInterlock well enough to name the template. If the two drifted apart, the host
// would still refuse, but with the general message.
TEST(BootstrapRecord, WrittenRecordClosesTheInterlock) {
  TempDir state;
  bootstrapRecord record{.name = "db",
                         .version = 2,
                         .body = "x",
                         .signer_key_id = "ops",
                         .verified_against = "/etc/korvane/trusted-signers",
                         .applied_at = *text::Time::FromUnix(1788159984, 7)};
  auto encoded = encodeBootstrapRecord(record);
  ASSERT_THAT(encoded, IsOk());
  Put(state / "bootstrap-applied.json", *encoded, 0600);
  auto got = checkBootstrapInterlock(state.path());
  ASSERT_THAT(got, Not(IsOk()));
  // The record holds 7 ns, yet the message stops at whole seconds. This is the full text,
  // including the ending that the prefix checks above leave out.
  EXPECT_EQ(got.error().Text(),
            "agent: the template \"db\" was already applied on this host at "
            "2026-08-31T07:06:24Z (see " +
                (state / "bootstrap-applied.json") + "); templates are applied at most once");
}

// Padding is required: "YWI=" decodes to the two bytes "ab", while the same text without "=" is
// refused, and so is a character outside the alphabet. An empty signature gets its own message and
// not a decoding error.
TEST(DecodeSignature, Forms) {
  struct Case {
    const char* text;
    const char* want_error;  // empty: decodes
  };
  const Case cases[] = {
      {"", "agent: the signed payload carries no signature"},
      {"YWJj", ""},
      {"YWI=", ""},
      {"YWI", "agent: the signature is not valid base64: "},
      {"YW*=", "agent: the signature is not valid base64: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeSignature(c.text);
    if (*c.want_error == '\0') {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got.error().Text(), StartsWith(c.want_error));
      if (*c.text == '\0') {
        // Nothing is appended to this message, so it can be compared whole; the decoding errors go
        // on with a detail after the colon.
        EXPECT_EQ(got.error().Text(), c.want_error);
      }
    }
  }
}

class VerifyBootstrapTest : public ::testing::Test {
 protected:
  // verifyBootstrap takes the signers by pointer, so tests keep this object alive across the call.
  struct Signed {
    protocol::Bootstrap bootstrap;
    signing::SignerSet signers;
  };

  // A template signed by `signer` as the template-signing command does it,
  // against a trusted-signers file listing `other` first, then `signer`.
  static Signed Make(const signing::testing::TestKey& signer, const char* algorithm,
                     const signing::testing::TestKey& other, const char* other_algorithm) {
    // The body mixes quotes, a tab, trailing blanks and a literal backslash followed by u0007, to
    // test both the canonical form that is signed and the quoted form that is shown. The
    // signer_key_id matches no listed key, so verification can't be relying on it.
    protocol::Bootstrap b{.name = "web",
                          .version = 3,
                          .body = "#cloud-config\nruncmd: [\"echo\", \"\\u0007\"]\n\t \n",
                          .signature = "",
                          .signer_key_id = "ignored"};
    // The signature is made over the canonical bytes of SignedPayload() and filled in afterwards.
    // EXPECT is used here because the ASSERT macros return without a value, which this function
    // can't do.
    auto payload = canonical::Marshal(b.SignedPayload());
    EXPECT_THAT(payload, IsOk());
    b.signature = signing::testing::Base64(signer.Sign(*payload));
    const std::string content = std::string(other_algorithm) + " " +
                                signing::testing::Base64(other.der) + " first\n" + algorithm + " " +
                                signing::testing::Base64(signer.der) + " second file\n";
    auto set = signing::ParseSigners(content, "trusted");
    EXPECT_THAT(set, IsOk());
    return {b, *set};
  }

  TempDir state_;
};

// The signing key is listed second, so verification has to go on after the first key fails to
// match. In the P-256 row the first key is of another algorithm as well, which must not end the
// search either.
TEST_F(VerifyBootstrapTest, SecondTrustedKeyVerifiesAndIsShown) {
  struct Case {
    const char* what;
    signing::testing::TestKey signer;
    const char* algorithm;
  };
  Case cases[] = {
      {"Ed25519", signing::testing::NewEd25519(), "ed25519"},
      {"P-256", signing::testing::NewEC("P-256"), "ecdsa-p256"},
  };
  const auto other = signing::testing::NewEd25519();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Signed s = Make(c.signer, c.algorithm, other, "ed25519");
    std::FILE* out = std::tmpfile();
    std::FILE* logs = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(logs, nullptr);
    {
      // Log lines go to this file while the object lives; the inner block ends it before the file
      // is drained and closed.
      log::Installed installed(logs);
      auto key = verifyBootstrap(state_.path(), &s.signers, s.bootstrap, out);
      ASSERT_THAT(key, IsOk());
      EXPECT_EQ(key->key_id, "second");
      EXPECT_EQ(key->String(), "second (file)");
    }
    EXPECT_EQ(Drain(out),
              "\n--- bootstrap template \"web\", signed by second (file) ---\n"
              "\"#cloud-config\\nruncmd: [\\\"echo\\\", \\\"\\\\u0007\\\"]\\n\\t \\n\"\n"
              "--- end of template ---\n\n");
    const std::string logged = Drain(logs);
    EXPECT_THAT(logged, HasSubstr("bootstrap template verified"));
    EXPECT_THAT(logged, HasSubstr("version=3"));
    EXPECT_THAT(logged, HasSubstr("bytes=" + std::to_string(s.bootstrap.body.size())));
    // The log identifies the template by size and digest, so an entry can be matched to a body
    // later.
    EXPECT_THAT(logged, HasSubstr(canonical::DigestBytes(s.bootstrap.body)));
    std::fclose(out);
    std::fclose(logs);
  }
}

// The rows mark out the signed payload: changing the name or a single blank in the body breaks the
// signature, while version and signer_key_id can change freely. Code that uses those two must
// therefore not treat them as vouched for by the signer.
TEST_F(VerifyBootstrapTest, WhatIsSignedAndWhatIsNot) {
  const auto key = signing::testing::NewEd25519();
  const auto other = signing::testing::NewEC("P-256");
  struct Case {
    const char* what;
    void (*change)(protocol::Bootstrap&);
    const char* want_error;  // empty: verifies
  };
  const Case cases[] = {
      {"version changed", [](protocol::Bootstrap& b) { b.version = 99; }, ""},
      {"key id changed", [](protocol::Bootstrap& b) { b.signer_key_id = "first"; }, ""},
      {"name changed", [](protocol::Bootstrap& b) { b.name = "web2"; },
       "agent: the bootstrap template is not signed by any key in /etc/korvane/trusted-signers: "},
      {"body changed", [](protocol::Bootstrap& b) { b.body += " "; },
       "agent: the bootstrap template is not signed by any key in /etc/korvane/trusted-signers: "},
      {"empty signature", [](protocol::Bootstrap& b) { b.signature.clear(); },
       "agent: the signed payload carries no signature"},
      {"unpadded signature",
       [](protocol::Bootstrap& b) {
         while (!b.signature.empty() && b.signature.back() == '=') b.signature.pop_back();
       },
       "agent: the signature is not valid base64: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Signed afresh for each row, so one change does not carry over to the next.
    Signed s = Make(key, "ed25519", other, "ecdsa-p256");
    // 64 bytes are 21 groups of three and one byte over, so the base64 text is 88 characters long
    // and ends in "==". Without padding to strip, the unpadded row would change nothing.
    ASSERT_EQ(s.bootstrap.signature.back(), '=');  // an Ed25519 signature is 64 bytes
    c.change(s.bootstrap);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    auto got = verifyBootstrap(state_.path(), &s.signers, s.bootstrap, out);
    if (*c.want_error == '\0') {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got.error().Text(), StartsWith(c.want_error));
      EXPECT_EQ(Drain(out), "") << "nothing is shown for a refused template";
    }
    std::fclose(out);
  }
}

// A missing signer set and an empty one must be refused alike, under the same error value, and a
// record refuses even when the signature is good.
TEST_F(VerifyBootstrapTest, RefusesWithoutTrustAnchorOrWithRecord) {
  Signed s =
      Make(signing::testing::NewEd25519(), "ed25519", signing::testing::NewEd25519(), "ed25519");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  signing::SignerSet empty;
  // The list in the loop below needs its elements to be of one type, hence a typed null here and
  // the cast on the other element.
  const signing::SignerSet* absent = nullptr;
  for (const signing::SignerSet* set : {absent, static_cast<const signing::SignerSet*>(&empty)}) {
    auto got = verifyBootstrap(state_.path(), set, s.bootstrap, out);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_TRUE(errors::Is(got.error(), ErrNoTrustAnchor));
    EXPECT_EQ(got.error().Text(),
              "agent: no trusted signers: refusing to apply a template with no trust anchor");
  }
  // An empty file is enough, since the presence of the record counts and not its content.
  Put(state_ / "bootstrap-applied.json", "", 0600);
  auto got = verifyBootstrap(state_.path(), &s.signers, s.bootstrap, out);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_THAT(got.error().Text(),
              StartsWith("agent: a bootstrap template has already been applied on this host"));
  // One file collected the output of all three calls, so this covers each refusal.
  EXPECT_EQ(Drain(out), "");
  std::fclose(out);
}

class ApplyBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    logs_ = std::tmpfile();
    ASSERT_TRUE(out_ && err_ && logs_);
    // Built after the file is open, because it is given that file to write to.
    installed_.emplace(logs_);
  }
  void TearDown() override {
    // Has to go before logs_ is closed, or the logger would be left holding a closed file.
    installed_.reset();
    std::fclose(out_);
    std::fclose(err_);
    std::fclose(logs_);
  }

  applyCall Input(cloudInitRunner run) {
    applyCall in;
    in.state_dir = state_.path();
    // The directory is not created here, so applyBootstrap has to cope with its absence; one test
    // creates it beforehand to check the mode.
    in.seed_dir = seed_ / "nocloud";
    in.run_cloud_init = std::move(run);
    // The trailing blanks and empty line show whether the body reaches user-data byte for byte.
    // The signer_key_id differs from the key_id below, so the record reveals which of the two was
    // used.
    in.bootstrap = {.name = "web",
                    .version = 5,
                    .body = "#cloud-config\n  trailing  \t\n\n",
                    .signature = "",
                    .signer_key_id = "server-said"};
    in.key.key_id = "ops";
    in.key.backend = "file";
    in.out = out_;
    in.err = err_;
    return in;
  }
  std::string Record() const { return state_ / "bootstrap-applied.json"; }
  std::string Seed(const char* name) const { return seed_ / ("nocloud/" + std::string(name)); }

  TempDir state_;
  TempDir seed_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::FILE* logs_ = nullptr;
  std::optional<log::Installed> installed_;
};

TEST_F(ApplyBootstrapTest, RecordsSeedsRunsAndCleansUp) {
  std::optional<std::string> user_data, meta_data, record_seen;
  int seed_mode = 0;
  // The fake runs in the middle of applyBootstrap, the one point at which the seed can be seen on
  // disk. It stores what it finds and the checks follow after the return.
  applyCall in = Input([&](const context::Context&) {
    user_data = Slurp(Seed("user-data"));
    meta_data = Slurp(Seed("meta-data"));
    record_seen = Slurp(Record());
    seed_mode = Mode(seed_ / "nocloud");
    return errors::Ok();
  });
  // Made in advance with a wider mode, so that the 0700 expected later proves an existing
  // directory is tightened and not just a new one created that way.
  ASSERT_EQ(::mkdir((seed_ / "nocloud").c_str(), 0755), 0);
  auto got = applyBootstrap(context::Context::Background(), "h0123", in);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(user_data, in.bootstrap.body);
  EXPECT_EQ(meta_data, "instance-id: korvane-bootstrap-h0123\n");
  EXPECT_EQ(seed_mode, 0700);
  ASSERT_TRUE(record_seen.has_value()) << "the record is written before cloud-init runs";
  auto record = jsonio::Parse(*record_seen);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ((*record)["name"], "web");
  EXPECT_EQ((*record)["version"], 5);
  // Taken from the key that verified the template, not from the "server-said" in the template.
  EXPECT_EQ((*record)["signerKeyId"], "ops");
  EXPECT_EQ((*record)["verifiedAgainst"], "/etc/korvane/trusted-signers");
  // The instant is the time of the run, so only its UTC form can be checked.
  EXPECT_THAT((*record)["appliedAt"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_EQ(Mode(Record()), 0600);
  EXPECT_FALSE(Slurp(Seed("user-data")).has_value());
  EXPECT_FALSE(Slurp(Seed("meta-data")).has_value());
  EXPECT_EQ(Drain(out_),
            "Recorded the template in " + Record() +
                "; applying it via cloud-init now.\nBootstrap template \"web\" applied.\n");
  const std::string logged = Drain(logs_);
  EXPECT_THAT(logged, HasSubstr("bootstrap recorded before execution"));
  EXPECT_THAT(logged, HasSubstr("bootstrap applied"));
  // The interlock is now closed for good.
  EXPECT_THAT(checkBootstrapInterlock(state_.path()), Not(IsOk()));
}

// Covers a failure at each step: creating the record, writing the seed and running cloud-init.
// From the second step on, the error also points to the record, because the host is by then closed
// to another template although nothing was completed.
TEST_F(ApplyBootstrapTest, FailuresKeepTheRecordAndRemoveTheSeed) {
  struct Case {
    const char* what;
    const char* host_id;
    bool pre_record;  // another enrolment recorded first
    bool cloud_init_fails;
    const char* want;
    bool ran;
  };
  // In the second row "h-1" fails on its hyphen. The record has already been written by then, so
  // even a refusal that never reaches cloud-init uses up the host's one application.
  const Case cases[] = {
      {"record exists", "h1", true, false, "agent: another enrolment recorded a bootstrap at ",
       false},
      {"bad host id", "h-1", false, false,
       "agent: refusing to write a cloud-init seed for the host id \"h-1\", which is not letters "
       "and digits only, at most 64 of them\nThe record at ",
       false},
      {"cloud-init fails", "h1", false, true,
       "agent: cloud-init did not complete: boom\nThe record at ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share the fixture's state directory, and a record left from the row before would
    // make each later one fail as "another enrolment".
    std::remove(Record().c_str());
    if (c.pre_record) Put(Record(), "{\"name\": \"first\"}", 0600);
    bool ran = false;
    applyCall in = Input([&](const context::Context&) -> errors::Status {
      ran = true;
      if (c.cloud_init_fails) return errors::Error("boom");
      return errors::Ok();
    });
    auto got = applyBootstrap(context::Context::Background(), c.host_id, in);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    EXPECT_EQ(ran, c.ran);
    if (c.pre_record) {
      // The cause has to stay reachable through the added text, so callers can tell a lost race
      // from other failures.
      EXPECT_TRUE(errors::Is(got.error(), sys::ErrExist));
      EXPECT_EQ(Slurp(Record()), "{\"name\": \"first\"}") << "never rewritten";
    } else {
      EXPECT_THAT(got.error().Text(), HasSubstr(Record()));
      ASSERT_TRUE(Slurp(Record()).has_value()) << "the record stands";
      EXPECT_THAT(*Slurp(Record()), HasSubstr("\"name\": \"web\""));
    }
    EXPECT_FALSE(Slurp(Seed("user-data")).has_value());
    EXPECT_FALSE(Slurp(Seed("meta-data")).has_value());
  }
}

// cloud-init stages through the real runner code over a test allow-list: a
// shell script stands in for cloud-init.
class CloudInitStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    logs_ = std::tmpfile();
    ASSERT_TRUE(out_ && err_ && logs_);
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
    std::fclose(logs_);
  }

  // The fake appends its arguments to a log, then exits as `exits` says for
  // the stage named by its arguments.
  errors::Status Run(const context::Context& ctx, const std::string& exits) {
    const std::string script = dir_ / "cloud-init";
    // The caller's text becomes the arms of a shell case over the joined arguments, and a stage
    // that matches no arm exits 0. The pattern init matches the second stage alone, as the first
    // is "init --local"; a pattern with a blank in it needs its own quotes.
    Put(script,
        "#!/bin/sh\necho \"$*\" >> " + (dir_ / "calls") +
            "\necho \"out $*\"\necho \"err $*\" >&2\ncase \"$*\" in\n" + exits + "\nesac\nexit 0\n",
        0755);
    // The script's path is the whole allow-list, so the stages go through the ordinary check and
    // start-up code without touching the host's cloud-init.
    run::testRunner runner({script});
    // Holds the runner by reference, which works because both live until runCloudInitWith returns.
    commandRunner command = [&runner](const context::Context& c, std::chrono::nanoseconds limit,
                                      const std::optional<std::vector<std::string>>& env,
                                      std::string_view dir, run::Program program,
                                      const std::vector<std::string>& args) {
      return runner.CommandWith(c, limit, env, dir, program, args);
    };
    log::Installed installed(logs_);
    return runCloudInitWith(ctx, command, script, out_, err_);
  }
  std::string Calls() const { return Slurp(dir_ / "calls").value_or(""); }

  TempDir dir_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::FILE* logs_ = nullptr;
};

// Status 2 is logged as a warning and the sequence goes on; another non-zero status or death by a
// signal ends it. The calls file proves the stop: a failure in "modules --mode=config" leaves
// three lines, one in "init --local" leaves one.
TEST_F(CloudInitStagesTest, ExitStatuses) {
  const std::string all = "init --local\ninit\nmodules --mode=config\nmodules --mode=final\n";
  struct Case {
    const char* what;
    const char* exits;
    const char* calls;
    const char* want_error;  // empty: success
    const char* want_log;
  };
  const Case cases[] = {
      {"all succeed", "*) exit 0;;", "", "", ""},
      {"status 2 is a warning", "init) exit 2;;", "", "",
       "msg=\"cloud-init reported recoverable errors\" stage=init"},
      {"status 1 stops", "\"modules --mode=config\") exit 1;;",
       "init --local\ninit\nmodules --mode=config\n", "cloud-init [modules --mode=config]: ", ""},
      {"status 3 on the first stage stops", "\"init --local\") exit 3;;", "init --local\n",
       "cloud-init [init --local]: ", ""},
      {"a signal stops", "init) kill -9 $$;;", "init --local\ninit\n", "cloud-init [init]: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script appends, so the calls of the row before would otherwise be counted again.
    std::remove((dir_ / "calls").c_str());
    std::rewind(logs_);
    auto got = Run(context::Context::Background(), c.exits);
    const std::string want_calls = *c.calls == '\0' ? all : c.calls;
    EXPECT_EQ(Calls(), want_calls);
    if (*c.want_error == '\0') {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got.error().Text(), StartsWith(c.want_error));
    }
    if (*c.want_log != '\0') {
      EXPECT_THAT(Drain(logs_), HasSubstr(c.want_log));
    }
  }
}

// The stages' standard output and standard error must stay apart, each in stage order.
TEST_F(CloudInitStagesTest, OutputCopiedAfterEachStage) {
  auto got = Run(context::Context::Background(), "*) exit 0;;");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(Drain(out_),
            "out init --local\nout init\nout modules --mode=config\nout modules --mode=final\n");
  EXPECT_EQ(Drain(err_),
            "err init --local\nerr init\nerr modules --mode=config\nerr modules --mode=final\n");
}

TEST_F(CloudInitStagesTest, CancellationStopsTheSequence) {
  using namespace std::chrono_literals;
  // One deadline spans the whole sequence, not each stage: "init --local" has to finish within the
  // 300 ms, and "init" then sleeps past it.
  context::Cancellable cancellable = context::WithTimeout(context::Context::Background(), 300ms);
  // With exec the sleep replaces the shell, so the process to be stopped is the sleeper itself and
  // no child is left behind it.
  auto got = Run(cancellable.context(), "init) exec sleep 30;;");
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_THAT(got.error().Text(), StartsWith("cloud-init [init]: "));
  // The later stages must not start once the context has ended.
  EXPECT_EQ(Calls(), "init --local\ninit\n");
}

// Exit statuses of a racing applier.
constexpr int kApplied = 0;
// Kept apart from other failures, so that a loser which fails for the wrong reason does not pass
// for a proper refusal.
constexpr int kRefusedFirst = 3;
constexpr int kOtherFailure = 4;

// Waits at the barrier, then applies; cloud-init is a fake that appends to ran.
[[noreturn]] void RaceChild(int barrier, const std::string& state, const std::string& seed,
                            const std::string& ran) {
  char byte;
  // No byte is ever sent: the read returns 0 once the last write end of the pipe is closed, which
  // releases both children together. Only an interrupted read is retried.
  while (::read(barrier, &byte, 1) < 0 && errno == EINTR) {
  }
  applyCall in;
  in.state_dir = state;
  in.seed_dir = seed;
  in.run_cloud_init = [&ran](const context::Context&) -> errors::Status {
    // Opened for appending, so two runs would leave "xx" where one would overwrite the other
    // without O_APPEND.
    const int fd = ::open(ran.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return errors::Error("fake cloud-init failed");
    ::close(fd);
    return errors::Ok();
  };
  in.bootstrap = {.name = "web", .version = 0, .body = "b", .signature = "", .signer_key_id = ""};
  in.key.key_id = "ops";
  std::FILE* sink = std::fopen("/dev/null", "w");
  in.out = sink;
  in.err = sink;
  auto got = applyBootstrap(context::Context::Background(), "h1", in);
  if (got.ok()) ::_exit(kApplied);
  // Both the error value and the start of the text have to match; rfind with position 0 looks at
  // the beginning alone.
  const bool first =
      errors::Is(got.error(), sys::ErrExist) &&
      got.error().Text().rfind("agent: another enrolment recorded a bootstrap", 0) == 0;
  ::_exit(first ? kRefusedFirst : kOtherFailure);
}

// Two processes apply to the same state directory at once. Exclusive creation of the record has to
// choose one winner, and the loser must stop before it reaches cloud-init.
TEST(BootstrapRace, ExactlyOneOfTwoProcessesRecordsAndRuns) {
  // Which process gets there first depends on scheduling, so a single round could pass by luck.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string ran = dir / "ran";
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(barrier[1]);
        // The child closes its copy of the write end first, or the barrier would never reach end
        // of file. RaceChild leaves by _exit, so a child neither continues this loop nor runs the
        // destructor of dir, which the parent still needs.
        RaceChild(barrier[0], dir.path(), dir / "seed", ran);
      }
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // both start at once
    int applied = 0, refused = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child killed by a signal has no exit status to read, so that is ruled out first.
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == kApplied) ++applied;
      if (WEXITSTATUS(status) == kRefusedFirst) ++refused;
    }
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(Slurp(ran), "x") << "cloud-init ran exactly once";
    EXPECT_TRUE(Slurp(dir / "bootstrap-applied.json").has_value());
  }
}

// The real runner and the real program path: inside a private mount
// namespace an overlay on /usr/bin adds a fake cloud-init that records its
// arguments, environment and the seed it finds, and exits as told.
class RealCloudInitTest : public ::testing::Test {
 protected:
  // Differs from the 0 and 1 that report the result of the application, so the parent can tell an
  // unsuitable environment from a failure.
  static constexpr int kNoNamespace = 77;

  struct Outcome {
    bool skipped = false;
    bool ok = false;
    // Passed through a file, since the child's memory is not shared and its exit status has room
    // for success or failure only.
    std::string error;
  };

  // Applies a template in a forked child, so the overlay on /usr/bin exists in that child's mount
  // namespace and ends with it. Both directories must have been emplaced, and dir_ must be new for
  // each call because upper and work are created here.
  Outcome Apply(const std::string& exits, std::chrono::nanoseconds timeout) {
    const std::string upper = *dir_ / "upper";
    const std::string work = *dir_ / "work";
    EXPECT_EQ(::mkdir(upper.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(work.c_str(), 0755), 0);
    const std::string seed = *dir_ / "seed";
    // The calls are appended, while the environment and the seed are overwritten at each stage, so
    // those two files show what the last stage to start saw.
    Put(upper + "/cloud-init",
        "#!/bin/sh\necho \"$*\" >> " + (*dir_ / "calls") + "\nenv | sort > " + (*dir_ / "env") +
            "\ncat " + seed + "/user-data " + seed + "/meta-data > " + (*dir_ / "seen") +
            "\ncase \"$*\" in\n" + exits + "\nesac\nexit 0\n",
        0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // This needs privileges that an ordinary user usually lacks. Making the mounts private next
      // keeps the overlay from spreading back to the host's own namespace.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(kNoNamespace);
      }
      // The upper layer adds the fake cloud-init and the rest of /usr/bin still shows through from
      // below, which the script needs for sort and cat. The work directory sits beside the upper
      // one because overlayfs wants both on the same filesystem.
      const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) {
        ::_exit(kNoNamespace);
      }
      // run_cloud_init stays unset, so the application goes through the real stage runner and
      // program path.
      applyCall in;
      in.state_dir = state_->path();
      in.seed_dir = seed;
      in.bootstrap = {.name = "web",
                      .version = 1,
                      .body = "#cloud-config\n",
                      .signature = "",
                      .signer_key_id = ""};
      in.key.key_id = "ops";
      std::FILE* sink = std::fopen("/dev/null", "w");
      in.out = sink;
      in.err = sink;
      // The limit covers the whole application, record and seed included, not one stage.
      context::Cancellable ctx = context::WithTimeout(context::Context::Background(), timeout);
      auto got = applyBootstrap(ctx.context(), "h0123", in);
      Put(*dir_ / "error", got.ok() ? "" : got.error().Text());
      ::_exit(got.ok() ? 0 : 1);
    }
    Outcome out;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) {
      out.skipped = true;
      return out;
    }
    out.ok = WEXITSTATUS(status) == 0;
    out.error = Slurp(*dir_ / "error").value_or("");
    return out;
  }
  std::string Read(const char* name) const { return Slurp(*dir_ / name).value_or(""); }

  // Optional so that each row can replace them with new, empty directories.
  std::optional<TempDir> dir_;
  std::optional<TempDir> state_;
};

TEST_F(RealCloudInitTest, StagesThroughTheRunner) {
  using namespace std::chrono_literals;
  const std::string all = "init --local\ninit\nmodules --mode=config\nmodules --mode=final\n";
  struct Case {
    const char* what;
    const char* exits;
    std::chrono::nanoseconds timeout;
    const char* calls;       // empty: all four
    const char* want_error;  // empty: success
  };
  const Case cases[] = {
      {"all succeed", "*) exit 0;;", 60s, "", ""},
      {"status 2 goes on", "init) exit 2;;", 60s, "", ""},
      {"status 1 stops", "\"modules --mode=config\") exit 1;;", 60s,
       "init --local\ninit\nmodules --mode=config\n",
       "agent: cloud-init did not complete: cloud-init [modules --mode=config]: "},
      {"cancelled during a stage", "init) exec sleep 30;;", 500ms, "init --local\ninit\n",
       "agent: cloud-init did not complete: cloud-init [init]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.emplace();
    state_.emplace();
    const Outcome got = Apply(c.exits, c.timeout);
    // Leaves the whole test at the first row, as the other rows need the same namespace.
    if (got.skipped) GTEST_SKIP() << "no private mount namespace with an overlay on /usr/bin here";
    EXPECT_EQ(Read("calls"), *c.calls == '\0' ? all : c.calls);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(got.ok) << got.error;
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_THAT(got.error, StartsWith(c.want_error));
    }
    // The body comes first and meta-data follows directly after it, which shows that both files
    // were in place while a stage ran, even in the rows that fail or are cancelled.
    EXPECT_EQ(Read("seen"), "#cloud-config\ninstance-id: korvane-bootstrap-h0123\n");
    // The variables are looked for in what the script itself received, so this covers the
    // environment the real runner passes on.
    EXPECT_THAT(Read("env"), HasSubstr("LC_ALL="));
    EXPECT_THAT(Read("env"), HasSubstr("PATH="));
    EXPECT_TRUE(Slurp(*state_ / "bootstrap-applied.json").has_value()) << "the record stands";
    EXPECT_FALSE(Slurp(*dir_ / "seed/user-data").has_value()) << "the seed is removed";
  }
}

TEST(RunCloudInit, OnlyTheAllowListedProgram) {
  // Through the real runner a program off the list is refused before it runs.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // The real runner with its own allow-list, unlike the test runner above.
  commandRunner command = run::CommandWith;
  auto got = runCloudInitWith(context::Context::Background(), command, "/bin/sh", sink, sink);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(errors::Is(got.error(), run::ErrProgramNotAllowed));
  // The refusal comes at the first stage and is wrapped like any other stage failure, with the
  // cause still found by errors::Is.
  EXPECT_THAT(got.error().Text(), StartsWith("cloud-init [init --local]: "));
  std::fclose(sink);
}

}  // namespace
}  // namespace korvane::agent
