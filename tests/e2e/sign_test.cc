// `korvane sign` and `korvane sign-template` end to end: the printed request
// is checked by rebuilding its payload outside korvane and verifying the
// signature with the openssl command-line tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPassphrase[] = "correct horse battery";
const std::string kPass = std::string(kPassphrase) + "\n";

const char kJobHint[] =
    "\nSigned. Send it with:\n"
    "  curl -X POST \"$KORVANE_URL/api/v1/jobs\" \\\n"
    "    -H \"Authorization: Bearer $KORVANE_TOKEN\" \\\n"
    "    -H 'Content-Type: application/json' -d @-\n";

// One key of each algorithm for the whole suite: generating costs a scrypt
// derivation each.
class SignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    keys_ = MakeKeyFiles(*dir_, kPassphrase);
    ASSERT_EQ(keys_.size(), 2u);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    keys_.clear();
  }

  // Verifies the printed request outside korvane; returns the payload it
  // rebuilt.
  static std::string verifyOutside(const KeyFile& key, const std::string& signed_json) {
    TempDir scratch;
    scratch.WriteFile("signed.json", signed_json);
    Outcome verdict =
        RunProgram("python3", {{std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/verify_signed.py",
                                key.line, scratch.Path("signed.json")},
                               "",
                               {"PATH=/usr/bin:/bin:/usr/local/bin"}});
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    return verdict.out.substr(0, verdict.out.find('\n'));
  }

  // The fingerprint of the key's public half, computed without korvane.
  static std::string fingerprintOf(const KeyFile& key) {
    const size_t start = key.line.find(' ') + 1;
    return FingerprintOutside(key.line.substr(start, key.line.find(' ', start) - start));
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<KeyFile> keys_;
};

// The line that follows "Signed payload, verbatim:" in the description.
std::string describedPayload(const std::string& err) {
  const std::string marker = "  Signed payload, verbatim:\n    ";
  size_t at = err.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return err.substr(at, err.find('\n', at) - at);
}

TEST_F(SignTest, SignedJobsVerifyOutsideKorvane) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* operation = nullptr;  // the description's Operation line, when checked
  };
  const Case cases[] = {
      {"unit with a plain host",
       {"--host", "web01", "--intent", "service.restart", "--params",
        R"({"unit":"nginx.service"})"}},
      {"host needing every kind of escape",
       {"--host", "w<a&b> \"q\" \\ \u2028 \u00e9\x01\t\U0001F600", "--intent", "service.stop",
        "--params", R"({"UNIT":"apt-daily.timer"})"}},
      {"reboot with message and null-free params",
       {"--host", "db7", "--intent", "host.reboot", "--params",
        R"( {"message":"Kernel 6.1: planned, see CHG-42","delaySeconds":60} )"}},
      {"null params sign an empty object",
       {"--host", "db7", "--intent", "packages.applyAll", "--params", "null"}},
      {"a later null is described as the zero value it signs",
       {"--host", "db7", "--intent", "host.reboot", "--params",
        R"({"delaySeconds":5,"delaySeconds":null})"},
       "  Operation   host.reboot\n"},
  };
  for (const KeyFile& key : keys_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(key.line.substr(0, key.line.find(' ')) + ": " + c.name);
      std::vector<std::string> args{"sign", "--key", key.path};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome got = RunKorvane({args, kPass + "y\n", {}});
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_THAT(got.out, EndsWith("}\n"));
      EXPECT_THAT(got.err, EndsWith(std::string("Sign this? [y/N] ") + kJobHint));
      const std::string payload = verifyOutside(key, got.out);
      EXPECT_EQ(describedPayload(got.err), payload)
          << "the description must show exactly the bytes that were signed";
      if (c.operation != nullptr) {
        EXPECT_THAT(got.err, HasSubstr(c.operation));
      }

      const auto record = nlohmann::json::parse(got.out);
      std::vector<std::string> keys;
      for (const auto& [k, v] : record.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"hostId", "id", "intent", "nonce", "notAfter",
                                                "notBefore", "params", "signature",
                                                "signerAlgorithm", "signerKeyId"}));
      EXPECT_EQ(record["id"].get<std::string>().size(), 26u);
    }
  }
}

TEST_F(SignTest, OutputEscapesAndLayout) {
  const KeyFile& key = keys_[0];
  Outcome got = RunKorvane({{"sign", "--key", key.path, "--yes", "--host", "<&>\u2028\u2029",
                             "--intent", "packages.applyAll", "--id", "job1", "--params", "{}"},
                            kPass,
                            {}});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, StartsWith("{\n  \"hostId\": \"\\u003c\\u0026\\u003e\\u2028\\u2029\",\n"
                                  "  \"id\": \"job1\",\n  \"intent\": \"packages.applyAll\",\n"));
  EXPECT_THAT(got.out, HasSubstr("  \"params\": {},\n"));
  EXPECT_THAT(got.err, Not(HasSubstr("Sign this?"))) << "--yes asks nothing";
  verifyOutside(key, got.out);
}

TEST_F(SignTest, DescriptionWithAGivenStart) {
  const KeyFile& key = keys_[0];
  Outcome got =
      RunKorvane({{"sign", "--key", key.path, "--host", "web01", "--intent", "service.restart",
                   "--params", R"({"unit":"nginx.service"})", "--id", "J1", "--not-before",
                   "2026-08-29T09:06:24.75+02:00", "--valid-for", "45m"},
                  kPass + "y\n",
                  {}});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string key_id = "ops-ed25519";
  const std::string want_head =
      "\n"
      "  Operation   service.restart nginx.service\n"
      "  Class       destructive \u2014 Restart a systemd unit on the policy's restartable list\n"
      "  Host        web01\n"
      "  Job id      J1\n"
      "  Valid       2026-08-29T07:06:24Z to 2026-08-29T07:51:24Z (45m0s)\n"
      "  Signing key " +
      key_id +
      " (file)\n"
      "  Fingerprint " +
      fingerprintOf(key) +
      "\n"
      "\n"
      "  This host will act on it only if " +
      key_id +
      " is listed in its own /etc/korvane/trusted-signers.\n"
      "\n"
      "  Signed payload, verbatim:\n"
      "    {\"hostId\":\"web01\",\"intent\":\"service.restart\",\"jobId\":\"J1\",\"nonce\":\"";
  const size_t at = got.err.find("\n  Operation");
  ASSERT_NE(at, std::string::npos) << got.err;
  EXPECT_EQ(got.err.substr(at, want_head.size()), want_head);
  EXPECT_THAT(got.err, HasSubstr("\"notAfter\":\"2026-08-29T07:51:24Z\","
                                 "\"notBefore\":\"2026-08-29T07:06:24Z\","
                                 "\"params\":{\"unit\":\"nginx.service\"}}\n\nSign this? [y/N] "));
  verifyOutside(key, got.out);
}

TEST_F(SignTest, WindowsAcrossEveryRFC3339Year) {
  struct Case {
    std::vector<std::string> args;
    std::string valid;  // the description's Valid line
  };
  const Case cases[] = {
      {{"--not-before", "2262-04-11T23:47:15Z", "--valid-for", "1h"},
       "2262-04-11T23:47:15Z to 2262-04-12T00:47:15Z (1h0m0s)"},
      {{"--not-before", "2026-08-29T07:06:24Z", "--valid-for", "2562047h"},
       "2026-08-29T07:06:24Z to 2318-12-09T06:06:24Z (2562047h0m0s)"},
      {{"--not-before", "0000-01-01T00:00:00.5+00:00", "--valid-for", "90s"},
       "0000-01-01T00:00:00Z to 0000-01-01T00:01:30Z (1m30s)"},
      {{"--not-before", "9999-12-31T23:00:00.9999999999Z", "--valid-for", "59m59s"},
       "9999-12-31T23:00:00Z to 9999-12-31T23:59:59Z (59m59s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valid);
    std::vector<std::string> args{"sign",   "--key", keys_[0].path, "--yes",
                                  "--host", "h",     "--intent",    "host.reboot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = RunKorvane({args, kPass, {}});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.err, HasSubstr("  Valid       " + c.valid + "\n"));
    verifyOutside(keys_[0], got.out);
  }

  // Without --not-before the window starts five minutes early; the widest
  // duration still ends after it starts.
  Outcome widest = RunKorvane({{"sign", "--key", keys_[0].path, "--yes", "--host", "h", "--intent",
                                "host.reboot", "--valid-for", "2562047h47m16s"},
                               kPass,
                               {}});
  ASSERT_EQ(widest.status, 0) << widest.err;
  EXPECT_THAT(widest.err, HasSubstr(" (2562047h52m16s)\n"));
}

TEST_F(SignTest, DefaultWindowIsAnHourAndFiveMinutes) {
  Outcome got = RunKorvane(
      {{"sign", "--key", keys_[0].path, "--yes", "--host", "h", "--intent", "host.reboot"},
       kPass,
       {}});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.err, HasSubstr(" (1h5m0s)\n"));
}

TEST_F(SignTest, RefusalsBeforeAnyKeyIsOpened) {
  // The key path does not exist: a row that got as far as opening would fail
  // with status 1 instead.
  const std::string missing = dir_->Path("absent.key");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string class_tail =
      " intent and is not signed offline. A read intent is authorised by mTLS alone and a "
      "routine one by the control plane's own key; only the destructive tier needs a key the "
      "control plane does not hold. See docs/SECURITY.md \u00a73\n";
  const Case cases[] = {
      {"no key",
       {"--host", "h", "--intent", "host.reboot"},
       "korvane: --key, --host and --intent are all required\n"},
      {"no host",
       {"--key", missing, "--intent", "host.reboot"},
       "korvane: --key, --host and --intent are all required\n"},
      {"routine intent",
       {"--key", missing, "--host", "h", "--intent", "packages.applySecurity"},
       "korvane: packages.applySecurity is a routine" + class_tail},
      {"read intent",
       {"--key", missing, "--host", "h", "--intent", "facts.collect"},
       "korvane: facts.collect is a read" + class_tail},
      {"parameter error before the class check",
       {"--key", missing, "--host", "h", "--intent", "facts.collect", "--params", R"({"x":1})"},
       "korvane: intent: facts.collect: unknown parameter field: json: unknown field \"x\" (no "
       "member is accepted)\n"},
      {"one member spelt in two cases",
       {"--key", missing, "--host", "h", "--intent", "service.stop", "--params",
        R"({"unit":"sshd.service","UNIT":"nginx.service"})"},
       "korvane: intent: service.stop: members \"unit\" and \"UNIT\" differ only in letter "
       "case; give each parameter once\n"},
      {"unknown intent",
       {"--key", missing, "--host", "h", "--intent", "Host.reboot"},
       "korvane: intent: unknown intent \"Host.reboot\"\n"},
      {"unit intent with null params",
       {"--key", missing, "--host", "h", "--intent", "service.start", "--params", "null"},
       "korvane: intent: service.start: unit is required\n"},
      {"job id with a hyphen",
       {"--key", missing, "--host", "h", "--intent", "host.reboot", "--id", "job-1"},
       "korvane: the job id must be letters and digits only, at most 64 of them: it is a path "
       "segment in the result endpoint and a filename in the agent's spool\n"},
      {"zero validity",
       {"--key", missing, "--host", "h", "--intent", "host.reboot", "--valid-for", "0"},
       "korvane: --valid-for must be positive\n"},
      {"negative validity",
       {"--key", missing, "--host", "h", "--intent", "host.reboot", "--valid-for", "-1h"},
       "korvane: --valid-for must be positive\n"},
      {"window ending after 9999",
       {"--key", missing, "--host", "h", "--intent", "host.reboot", "--not-before",
        "9999-12-31T23:00:00+00:00", "--valid-for", "1h"},
       "korvane: the validity window --valid-for 1h0m0s from 9999-12-31T23:00:00Z ends after the "
       "year 9999; choose a shorter --valid-for or an earlier --not-before\n"},
      {"start whose UTC is past 9999",
       {"--key", missing, "--host", "h", "--intent", "host.reboot", "--not-before",
        "9999-12-31T23:00:00-01:00"},
       "korvane: --not-before is not RFC3339: parsing time \"9999-12-31T23:00:00-01:00\": time "
       "out of range (years 0000 to 9999 in UTC)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = RunKorvane({args, kPass, {}});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }

  // Messages that carry a reader's wording: checked by their fixed start.
  struct Prefix {
    std::vector<std::string> args;
    std::string err;
  };
  const Prefix prefixes[] = {
      {{"--not-before", "yesterday"}, "korvane: --not-before is not RFC3339: "},
      {{"--params", ""}, "korvane: --params is not a JSON object: "},
      {{"--params", "[]"}, "korvane: intent: host.reboot: "},
  };
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.err);
    std::vector<std::string> args{"sign", "--key",    missing,      "--host",
                                  "h",    "--intent", "host.reboot"};
    args.insert(args.end(), p.args.begin(), p.args.end());
    Outcome got = RunKorvane({args, kPass, {}});
    EXPECT_EQ(got.status, 2);
    EXPECT_THAT(got.err, StartsWith(p.err));
    EXPECT_THAT(got.err, Not(HasSubstr("unknown parameter field")));
  }
}

// Requests that are signed as asked but cannot do what the operator meant
// get a warning line on standard error before the confirmation; the signed
// request and the description stay as they are.
TEST_F(SignTest, WarningsBeforeTheConfirmation) {
  const std::string not_a_host_id =
      " is not a host id: a host's id is letters and digits only, at most 64 of them, so no host "
      "can have this one and korvane verify refuses the request; it is signed as given\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> warnings;  // the lines, in order, without "korvane: warning: "
  };
  const Case cases[] = {
      {"a valid host id and the default window", {"--host", "web01"}, {}},
      {"a host name with dots",
       {"--host", "web01.example.com"},
       {"--host \"web01.example.com\"" + not_a_host_id}},
      {"a hyphen", {"--host", "web-01"}, {"--host \"web-01\"" + not_a_host_id}},
      {"65 characters",
       {"--host", std::string(65, 'a')},
       {"--host \"" + std::string(65, 'a') + "\"" + not_a_host_id}},
      {"a second host after the flags",
       {"--host", "web01", "web02"},
       {"sign takes no arguments after its flags, so \"web02\" is ignored (the flags end at the "
        "first word that does not begin with a dash)\n"}},
      {"flags after a stray word are ignored too",
       {"--host", "web01", "web02", "--id", "J2"},
       {"sign takes no arguments after its flags, so \"web02\" \"--id\" \"J2\" are ignored (the "
        "flags end at the first word that does not begin with a dash)\n"}},
      {"a window that ended before it was signed",
       {"--host", "web01", "--not-before", "2020-01-01T00:00:00Z"},
       {"the validity window 2020-01-01T00:00:00Z to 2020-01-01T01:00:00Z (1h0m0s) is already "
        "over, so every host refuses this request as expired; give a later --not-before or a "
        "longer --valid-for\n"}},
      {"thirty days exactly",
       {"--host", "web01", "--not-before", "2999-01-01T00:00:00Z", "--valid-for", "720h"},
       {}},
      {"a window of more than thirty days",
       {"--host", "web01", "--not-before", "2999-01-01T00:00:00Z", "--valid-for", "720h1s"},
       {"the validity window 2999-01-01T00:00:00Z to 2999-01-31T00:00:01Z (720h0m1s) is longer "
        "than 30 days: whoever holds a copy of the signed request can post it until then; give "
        "the shortest --valid-for the job needs\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"sign", "--key", keys_[0].path, "--intent", "host.reboot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = RunKorvane({args, kPass + "y\n", {}});
    ASSERT_EQ(got.status, 0) << got.err;
    std::string want;
    for (const std::string& w : c.warnings) want += "korvane: warning: " + w;
    // Warnings come first, before the key is opened and the description shown.
    EXPECT_EQ(got.err.substr(0, got.err.find("\n  Operation")), want);
    EXPECT_THAT(got.err, EndsWith(std::string("Sign this? [y/N] ") + kJobHint));
    const auto record = nlohmann::json::parse(got.out);
    EXPECT_EQ(record["hostId"], c.args[1]) << "the host is signed as given";
    verifyOutside(keys_[0], got.out);
  }
}

TEST_F(SignTest, DurationErrorsNameTheUnits) {
  Outcome got = RunKorvane({{"sign", "--key", keys_[0].path, "--host", "h", "--intent",
                             "host.reboot", "--valid-for", "2d"},
                            "",
                            {}});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err,
              StartsWith("invalid value \"2d\" for flag -valid-for: parse error\n"
                         "A duration is a number and a unit, one of ns, us, ms, s, m and h, "
                         "repeated as needed: 90s, 45m, 1h30m; for days count hours (2 days is "
                         "48h).\nUsage of sign:\n"));
}

// Secrets for CI, where no terminal asks: the passphrase from the one line
// of a file, a named pipe or /dev/fd/N, and the key from KORVANE_KEY.
TEST_F(SignTest, PassphraseFileAndKeyFromTheEnvironment) {
  TempDir scratch;
  const std::string file = scratch.Path("pass");
  auto write = [&](const std::string& content, mode_t mode) {
    scratch.WriteFile("pass", content);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  const std::string env_key = "KORVANE_KEY=" + keys_[0].path;
  const std::string world =
      "korvane: warning: --passphrase-file " + file +
      " is readable by every user; chmod 600 it, or hand the passphrase over through a pipe "
      "(/dev/fd/N)\n";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    int status;
    std::string err_start;  // "" when nothing comes before the description
  };
  const Case cases[] = {
      {"one line", kPass, 0600, 0, ""},
      {"without a line end", kPassphrase, 0400, 0, ""},
      {"ended by CR LF", std::string(kPassphrase) + "\r\n", 0600, 0, ""},
      {"readable by everyone", kPass, 0644, 0, world},
      {"readable by its group", kPass, 0640, 0,
       "korvane: warning: --passphrase-file " + file +
           " is readable by its group; chmod 600 it, or hand the passphrase over through a pipe "
           "(/dev/fd/N)\n"},
      {"two lines", kPass + "y\n", 0600, 1,
       "korvane: --passphrase-file " + file +
           " holds more than one line; the passphrase is the file's only line\n"},
      {"an empty line", "\n", 0600, 1,
       "korvane: --passphrase-file " + file + " holds no passphrase\n"},
      {"a wrong passphrase", "nope\n", 0600, 1, "korvane: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.content, c.mode);
    // Standard input is empty: nothing is asked there, and --yes answers.
    Outcome got = RunKorvane(
        {{"sign", "--passphrase-file", file, "--yes", "--host", "web01", "--intent", "host.reboot"},
         "",
         {"PATH=/usr/bin:/bin", env_key}});
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.err.substr(0, c.err_start.size()), c.err_start);
    if (c.status == 0) {
      EXPECT_THAT(got.err.substr(c.err_start.size()), StartsWith("\n  Operation"));
      verifyOutside(keys_[0], got.out);
    } else {
      EXPECT_EQ(got.out, "");
    }
  }

  // A pipe: standard input itself, given as /dev/fd/0; the template command
  // takes it too.
  scratch.WriteFile("body", "#cloud-config\n");
  Outcome piped =
      RunKorvane({{"sign-template", "--key", keys_[1].path, "--passphrase-file", "/dev/fd/0",
                   "--yes", "--name", "web", "--body", scratch.Path("body")},
                  kPass,
                  {}});
  ASSERT_EQ(piped.status, 0) << piped.err;
  verifyOutside(keys_[1], piped.out);

  Outcome missing = RunKorvane({{"sign", "--passphrase-file", scratch.Path("absent"), "--yes",
                                 "--host", "web01", "--intent", "host.reboot"},
                                "",
                                {"PATH=/usr/bin:/bin", env_key}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("--passphrase-file " + scratch.Path("absent") +
                                     ": No such file or directory\n"));

  // --key wins over the environment; without either the command line is
  // still wrong.
  Outcome flag = RunKorvane(
      {{"sign", "--key", keys_[1].path, "--yes", "--host", "web01", "--intent", "host.reboot"},
       kPass,
       {"PATH=/usr/bin:/bin", env_key}});
  ASSERT_EQ(flag.status, 0) << flag.err;
  EXPECT_EQ(nlohmann::json::parse(flag.out)["signerKeyId"], "ops-ecdsa-p256");
  Outcome neither =
      RunKorvane({{"sign", "--yes", "--host", "web01", "--intent", "host.reboot"}, kPass, {}});
  EXPECT_EQ(neither.status, 2);
  EXPECT_EQ(neither.err, "korvane: --key, --host and --intent are all required\n");
}

TEST_F(SignTest, FlagErrorsAndHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign", "--help"}, {"sign", "--bogus"}, {"sign", "--key"}}) {
    SCOPED_TRACE(args.back());
    Outcome got = RunKorvane({args, "", {}});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, HasSubstr("Usage of sign:\n  -host string\n"));
  }
}

TEST_F(SignTest, DeclinedOrUnansweredIsNotSigned) {
  for (const std::string& answer : {std::string(""), std::string("n\n"), std::string("yep\n")}) {
    SCOPED_TRACE(answer);
    Outcome got =
        RunKorvane({{"sign", "--key", keys_[0].path, "--host", "h", "--intent", "host.reboot"},
                    kPass + answer,
                    {}});
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, EndsWith("Sign this? [y/N] korvane: not signed.\n"));
  }
}

TEST_F(SignTest, OpeningFailuresAreStatusOne) {
  Outcome wrong =
      RunKorvane({{"sign", "--key", keys_[0].path, "--host", "h", "--intent", "host.reboot"},
                  "nope\ny\n",
                  {}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_THAT(wrong.err, StartsWith("korvane: "));
  EXPECT_THAT(wrong.err, Not(HasSubstr("nope"))) << "a passphrase is never printed";
}

TEST_F(SignTest, UnwritableOutputIsAFailure) {
  Outcome got = RunKorvane(
      {{"sign", "--key", keys_[0].path, "--yes", "--host", "h", "--intent", "host.reboot"},
       kPass,
       {}},
      "/dev/full");
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, EndsWith("korvane: writing the request: No space left on device\n"));
  EXPECT_THAT(got.err, Not(HasSubstr("Signed. Send it with:")));
}

TEST_F(SignTest, SignalDuringConfirmationFailsTheSigning) {
  Child child(
      {{"sign", "--key", keys_[0].path, "--host", "h", "--intent", "host.reboot"}, kPass, {}});
  ASSERT_TRUE(child.WaitForErr("Sign this? [y/N] "));
  // The waiting prompt ends at once; nothing more is read.
  child.Signal(SIGTERM);
  Outcome got = child.Finish();
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, EndsWith("korvane: reading the answer: context canceled\n"));
}

// Standard input that never ends a line, is closed, or never comes: each a
// prompt error at once (or at the signal), never a hang or unbounded memory.
TEST_F(SignTest, HostileStandardInput) {
  const std::string sign = std::string(BinaryPath()) + " sign --key " + keys_[0].path +
                           " --host h --intent host.reboot --yes";
  struct Case {
    const char* name;
    std::string script;
    std::string want_err;
  } cases[] = {
      {"endless zero bytes", "exec " + sign + " </dev/zero",
       "korvane: reading a passphrase from standard input: line longer than 4094 bytes\n"},
      {"closed", "exec " + sign + " <&-",
       "korvane: reading a passphrase from standard input: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunProgram("/bin/sh", {{"-c", c.script}, "", {}});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.want_err);
  }
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Child silent(
        {{"sign", "--key", keys_[0].path, "--host", "h", "--intent", "host.reboot"}, "", {}});
    // Once the command catches the signal, it ends the wait for input,
    // whether the read has begun or not.
    ASSERT_TRUE(silent.WaitForHandler(signo));
    silent.Signal(signo);
    Outcome got = silent.Finish();
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "korvane: reading a passphrase from standard input: context canceled\n");
  }
}

class SignTemplateTest : public SignTest {};

TEST_F(SignTemplateTest, SignedTemplatesVerifyOutsideKorvane) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"plain cloud-config", "#cloud-config\npackages: [nginx]\n"},
      {"quotes, backslashes, controls and markup",
       "#cloud-config\nwrite_files:\n- content: \"a\\\\b <x> & \u2028 caf\u00e9\x01\"\n"},
      {"invalid UTF-8 carried as U+FFFD", "#!/bin/sh\necho \xff\xfe done\n"},
      {"largest body", std::string(65536, 'x')},
  };
  for (const KeyFile& key : keys_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(key.line.substr(0, key.line.find(' ')) + ": " + c.name);
      TempDir scratch;
      scratch.WriteFile("body", c.body);
      Outcome got = RunKorvane({{"sign-template", "--key", key.path, "--name", "web \"base\"",
                                 "--body", scratch.Path("body"), "--yes"},
                                kPass,
                                {}});
      ASSERT_EQ(got.status, 0) << got.err;
      verifyOutside(key, got.out);
      const auto record = nlohmann::json::parse(got.out);
      EXPECT_FALSE(record.contains("version"));
      EXPECT_THAT(got.err, HasSubstr("  Template     web \"base\" (" +
                                     std::to_string(c.body.size()) + " bytes)\n"));
      if (c.body.find('\xff') != std::string::npos) {
        EXPECT_EQ(record["body"], "#!/bin/sh\necho \uFFFD\uFFFD done\n");
        EXPECT_THAT(got.err, HasSubstr("    echo \uFFFD\uFFFD done\n"));
      }
    }
  }
}

// Text from files and flags cannot steer the operator's terminal: the
// description shows controls escaped, while the signed and printed bytes
// keep them.
TEST_F(SignTemplateTest, ControlCharactersAreShownEscaped) {
  TempDir scratch;
  const std::string body =
      "#cloud-config\nruncmd: [reboot]\x1b[1A\x1b[2K\r#cloud-config\npassword: x\x1b[2A\x1b[2K\n";
  scratch.WriteFile("body", body);
  Outcome tmpl = RunKorvane({{"sign-template", "--key", keys_[0].path, "--name", "web\x1b]0;x\x07",
                              "--body", scratch.Path("body"), "--yes"},
                             kPass,
                             {}});
  ASSERT_EQ(tmpl.status, 0) << tmpl.err;
  EXPECT_THAT(tmpl.err, HasSubstr("  Template     web\\x1b]0;x\\a (" + std::to_string(body.size()) +
                                  " bytes)\n"));
  EXPECT_THAT(tmpl.err, HasSubstr("    runcmd: [reboot]\\x1b[1A\\x1b[2K\\r#cloud-config\n"
                                  "    password: x\\x1b[2A\\x1b[2K\n"));
  EXPECT_THAT(tmpl.err, HasSubstr("WARNING: this contains a password field"));
  EXPECT_EQ(tmpl.err.find('\x1b'), std::string::npos) << tmpl.err;
  EXPECT_EQ(tmpl.err.find('\r'), std::string::npos) << tmpl.err;
  const auto record = nlohmann::json::parse(tmpl.out);
  EXPECT_EQ(record["body"], body);
  EXPECT_EQ(record["name"], "web\x1b]0;x\x07");
  verifyOutside(keys_[0], tmpl.out);

  Outcome job = RunKorvane({{"sign", "--key", keys_[0].path, "--yes", "--host",
                             "web01\r\x7f\u009b2K", "--intent", "host.reboot"},
                            kPass,
                            {}});
  ASSERT_EQ(job.status, 0) << job.err;
  EXPECT_THAT(job.err, HasSubstr("  Host        \"web01\\r\\x7f\\u009b2K\"\n"));
  EXPECT_EQ(nlohmann::json::parse(job.out)["hostId"], "web01\r\x7f\u009b2K");
  verifyOutside(keys_[0], job.out);
  // The same escapes typed as text are shown apart from them.
  Outcome typed = RunKorvane(
      {{"sign", "--key", keys_[0].path, "--yes", "--host", "web01\\x7f", "--intent", "host.reboot"},
       kPass,
       {}});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_THAT(typed.err, HasSubstr("  Host        \"web01\\\\x7f\"\n"));
}

TEST_F(SignTemplateTest, DescriptionLayoutAndWarnings) {
  TempDir scratch;
  scratch.WriteFile("body", "#cloud-config\npassword: x\n-----BEGIN RSA PRIVATE KEY-----\n");
  Outcome got = RunKorvane(
      {{"sign-template", "--key", keys_[0].path, "--name", "web", "--body", scratch.Path("body")},
       kPass + "yes\n",
       {}});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string exposure =
      ", and user-data is plaintext in the cloud metadata service and in "
      "/var/lib/cloud/instance/user-data.txt, readable by anything with instance or metadata "
      "access\n";
  const std::string want =
      "\n"
      "  Template     web (58 bytes)\n"
      "  Signing key  ops-ed25519 (file)\n"
      "  Fingerprint  " +
      fingerprintOf(keys_[0]) +
      "\n"
      "\n"
      "  A host enrolled with --bootstrap web will apply this once, via cloud-init,\n"
      "  if ops-ed25519 is listed in its own /etc/korvane/trusted-signers.\n"
      "\n"
      "  WARNING: this contains a private-key block" +
      exposure +
      "\n"
      "  WARNING: this contains a password field with an inline value" +
      exposure +
      "\n"
      "  Body, verbatim:\n"
      "    #cloud-config\n"
      "    password: x\n"
      "    -----BEGIN RSA PRIVATE KEY-----\n"
      "    \n"
      "  --- end of template ---\n"
      "\n"
      "Sign this template? [y/N] "
      "\n"
      "Signed. Store it with:\n"
      "  curl -X POST \"$KORVANE_URL/api/v1/templates\" \\\n"
      "    -H \"Authorization: Bearer $KORVANE_TOKEN\" \\\n"
      "    -H 'Content-Type: application/json' -d @-\n";
  EXPECT_THAT(got.err, EndsWith(want));
}

TEST_F(SignTemplateTest, WordsAfterTheFlagsAreNamed) {
  TempDir scratch;
  scratch.WriteFile("body", "#cloud-config\n");
  Outcome got = RunKorvane({{"sign-template", "--key", keys_[0].path, "--name", "web", "--body",
                             scratch.Path("body"), "--yes", "extra", "--name=other"},
                            kPass,
                            {}});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.err, StartsWith("korvane: warning: sign-template takes no arguments after its "
                                  "flags, so \"extra\" \"--name=other\" are ignored (the flags "
                                  "end at the first word that does not begin with a dash)\n\n"
                                  "  Template     web (14 bytes)\n"));
  EXPECT_EQ(nlohmann::json::parse(got.out)["name"], "web");
}

TEST_F(SignTemplateTest, RefusalsBeforeAnyKeyIsOpened) {
  TempDir scratch;
  scratch.WriteFile("empty", "");
  scratch.WriteFile("big", std::string(65537, 'x'));
  const std::string missing = dir_->Path("absent.key");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"no body flag",
       {"--key", missing, "--name", "n"},
       "korvane: --key, --name and --body are all required\n"},
      {"empty body",
       {"--key", missing, "--name", "n", "--body", scratch.Path("empty")},
       "korvane: the body must be between 1 byte and 65536 bytes\n"},
      {"body one byte too long",
       {"--key", missing, "--name", "n", "--body", scratch.Path("big")},
       "korvane: the body must be between 1 byte and 65536 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"sign-template"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = RunKorvane({args, kPass, {}});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  Outcome unreadable = RunKorvane(
      {{"sign-template", "--key", missing, "--name", "n", "--body", scratch.Path("nothing-here")},
       kPass,
       {}});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_THAT(unreadable.err, StartsWith("korvane: reading the body: "));
}

}  // namespace
}  // namespace korvane::e2e
