// Keys on PKCS#11 tokens end to end: `key show` and `sign`/`sign-template`
// against a SoftHSM2 token made for the run, and a slow token interrupted
// mid-signature through the fault-injecting module.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/files.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::ReadFile;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// One SoftHSM2 token "ops" for the suite, with a P-256 key ops-p256 (id 01)
// and an Ed25519 key ops-ed (id 02); user PIN 1234.
class Pkcs11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    store_ = MakeSoftHSMStore(*dir_);
    module_ = store_.module;
    ASSERT_FALSE(module_.empty()) << "softhsm2 is not installed (scripts/install-deps)";
    dir_->WriteFile("pin", "1234\n");
    tool({"softhsm2-util", "--init-token", "--free", "--label", "ops", "--pin", "1234", "--so-pin",
          "5678"});
    tool({"pkcs11-tool", "--module", module_, "--token-label", "ops", "--login", "--pin", "1234",
          "--keypairgen", "--key-type", "EC:prime256v1", "--label", "ops-p256", "--id", "01"});
    tool({"pkcs11-tool", "--module", module_, "--token-label", "ops", "--login", "--pin", "1234",
          "--keypairgen", "--key-type", "EC:edwards25519", "--label", "ops-ed", "--id", "02"});
    // Two keys under one label, told apart only by their ids.
    for (const char* id : {"10", "11"}) {
      tool({"pkcs11-tool", "--module", module_, "--token-label", "ops", "--login", "--pin", "1234",
            "--keypairgen", "--key-type", "EC:prime256v1", "--label", "twin", "--id", id});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::vector<std::string> env() { return store_.env; }
  static void tool(const std::vector<std::string>& args) {
    Outcome got = RunProgram(args[0], {{args.begin() + 1, args.end()}, "", env()});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
  }
  static std::string reference(const std::string& object, bool pin_source = true) {
    std::string r = fmt::format("pkcs11:token=ops;object={}?module-path={}", object, module_);
    if (pin_source) r += "&pin-source=" + dir_->Path("pin");
    return r;
  }

  static std::string verifyOutside(const std::string& line, const std::string& signed_json) {
    TempDir scratch;
    scratch.WriteFile("signed.json", signed_json);
    Outcome verdict =
        RunProgram("python3", {{std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/verify_signed.py",
                                line, scratch.Path("signed.json")},
                               "",
                               {"PATH=/usr/bin:/bin:/usr/local/bin"}});
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    return verdict.out;
  }

  static inline SoftHSMStore store_;
  static inline std::string module_;
  static inline TempDir* dir_ = nullptr;
};

TEST_F(Pkcs11Test, KeyShowPrintsTheLineOfTheTokenKey) {
  for (const auto& [object, algorithm] :
       {std::pair{"ops-p256", "ecdsa-p256"}, std::pair{"ops-ed", "ed25519"}}) {
    SCOPED_TRACE(object);
    Outcome got = RunKorvane({{"key", "show", "--in", reference(object)}, "", env()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_THAT(got.out,
                MatchesRegex(fmt::format("{} [A-Za-z0-9+/=]+ {} pkcs11\n", algorithm, object)));
  }
}

TEST_F(Pkcs11Test, KeyShowAsksForThePINWithoutAPinSource) {
  Outcome got = RunKorvane({{"key", "show", "--in", reference("ops-ed", false)}, "1234\n", env()});
  // The prompt text itself only shows on a terminal.
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, StartsWith("ed25519 "));
}

TEST_F(Pkcs11Test, Failures) {
  dir_->WriteFile("wrong-pin", "0000\n");
  const struct {
    std::vector<std::string> args;
    std::string want_err;
  } cases[] = {
      {{"key", "show", "--in",
        fmt::format("pkcs11:token=ops;object=ops-ed?module-path={}&pin-source={}", module_,
                    dir_->Path("wrong-pin"))},
       "korvane: pkcs11: C_Login: the PIN is incorrect (CKR_PIN_INCORRECT). Tokens lock the user "
       "PIN after a few attempts\n"},
      {{"key", "show", "--in",
        fmt::format("pkcs11:token=ops;object=ops-ed?module-path={}&pin-value=1234", module_)},
       "korvane: pkcs11: pin-value is refused. A PIN on a command line is readable from the "
       "process list by every user on the machine; use pin-source=/path/to/file, or let the tool "
       "prompt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    Outcome got = RunKorvane({c.args, "", env()});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.want_err);
  }
}

// A reference that finds no key, or two, says which keys there are, in the
// form a reference writes them; an empty PIN file is named as the cause.
TEST_F(Pkcs11Test, WrongReferencesNameWhatIsThere) {
  dir_->WriteFile("empty-pin", "\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err_start;
    std::vector<std::string> err_parts;
  } cases[] = {
      {"a label no key has",
       {"key", "show", "--in", reference("absent")},
       "korvane: pkcs11: the token holds no private key matching this reference; the private "
       "keys on it are ",
       {"object=ops-p256;id=%01", "object=ops-ed;id=%02", "object=twin;id=%10",
        "object=twin;id=%11"}},
      {"the same from sign",
       {"sign", "--yes", "--key", reference("absent"), "--host", "h1", "--intent", "host.reboot"},
       "korvane: pkcs11: the token holds no private key matching this reference; the private "
       "keys on it are ",
       {"object=ops-ed;id=%02"}},
      {"two keys under one label",
       {"key", "show", "--in", reference("twin")},
       "korvane: pkcs11: more than one private key matches this reference; narrow it with "
       "object=<label> or id=<hex>. The ones that match are ",
       {"object=twin;id=%10", "object=twin;id=%11",
        ": id= takes the bytes percent-encoded, as these show\n"}},
      {"an empty PIN file",
       {"key", "show", "--in",
        fmt::format("pkcs11:token=ops;object=ops-ed?module-path={}&pin-source={}", module_,
                    dir_->Path("empty-pin"))},
       "korvane: pkcs11: pin-source " + dir_->Path("empty-pin") +
           " holds no PIN (it is empty once trailing blanks and line ends are dropped), and the "
           "token refused an empty one; write the token's user PIN into that file: pkcs11: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunKorvane({c.args, "", env()});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(c.err_start));
    for (const std::string& part : c.err_parts) EXPECT_THAT(got.err, HasSubstr(part));
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

// One key, one key id: x-key-id states it whichever attribute finds the key,
// and RFC 7512's file: form of pin-source reads the same file.
TEST_F(Pkcs11Test, ReferencesStateTheKeyID) {
  const std::string by_label = reference("ops-ed") + "&x-key-id=ops-token-1";
  const std::string by_id =
      fmt::format("pkcs11:token=ops;id=%02?module-path={}&pin-source=file:{}&x-key-id=ops-token-1",
                  module_, dir_->Path("pin"));
  Outcome label = RunKorvane({{"key", "show", "--in", by_label}, "", env()});
  ASSERT_EQ(label.status, 0) << label.err;
  EXPECT_THAT(label.out, MatchesRegex("ed25519 [A-Za-z0-9+/=]+ ops-token-1 pkcs11\n"));
  Outcome id = RunKorvane({{"key", "show", "--in", by_id}, "", env()});
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_EQ(id.out, label.out);

  Outcome job = RunKorvane(
      {{"sign", "--yes", "--key", by_id, "--host", "web01", "--intent", "host.reboot"}, "", env()});
  ASSERT_EQ(job.status, 0) << job.err;
  EXPECT_THAT(job.err, HasSubstr("  Signing key ops-token-1 (pkcs11)\n"));
  EXPECT_THAT(job.out, HasSubstr("\"signerKeyId\": \"ops-token-1\""));
  verifyOutside(label.out.substr(0, label.out.size() - 1), job.out);
}

TEST_F(Pkcs11Test, SignedRequestsVerifyOutsideKorvane) {
  dir_->WriteFile("body", "#cloud-config\npackages: [nginx]\n");
  for (const char* object : {"ops-p256", "ops-ed"}) {
    SCOPED_TRACE(object);
    Outcome shown = RunKorvane({{"key", "show", "--in", reference(object)}, "", env()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::string line = shown.out.substr(0, shown.out.find('\n'));

    Outcome job =
        RunKorvane({{"sign", "--yes", "--key", reference(object), "--host", "web01", "--intent",
                     "service.restart", "--params", R"({"unit":"nginx.service"})"},
                    "",
                    env()});
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_THAT(job.err, HasSubstr(fmt::format("Signing key {} (pkcs11)", object)));
    verifyOutside(line, job.out);

    Outcome tmpl = RunKorvane({{"sign-template", "--yes", "--key", reference(object), "--name",
                                "web", "--body", dir_->Path("body")},
                               "",
                               env()});
    ASSERT_EQ(tmpl.status, 0) << tmpl.err;
    verifyOutside(line, tmpl.out);
  }
}

// Configures the fault-injecting module: one Ed25519 key "k" (the RFC 8032
// test 1 seed) in slot 0, its calls recorded in dir/record, and the lines
// given; the PIN file is dir/pin. Returns the environment entry naming it.
std::string faultModule(const TempDir& dir, const std::string& lines) {
  dir.WriteFile("pin", "1234\n");
  dir.WriteFile(
      "config",
      fmt::format("record {}\nslot 0 slow 1\n"
                  "object 3 0x40 k 01 06032b6570 -\n"
                  "object 2 0x40 k 01 06032b6570 "
                  "0420d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\n"
                  "seed 9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n"
                  "{}",
                  dir.Path("record"), lines));
  return "KORVANE_FAULT_MODULE=" + dir.Path("config");
}

// What the module recorded so far; "" before its first call.
std::string recordOf(const TempDir& dir) {
  try {
    return ReadFile(dir.Path("record"));
  } catch (const std::runtime_error&) {
    return "";
  }
}

// Waits until the module has recorded call (a hang guard, not a timing
// check).
bool waitForCall(const TempDir& dir, const std::string& call) {
  for (int i = 0; i < 3000; ++i) {
    if (recordOf(dir).find(call + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A token that takes its time: an interrupt ends `sign` at once with the
// context's error, and the process exits cleanly while the abandoned token
// call is still running (the module aborts if its state is destroyed under a
// running call).
TEST_F(Pkcs11Test, InterruptedSlowTokenExitsCleanly) {
  TempDir scratch;
  std::vector<std::string> environment = env();
  environment.push_back(faultModule(scratch, "sleep 60000\n"));
  const std::string key = fmt::format("pkcs11:object=k?module-path={}&pin-source={}",
                                      KORVANE_FAULT_MODULE_PATH, scratch.Path("pin"));

  Child child({{"sign", "--yes", "--key", key, "--host", "h1", "--intent", "host.reboot"},
               "",
               environment});
  ASSERT_TRUE(waitForCall(scratch, "C_Sign sleeping")) << recordOf(scratch);
  child.Signal(SIGINT);
  Outcome got = child.Finish();
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, EndsWith("korvane: signing failed: context canceled\n"));
  const std::string calls = ReadFile(scratch.Path("record"));
  EXPECT_THAT(calls, Not(HasSubstr("destroyed during C_Sign")));
  EXPECT_THAT(calls, Not(HasSubstr("\nC_Sign\n"))) << "the process waited for the token";
}

// The hosts file of a batch: h0 to h(n-1).
std::string fleetHosts(const TempDir& dir, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "h" + std::to_string(i) + "\n";
  dir.WriteFile("hosts", text);
  return dir.Path("hosts");
}

size_t countLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size()) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

// A batch on a real token: every request verifies under the token key's
// trusted-signers line.
TEST_F(Pkcs11Test, FleetSigningOnARealToken) {
  TempDir scratch;
  Outcome line = RunKorvane({{"key", "show", "--in", reference("ops-p256")}, "", env()});
  ASSERT_EQ(line.status, 0) << line.err;
  scratch.WriteFile("signers", line.out);
  Outcome got = RunKorvane({{"sign", "--yes", "--key", reference("ops-p256"), "--hosts-file",
                             fleetHosts(scratch, 200), "--intent", "host.reboot"},
                            "",
                            env()});
  ASSERT_EQ(got.status, 0) << got.err;
  scratch.WriteFile("signed.jsonl", got.out);
  Outcome verified = RunKorvane(
      {{"verify", "--signers", scratch.Path("signers"), "--in", scratch.Path("signed.jsonl")},
       "",
       {}});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(std::count(verified.out.begin(), verified.out.end(), '\n'), 200);
}

// One opening of the token for the whole batch: one login, then a signature
// per host; SIGINT part-way ends the batch at once, leaving only whole
// requests behind.
TEST_F(Pkcs11Test, FleetSigningLogsInOnceAndStopsCleanly) {
  TempDir scratch;
  std::vector<std::string> environment = env();
  environment.push_back(faultModule(scratch, ""));
  const std::string key = fmt::format("pkcs11:object=k?module-path={}&pin-source={}",
                                      KORVANE_FAULT_MODULE_PATH, scratch.Path("pin"));
  Outcome got = RunKorvane({{"sign", "--yes", "--key", key, "--hosts-file",
                             fleetHosts(scratch, 200), "--intent", "host.reboot"},
                            "",
                            environment});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 200);
  const std::string calls = ReadFile(scratch.Path("record"));
  EXPECT_EQ(countLines(calls, "C_Login"), 1u) << calls.substr(0, 2000);
  EXPECT_EQ(countLines(calls, "C_OpenSession"), 1u);
  EXPECT_EQ(countLines(calls, "C_SignInit"), 200u);

  TempDir slow;
  environment.back() = faultModule(slow, "sleep 50\n");
  Child child({{"sign", "--yes", "--key",
                fmt::format("pkcs11:object=k?module-path={}&pin-source={}",
                            KORVANE_FAULT_MODULE_PATH, slow.Path("pin")),
                "--hosts-file", fleetHosts(slow, 200), "--intent", "host.reboot"},
               "",
               environment});
  for (int i = 0; i < 3000 && countLines(recordOf(slow), "C_Sign sleeping") < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.Signal(SIGINT);
  Outcome stopped = child.Finish();
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  const size_t printed =
      static_cast<size_t>(std::count(stopped.out.begin(), stopped.out.end(), '\n'));
  EXPECT_GT(printed, 0u);
  EXPECT_LT(printed, 200u);
  EXPECT_THAT(stopped.out, ::testing::AnyOf("", EndsWith("}\n")));
  EXPECT_THAT(stopped.err,
              EndsWith(fmt::format("korvane: signing for host h{} failed: context canceled; {} of "
                                   "200 requests were signed and printed\n",
                                   printed, printed)));
}

// A module that hangs while the key is opened (a PIN pad nobody touches, a
// dead daemon): SIGINT or SIGTERM ends the command at once with the
// context's error, and the process exits cleanly with the module call still
// running.
TEST_F(Pkcs11Test, InterruptedHungOpeningExitsCleanly) {
  const struct {
    std::vector<std::string> args;  // the key reference follows
    std::string op;
    int signo;
  } cases[] = {
      {{"key", "show", "--in"}, "C_Initialize", SIGINT},
      {{"key", "show", "--in"}, "C_GetSlotList", SIGTERM},
      {{"sign", "--yes", "--host", "h1", "--intent", "host.reboot", "--key"}, "C_Login", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " hung in " + c.op);
    TempDir scratch;
    std::vector<std::string> environment = env();
    // The release file never appears: only the command's own end stops it.
    environment.push_back(
        faultModule(scratch, fmt::format("block {} {}\n", c.op, scratch.Path("release"))));
    std::vector<std::string> args = c.args;
    args.push_back(fmt::format("pkcs11:object=k?module-path={}&pin-source={}",
                               KORVANE_FAULT_MODULE_PATH, scratch.Path("pin")));

    Child child({args, "", environment});
    ASSERT_TRUE(waitForCall(scratch, c.op + " blocking")) << recordOf(scratch);
    child.Signal(c.signo);
    Outcome got = child.Finish();
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "korvane: context canceled\n");
    const std::string calls = ReadFile(scratch.Path("record"));
    EXPECT_THAT(calls, Not(HasSubstr("destroyed during")));
    EXPECT_THAT(calls, EndsWith(c.op + " blocking\n")) << "nothing called after the hung call";
  }
}

// A PIN handed over through a pipe, here standard input, never touches the
// disk.
TEST_F(Pkcs11Test, KeyShowReadsThePINFromAPipe) {
  Outcome got = RunKorvane(
      {{"key", "show", "--in",
        fmt::format("pkcs11:token=ops;object=ops-ed?module-path={}&pin-source=/dev/stdin",
                    module_)},
       "1234\n",
       env()});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(got.out, MatchesRegex("ed25519 [A-Za-z0-9+/=]+ ops-ed pkcs11\n"));
}

}  // namespace
}  // namespace korvane::e2e
