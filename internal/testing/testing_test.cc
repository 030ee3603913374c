/*
 * Tests the helpers that other tests rely on: directories, modes, matchers, file functions, child
 * processes and the certificate authority. The child tests mostly run short /bin/sh scripts with a
 * known output and exit status. Certificates are written to a scratch directory and judged by the
 * openssl program, so the issuing code does not vouch for itself. Scopes matter in several places,
 * because directories and umasks are undone by destructors.
 */
#include "internal/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/testing/ca.h"
#include "internal/testing/files.h"
#include "internal/testing/status.h"

namespace korvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(TempDirTest, ListsAndRemovesEverythingBelowIt) {
  std::string path;
  {
    // The inner block ends the directory's life before the last check, which looks at what the
    // destructor did.
    TempDir dir;
    path = dir.path();
    EXPECT_EQ(Mode(path), 0700);
    // Mode 0500 allows listing but not creating entries, so the chmod below has to come before
    // sub/b for a user other than root.
    ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0500), 0);
    dir.WriteFile("a", "x");
    EXPECT_THAT(dir.List(), ElementsAre("a", "sub"));
    ASSERT_EQ(::chmod(dir.Path("sub").c_str(), 0700), 0);
    dir.WriteFile("sub/b", "");
    EXPECT_THAT(dir.List(), ElementsAre("a", "sub", "sub/b"));
    EXPECT_EQ(dir / "a", path + "/a");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDirTest, FallsBackWhenBaseIsUnusable) {
  // Nothing can be created under /proc, so the path must come from the constructor's second
  // attempt.
  TempDir dir("/proc/self/nowhere");
  // rfind from position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(dir.path().rfind(std::filesystem::temp_directory_path().string(), 0), 0u);
}

TEST(ModeTest, UmaskAppliesOnlyWhileInScope) {
  TempDir dir;
  {
    // WriteFile asks for 0666: a mask of 077 leaves 0600, and the mask of 0 below leaves 0666.
    ScopedUmask mask(077);
    dir.WriteFile("private", "");
  }
  {
    ScopedUmask mask(0);
    dir.WriteFile("open", "");
  }
  EXPECT_EQ(Mode(dir.Path("private")), 0600);
  EXPECT_EQ(Mode(dir.Path("open")), 0666);
  EXPECT_EQ(Mode(dir.Path("missing")), -1);
}

// What a matcher says about a value, as a failed expectation would print it.
template <class M, class V>
std::pair<bool, std::string> explain(const M& matcher, const V& value) {
  ::testing::StringMatchResultListener listener;
  // Runs the matcher by hand, so a mismatch comes back as a value with its explanation and does
  // not fail the test.
  const bool matched = ::testing::ExplainMatchResult(matcher, value, &listener);
  return {matched, listener.str()};
}

TEST(StatusMatchersTest, MatchAndSayWhatTheErrorWas) {
  const errors::Error sentinel("no such key");
  // Wrapping puts "open: " before the sentinel's text, and the sentinel can still be found inside.
  const errors::Result<int> failed = errors::Wrap("open", sentinel);
  const errors::Result<int> ok = 7;
  const errors::Status done = errors::Ok();

  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(ok, IsOkAndHolds(7));
  EXPECT_THAT(failed, ErrorIs(sentinel));
  // A bare Error goes through the other errorOf overload than a Result does.
  EXPECT_THAT(failed.error(), ErrorIs(sentinel));
  EXPECT_THAT(failed, HasText("open: no such"));
  // Equal text is not enough: a separate Error with the same words must not match.
  EXPECT_THAT(failed, ::testing::Not(ErrorIs(errors::Error("no such key"))));

  EXPECT_EQ(explain(IsOk(), failed),
            std::make_pair(false, std::string("which failed with \"open: no such key\"")));
  EXPECT_EQ(explain(IsOkAndHolds(7), failed).second, "which failed with \"open: no such key\"");
  EXPECT_FALSE(explain(IsOkAndHolds(8), ok).first);
  // A success has no error text to search, so the matcher reports that instead.
  EXPECT_EQ(explain(HasText("x"), ok), std::make_pair(false, std::string("which succeeded")));
  EXPECT_EQ(explain(ErrorIs(sentinel), done),
            std::make_pair(false, std::string("which succeeded")));
  // gtest finds the PrintTo overloads through the argument's namespace, korvane::errors.
  EXPECT_EQ(::testing::PrintToString(failed), "error \"open: no such key\"");
  EXPECT_EQ(::testing::PrintToString(ok), "OK holding 7");
}

TEST(FilesTest, WriteReadAndHex) {
  TempDir dir;
  const std::string path = dir / "f";
  // The length is given because the literal would otherwise stop at its zero byte, which must
  // survive the round trip.
  WriteFile(path, std::string("a\0b", 3), 0600);
  EXPECT_EQ(ReadFile(path), std::string("a\0b", 3));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_THROW(ReadFile(dir / "missing"), std::runtime_error);
  // Mixes both letter cases with a zero byte and values above 127; a0 is 10 * 16 + 0 = 160.
  EXPECT_EQ(FromHex("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(FromHex(""), "");
  // "abc" fails on its odd length before a digit is looked at; "zz" passes that check and fails on
  // the digit.
  EXPECT_THROW(FromHex("abc"), std::runtime_error);
  EXPECT_THROW(FromHex("zz"), std::runtime_error);
}

TEST(RunTest, CapturesStreamsStatusInputAndEnvironment) {
  struct Case {
    const char* name;
    Invocation invocation;
    Outcome want;
  };
  // In the environment case $HOME expands to nothing, since the child gets A=1 and not the test's
  // own variables. $$ is the shell's own process ID, so the shell itself dies of SIGTERM and gives
  // 128 + 15 = 143. The last input is 1 << 20 = 1048576 bytes, the count that wc prints.
  const Case cases[] = {
      {"both streams and a status",
       {{"-c", "echo out; echo err >&2; exit 3"}, "", {}},
       {"out\n", "err\n", 3}},
      {"input reaches standard input", {{"-c", "cat; cat >&2"}, "typed", {}}, {"typed", "", 0}},
      {"only the given environment", {{"-c", "echo \"$A|$HOME\""}, "", {"A=1"}}, {"1|\n", "", 0}},
      {"a default PATH", {{"-c", "echo $PATH"}, "", {}}, {"/usr/bin:/bin\n", "", 0}},
      {"killed by a signal", {{"-c", "kill -TERM $$"}, "", {}}, {"", "", 128 + SIGTERM}},
      {"input larger than a pipe",
       {{"-c", "wc -c"}, std::string(1 << 20, 'x'), {}},
       {"1048576\n", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = RunProgram("/bin/sh", c.invocation);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
    EXPECT_EQ(got.status, c.want.status);
  }
}

TEST(RunTest, KillsAChildPastItsLimit) {
  // exec puts sleep in the shell's place, so the kill reaches it directly and no grandchild is
  // left holding the pipes.
  const Outcome got =
      RunProgram("/bin/sh", {{"-c", "exec sleep 60"}, "", {}}, std::chrono::milliseconds(50));
  EXPECT_EQ(got.status, 128 + SIGKILL);
}

TEST(RunTest, ProgramThatCannotStartThrows) {
  // The Child constructor throws here, so there is no process to finish.
  EXPECT_THROW(RunProgram("/nonexistent/program", {}), std::runtime_error);
}

TEST(ChildTest, AnswersWhatItWaitsFor) {
  // The script stops at read until a line comes, which works because standard input stays open
  // until Finish.
  Child child("/bin/sh", {{"-c", "echo ready >&2; read line; echo \"got $line\""}, "", {}});
  ASSERT_TRUE(child.WaitForErr("ready"));
  child.Write("yes\n");
  const Outcome got = child.Finish();
  EXPECT_EQ(got.out, "got yes\n");
  EXPECT_EQ(got.status, 0);
}

TEST(ChildTest, StandardOutputToAFile) {
  TempDir dir;
  Child child("/bin/echo", {{"hi"}, "", {}}, dir.Path("out"));
  // The child got no copy of the output pipe, so Finish meets its end of file at once and out
  // stays empty.
  EXPECT_EQ(child.Finish().out, "");
  EXPECT_EQ(Mode(dir.Path("out")), 0600);
  EXPECT_EQ(RunProgram("/bin/cat", {{dir.Path("out")}, "", {}}).out, "hi\n");
}

// The CA's certificates as an independent verifier reads them.
class TestCATest : public ::testing::Test {
 protected:
  // Only the default PATH reaches the program, so a variable such as OPENSSL_CONF in the caller's
  // environment cannot change the verdict.
  static Outcome openssl(std::vector<std::string> args) {
    return RunProgram("openssl", {args, "", {}});
  }
  // gtest builds a new fixture object for each test, so the tests share neither authority nor
  // directory.
  TestCA ca_;
  TempDir dir_;
};

TEST_F(TestCATest, LeavesVerifyForTheirNamesAndPurpose) {
  struct Case {
    const char* name;
    LeafOptions options;
    std::vector<std::string> checks;  // extra `openssl verify` arguments
    const char* text;                 // in the certificate's text form
  };
  // The text check pins the key kind for the two servers, where prime256v1 is OpenSSL's name for
  // P-256, and the subject for the client.
  const Case cases[] = {
      {"server for a name and an address",
       {.common_name = "localhost",
        .dns = {"localhost"},
        .ips = {"127.0.0.1"},
        .client = false,
        .key = KeyKind::kP256},
       {"-purpose", "sslserver", "-verify_ip", "127.0.0.1", "-verify_hostname", "localhost"},
       "ASN1 OID: prime256v1"},
      {"RSA server",
       {.common_name = "localhost",
        .dns = {"localhost"},
        .ips = {},
        .client = false,
        .key = KeyKind::kRSA2048},
       {"-purpose", "sslserver", "-verify_hostname", "localhost"},
       "Public-Key: (2048 bit)"},
      {"client",
       {.common_name = "host", .dns = {}, .ips = {}, .client = true, .key = KeyKind::kP256},
       {"-purpose", "sslclient"},
       "CN = host"},
  };
  ca_.CA().Write(dir_.path(), "ca");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites leaf.crt and leaf.key, so the check after the loop sees the client
    // certificate, the last case.
    ca_.Issue(c.options).Write(dir_.path(), "leaf");
    std::vector<std::string> args = {"verify", "-CAfile", dir_.Path("ca.crt")};
    args.insert(args.end(), c.checks.begin(), c.checks.end());
    args.push_back(dir_.Path("leaf.crt"));
    const Outcome verified = openssl(args);
    // openssl verify exits with a nonzero status when the chain, purpose, name or address does not
    // fit; its output is added to explain a failure.
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_THAT(openssl({"x509", "-in", dir_.Path("leaf.crt"), "-noout", "-text"}).out,
                HasSubstr(c.text));
    // The key is the certificate's.
    EXPECT_EQ(openssl({"pkey", "-in", dir_.Path("leaf.key"), "-pubout"}).out,
              openssl({"x509", "-in", dir_.Path("leaf.crt"), "-noout", "-pubkey"}).out);
    EXPECT_EQ(Mode(dir_.Path("leaf.key")), 0600);
  }
  // Nor for a name it was not issued for.
  EXPECT_NE(openssl({"verify", "-CAfile", dir_.Path("ca.crt"), "-verify_hostname", "other",
                     dir_.Path("leaf.crt")})
                .status,
            0);
}

TEST_F(TestCATest, IssuesForAKeyMadeElsewhere) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  const std::string pem = ca_.IssueFor(key, "korvane-agent");
  // The test owns the key and frees it itself; from here on only the PEM text is used.
  EVP_PKEY_free(key);
  ca_.CA().Write(dir_.path(), "ca");
  dir_.WriteFile("leaf.crt", pem);
  const Outcome verified =
      openssl({"verify", "-CAfile", dir_.Path("ca.crt"), dir_.Path("leaf.crt")});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // Another CA's certificates do not verify against this one.
  TempDir other_dir;
  TestCA other("other");
  // Empty options mean the defaults: a P-256 server certificate with the common name localhost.
  other.Issue({}).Write(other_dir.path(), "leaf");
  EXPECT_NE(openssl({"verify", "-CAfile", dir_.Path("ca.crt"), other_dir.Path("leaf.crt")}).status,
            0);
}

}  // namespace
}  // namespace korvane::testing
