// The built korvane enrolling against a fake control plane that serves real
// TLS on loopback. The whole test process moves into private mount, network
// and UTS namespaces first: /etc, /var/lib and /usr/bin are overlays whose
// changes vanish with the namespace, 127.0.0.1 is a loopback nobody else
// sees, and the host name is ours to set.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/ca.h"
#include "internal/testing/sandbox.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::Sandbox;

using korvane::testing::Mode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Runs the built enroll command as a child process and judges it by its exit status, its two
// output streams, the files it leaves under /etc and /var/lib, and the requests the fake control
// plane logged. One Python server is started for the suite and reports its port through a file;
// the shared temporary directory carries certificates to it and its request log back. SetUp clears
// the host state before each test, but the server's log keeps growing, so tests compare counts
// taken before and after or read the last entry. The namespaces must be entered before the server
// starts, because child processes inherit them.
constexpr const char* kHostname = "e2e-host";

// A file that cannot be opened gives nullopt and an empty file gives an empty string. Tests rely
// on the difference to tell "not written" from "written empty".
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Inserting an empty buffer sets failbit on out, but str() still returns an empty string, so an
  // empty file does not turn into a failure.
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's content and then sets its exact mode. The chmod is needed because the umask
// would narrow the mode of a new file, and an existing file would keep the mode it had.
void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // closed before the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Standard error without the log lines, which carry the time.
std::string withoutLog(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line)) {
    // With a start position of 0, rfind can match only at the beginning of the line, so this is a
    // prefix test; "time=" further along does not drop a line.
    if (line.rfind("time=", 0) == 0) continue;
    // getline strips the newline and it is put back here. A last line without one gains one, so
    // expected texts compared with this result end in a newline.
    out += line + "\n";
  }
  return out;
}

// Enters the namespaces once for the whole process; the reason when that
// is not possible here.
const std::string& enterNamespaces() {
  // The lambda runs on the first call only, and its result is kept for the life of the process. A
  // failure is therefore remembered and not retried, and every later caller sees the same reason;
  // an empty string means success.
  static const std::string failure = []() -> std::string {
    // This has to succeed before anything is mounted, since the mounts below would otherwise land
    // in the mount namespace the machine itself uses.
    if (std::string why = Sandbox::Enter(); !why.empty()) return why;
    // A UTS namespace of its own keeps the sethostname call further down from renaming the real
    // host.
    if (::unshare(CLONE_NEWUTS) != 0) return std::string("unshare UTS: ") + std::strerror(errno);
    // A private tmpfs holds the overlays' layers and vanishes with the
    // namespace. Not over /tmp: the checkout and the build may live there.
    const std::string scratch = "/dev/shm/overlays";
    // The || stops at the first failure, so the directory is made only on the new tmpfs and errno
    // still belongs to the call that failed.
    if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0 ||
        ::mkdir(scratch.c_str(), 0700) != 0) {
      return std::string("a private tmpfs on /dev/shm: ") + std::strerror(errno);
    }
    // Numbers the layer directories: /etc gets 0-upper and 0-work, /var/lib gets 1-upper and
    // 1-work, /usr/bin gets 2-upper and 2-work. The increment sits in the second name so that both
    // halves of a pair share a number.
    int n = 0;
    for (const char* dir : {"/etc", "/var/lib", "/usr/bin"}) {
      const std::string upper = scratch + "/" + std::to_string(n) + "-upper";
      const std::string work = scratch + "/" + std::to_string(n++) + "-work";
      ::mkdir(upper.c_str(), 0755);
      ::mkdir(work.c_str(), 0755);
      // Overlayfs requires the upper and work directories to be on one filesystem, which is why
      // both come from the same tmpfs.
      const std::string options =
          std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
      // Each overlay is mounted over its own lower directory: the path still shows the machine's
      // files, while writes, and deletions too, go to the upper layer.
      if (::mount("overlay", dir, "overlay", 0, options.c_str()) != 0) {
        return std::string("an overlay on ") + dir + ": " + std::strerror(errno);
      }
    }
    // Enrolment tests expect this name in the request body and in the log line, since they pass no
    // --hostname.
    if (::sethostname(kHostname, std::strlen(kHostname)) != 0) {
      return std::string("sethostname: ") + std::strerror(errno);
    }
    // Callers test for this empty string to learn that all steps succeeded.
    return "";
  }();
  return failure;
}

// Uses no fixture, so it needs neither the namespaces nor the fake server and still runs where the
// other enrolment tests are skipped.
TEST(EnrollFlags, HelpAndUndefinedFlags) {
  // The listing is compared byte for byte, including the tab after four spaces, so a new flag or a
  // reworded description has to be changed here too.
  const std::string listing =
      "Usage of enroll:\n"
      "  -bootstrap string\n"
      "    \tprovisioning template to apply once during enrolment; refuses without --signers\n"
      "  -ca string\n"
      "    \tPEM file to verify the control plane's own certificate against (default "
      "/etc/korvane/server-ca.crt when it exists)\n"
      "  -hostname string\n"
      "    \toverride the reported hostname\n"
      "  -policy string\n"
      "    \tlocal policy.toml to install\n"
      "  -server string\n"
      "    \tcontrol plane base URL, for example https://korvane.example.com\n"
      "  -signers string\n"
      "    \tlocal trusted-signers file to install before anything is fetched\n"
      "  -state-dir string\n"
      "    \tdirectory to keep enrolment state in (default \"/var/lib/korvane\")\n"
      "  -token string\n"
      "    \tsingle-use bootstrap token\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers both spellings of the command, which share one listing headed "enroll". An undefined
  // flag is reported with a single dash even when it was typed with two: --nope comes back as
  // -nope.
  const Case cases[] = {
      {{"enroll", "--help"}, listing},
      {{"enrol", "-h"}, listing},
      {{"enrol", "--nope"}, "flag provided but not defined: -nope\n" + listing},
      {{"enroll", "--server"}, "flag needs an argument: -server\n" + listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome got = RunKorvane(Invocation{.args = c.args, .input = "", .env = {}});
    // Asking for help ends with the same status as a flag mistake, and the listing goes to
    // standard error in both cases.
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

// Keeps one server and its directory in static members for all tests of the suite. They are
// created once in SetUpTestSuite and are not reset by SetUp, so whatever a test leaves in that
// directory is seen by the next one.
class EnrollE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing is reported here; SetUp asks again, gets the remembered reason and skips each test
    // with it. The pointers stay null and the port empty.
    if (!enterNamespaces().empty()) return;
    fake_dir_ = new TempDir;
    const korvane::testing::TestCA ca("fake control plane CA");
    fake_dir_->WriteFile("ca.pem", ca.CertPEM());
    fake_dir_->WriteFile("ca.key", ca.KeyPEM());
    const korvane::testing::Issued server = ca.Issue({.common_name = "localhost",
                                                      .dns = {"localhost"},
                                                      .ips = {"127.0.0.1"},
                                                      .client = false,
                                                      .key = korvane::testing::KeyKind::kP256});
    fake_dir_->WriteFile("server.pem", server.cert_pem);
    fake_dir_->WriteFile("server.key", server.key_pem);
    // The Python interpreter is the program and the script its first argument. The fake receives
    // the CA key as well, because it issues the agents' certificates during the tests.
    fake_ = new Child(
        Invocation{.args = {std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/fake_control_plane.py",
                            fake_dir_->path(), fake_dir_->Path("ca.pem"), fake_dir_->Path("ca.key"),
                            fake_dir_->Path("server.pem"), fake_dir_->Path("server.key")},
                   .input = "",
                   .env = {}},
        "/usr/bin/python3");
    const std::string port_file = fake_dir_->Path("port");
    // Waits at most 300 times 100 ms, about 30 seconds, and leaves as soon as the port file can be
    // opened.
    for (int i = 0; i < 300 && !slurp(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A server that never reported its port leaves this empty, and the assertion in SetUp then
    // fails each test with a clear message.
    port_ = slurp(port_file).value_or("");
  }
  static void TearDownTestSuite() {
    // Both pointers are null when the namespaces were refused, so the block is passed over and the
    // delete below does nothing.
    if (fake_ != nullptr) {
      fake_->Signal(SIGTERM);
      // Waits for the server to end before the Child object and then the directory it works in are
      // removed.
      fake_->Finish();
      delete fake_;
      fake_ = nullptr;
    }
    delete fake_dir_;
    fake_dir_ = nullptr;
  }

  // Gives the command a host that has never been enrolled. Tests that loop over several cases also
  // call this directly, because the framework runs it only once per test.
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no body meets the null server
    // pointers.
    if (const std::string& why = enterNamespaces(); !why.empty()) {
      GTEST_SKIP() << "needs root and private mount, network and UTS namespaces (" << why
                   << "); enrolment end to end is not tested here";
    }
    ASSERT_FALSE(port_.empty()) << "the fake control plane did not start";
    // /var/lib/korvane is removed and not recreated, so the command has to create it and its mode
    // can be checked. /var/lib/cloud goes too, since a leftover seed file would mislead the
    // bootstrap test.
    for (const char* dir : {"/etc/korvane", "/var/lib/korvane", "/var/lib/cloud"}) {
      fs::remove_all(dir);
    }
    // Removes the machine's own cloud-init from view, or the script an earlier test put there.
    // Removing a path that does not exist is no error for fs::remove.
    fs::remove("/usr/bin/cloud-init");
    ::mkdir("/etc/korvane", 0755);
    // A fixed id keeps the machine hash comparable between runs. The refusal cases also use this
    // file as an example of something that is neither a PEM bundle nor a signers file.
    put("/etc/machine-id", "00112233445566778899aabbccddeeff\n", 0444);
  }

  // Written without a trailing slash, the form the command is expected to print and store.
  std::string Server() const { return "https://127.0.0.1:" + port_; }
  std::string Fake(const std::string& name) const { return fake_dir_->Path(name); }
  // The default CA bundle the command finds by itself.
  void TrustFake() const { put("/etc/korvane/server-ca.crt", *slurp(Fake("ca.pem"))); }

  // Extra arguments follow the defaults, so a flag given again replaces the earlier value: the "no
  // server" case passes --server "" here to blank out the real URL.
  Outcome Enrol(const std::string& token, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"enroll", "--server", Server(), "--token", token};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKorvane(Invocation{.args = args, .input = "", .env = {}});
  }

  // The requests the fake has recorded so far.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    // A log that does not exist yet counts as no requests, which lets a test take its "before"
    // count ahead of the first request.
    std::istringstream in(slurp(Fake("requests.jsonl")).value_or(""));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The complete text expected on standard output after an enrolment without a bootstrap template;
  // e2ehost1 is the host id the fake assigns.
  std::string Enrolled(const std::string& server) const {
    return "Enrolled as e2ehost1 with " + server +
           ".\nStart the agent with: systemctl start korvane-agent\n";
  }

  static inline TempDir* fake_dir_ = nullptr;
  static inline Child* fake_ = nullptr;
  static inline std::string port_;
};

// Checks one plain enrolment from every side: the printed text, the log, what the server received,
// and the mode and content of each file. The signers file is passed as the policy only because
// some local file is needed.
TEST_F(EnrollE2E, FirstEnrolment) {
  TrustFake();
  const Outcome got = Enrol("ok", {"--policy", Fake("signers")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, Enrolled(Server()));
  // Matching starts at " level=" because the time in front of it changes with every run.
  EXPECT_THAT(got.err, HasSubstr(" level=INFO msg=enrolled host=e2ehost1 server=" + Server() +
                                 " hostname=" + kHostname + "\n"));
  EXPECT_THAT(got.err, HasSubstr(" level=INFO msg=\"installing local file\" source=" +
                                 Fake("signers") + " destination=/etc/korvane/policy.toml\n"));
  // Apart from log lines, a successful run must leave standard error empty.
  EXPECT_EQ(withoutLog(got.err), "");

  ASSERT_FALSE(Requests().empty());
  // Earlier tests may have logged requests, so only the last entry belongs to this run.
  const nlohmann::json request = Requests().back();
  // The fake stores a list of problems with each request; an empty list is expected, and the whole
  // entry is printed when it is not.
  EXPECT_EQ(request["problems"], nlohmann::json::array()) << request.dump();
  EXPECT_EQ(request["body"]["hostname"], kHostname);
  EXPECT_THAT(request["body"]["machineIdHash"].get<std::string>(), StartsWith("sha256:"));
  EXPECT_THAT(request["userAgent"].get<std::string>(), StartsWith("korvane-agent/"));
  // Without --bootstrap the member must be missing altogether, not present and empty.
  EXPECT_FALSE(request["body"].contains("requestedBootstrap"));

  const std::string state = "/var/lib/korvane/";
  EXPECT_EQ(Mode("/var/lib/korvane"), 0750);
  struct File {
    const char* name;
    mode_t mode;
  };
  // What holds the credential, the host's record or the salt is readable by the owner alone; the
  // CA certificate is public and may be read by everyone.
  for (const File& f : {File{"agent.pem", 0600}, File{"ca.crt", 0644}, File{"agent.json", 0600},
                        File{"machine-id-salt", 0600}}) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Mode(state + f.name), f.mode);
  }
  EXPECT_EQ(slurp(state + "ca.crt"), slurp(Fake("ca.pem")));
  // There was no earlier credential to keep, so no .prev file may appear on a first enrolment.
  EXPECT_FALSE(slurp(state + "agent.pem.prev").has_value());
  // The credential is a key and the certificate the fake issued for it, as
  // openssl reads them.
  const Outcome check = RunProgram(
      "/bin/sh",
      Invocation{
          .args = {"-c", "openssl x509 -in " + state + "agent.pem -noout -pubkey > " + Fake("a") +
                             " && openssl pkey -in " + state + "agent.pem -pubout > " + Fake("b") +
                             " && cmp " + Fake("a") + " " + Fake("b")},
          .input = "",
          .env = {}});
  // The commands are chained with &&, so status 0 means that openssl could read both parts of
  // agent.pem and that cmp found the two public keys identical.
  EXPECT_EQ(check.status, 0) << check.err;
  const auto json = nlohmann::json::parse(*slurp(state + "agent.json"));
  EXPECT_EQ(json["serverUrl"], Server());
  EXPECT_EQ(json["hostId"], "e2ehost1");
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(slurp(state + "agent.json")->back(), '}');
}

// Enrols twice without a reset in between, so the second run finds the first run's state
// directory.
TEST_F(EnrollE2E, ReEnrolmentKeepsThePreviousCredentialAndTheSalt) {
  TrustFake();
  ASSERT_EQ(Enrol("ok").status, 0);
  const auto first = slurp("/var/lib/korvane/agent.pem");
  const auto salt = slurp("/var/lib/korvane/machine-id-salt");
  // The second --server overrides the default one and adds three slashes; the expected output
  // below has none, so trailing slashes must be trimmed.
  const Outcome again = Enrol("ok", {"--server", Server() + "///"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, Enrolled(Server()));
  // The old credential must survive byte for byte under the .prev name, while agent.pem holds a
  // new one.
  EXPECT_EQ(slurp("/var/lib/korvane/agent.pem.prev"), first);
  EXPECT_NE(slurp("/var/lib/korvane/agent.pem"), first);
  EXPECT_EQ(slurp("/var/lib/korvane/machine-id-salt"), salt);
  const auto requests = Requests();
  // Keeps the size() - 2 below from wrapping around when fewer than two requests were logged.
  ASSERT_GE(requests.size(), 2u);
  // The machine id and the salt are the same in both runs, so the hash sent to the server must be
  // the same too.
  EXPECT_EQ(requests[requests.size() - 1]["body"]["machineIdHash"],
            requests[requests.size() - 2]["body"]["machineIdHash"]);
}

// Table of enrolments that must fail. Each case states the exact message and whether the token had
// been sent by then, since a refusal after the request costs the operator a token.
TEST_F(EnrollE2E, Refusals) {
  // Appended to the message of those refusals that come after the server has accepted the token
  // but before anything was written or applied.
  const std::string spent =
      "\n\nThe control plane has already recorded this machine as e2ehost1 and the enrolment "
      "token is spent. Nothing was written on this host and no template was applied; delete or "
      "revoke that host before enrolling this machine again\n";
  struct Case {
    const char* what;
    std::string token;
    std::vector<std::string> extra;
    bool trust;       // the fake's CA at the default path
    bool signers;     // --signers with the fake's signer, --bootstrap web
    std::string err;  // standard error without log lines; a prefix when it ends in "..."
    bool sent;        // the token reached the control plane
  };
  const std::string no_anchor =
      "korvane: agent: no trusted signers: --bootstrap needs a key in "
      "/etc/korvane/trusted-signers to verify the template against, and there is none. Pass "
      "--signers with a local file first. Korvane will not fall back to trusting the server: a "
      "template verified against a key the server supplied is a template verified against "
      "nothing\n"
      "\n"
      "The trust anchor is established from a local file you choose, before anything is\n"
      "fetched, so that a bootstrap template can be verified against a key the server did\n"
      "not supply. Without that ordering the verification would prove nothing.\n";
  // The token picks the fake's behaviour, so a token such as "html" or "badhost" selects a faulty
  // answer, while "ok" cases fail because of local arguments or files.
  const Case cases[] = {
      {"no server",
       "ok",
       {"--server", ""},
       true,
       false,
       "korvane: agent: a server URL and a token are required\n",
       false},
      {"CA bundle missing",
       "ok",
       {"--ca", "/etc/korvane/nothing.pem"},
       true,
       false,
       "korvane: the CA bundle /etc/korvane/nothing.pem cannot be read: stat "
       "/etc/korvane/nothing.pem: No such file or directory\n",
       false},
      {"CA bundle without a certificate",
       "ok",
       {"--ca", "/etc/machine-id"},
       true,
       false,
       "korvane: agent: /etc/machine-id contains no PEM certificate\n",
       false},
      {"no bundle: the system store does not know the fake's CA",
       "ok",
       {},
       false,
       false,
       "korvane: agent: enrolling: agent: POST /agent/v1/enroll: ...",
       false},
      {"bootstrap without a trust anchor",
       "ok",
       {"--bootstrap", "web"},
       true,
       false,
       no_anchor,
       false},
      {"error with a message",
       "conflict",
       {},
       true,
       false,
       "korvane: agent: enrolling: control plane returned 409 (conflict): this token has already "
       "been used\n",
       true},
      {"error without a message",
       "conflict-nomsg",
       {},
       true,
       false,
       "korvane: agent: enrolling: control plane returned 409\n",
       true},
      {"HTML error body",
       "html",
       {},
       true,
       false,
       "korvane: agent: enrolling: control plane returned 502\n",
       true},
      {"control characters from the peer are escaped",
       "escape",
       {},
       true,
       false,
       "korvane: agent: enrolling: control plane returned 403 (forbidden): no\\x1b[2J\\a entry\n",
       true},
      {"peer text cannot forge a line",
       "forged-line",
       {},
       true,
       false,
       "korvane: agent: enrolling: control plane returned 409 (used\\t): used\\nkorvane: Enrolled "
       "as h9 with https://evil.example.\n",
       true},
      {"a state directory that cannot be written",
       "ok",
       {"--state-dir", "/proc/self"},
       true,
       false,
       "korvane: agent: the state directory /proc/self cannot be written: ...",
       false},
      {"signers that are not a trusted-signers file",
       "ok",
       {"--signers", "/etc/machine-id"},
       true,
       false,
       "korvane: agent: /etc/machine-id is not a trusted-signers file: signing: "
       "/etc/machine-id:1: expected \"<algorithm> <base64 key> <key-id>\", got 1 field(s)\n",
       false},
      {"host id with a hyphen",
       "badhost",
       {},
       true,
       false,
       "korvane: agent: the control plane assigned the host id \"web-01\", which is not letters "
       "and digits only, at most 64 of them; refusing to enrol\n",
       true},
      {"certificate for another key",
       "otherkey",
       {},
       true,
       false,
       "korvane: agent: the issued certificate does not match the key it was requested for: "
       "crypto: the private key does not match the certificate's public key\n\nThe control plane "
       "has already recorded this machine as e2ehost1 and the enrolment token is spent, but the "
       "enrolment did not finish on this host: ...",
       true},
      {"template of another name",
       "tpl-other-name",
       {},
       true,
       true,
       "korvane: agent: --bootstrap \"web\" but the control plane returned a template named "
       "\"web-other\"; refusing" +
           spent,
       true},
      {"no template",
       "tpl-missing",
       {},
       true,
       true,
       "korvane: agent: --bootstrap \"web\" was requested and the control plane returned no "
       "template; refusing to continue as though one had been applied" +
           spent,
       true},
      {"unsigned template",
       "tpl-unsigned",
       {},
       true,
       true,
       "korvane: agent: the signed payload carries no signature" + spent,
       true},
      {"template signed by a key this host does not list",
       "tpl-wrong-signer",
       {},
       true,
       true,
       "korvane: agent: the bootstrap template is not signed by any key in "
       "/etc/korvane/trusted-signers: ...",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Returns the host to the unenrolled state for every row; without it, files from one case
    // could decide the outcome of the next.
    SetUp();
    if (c.trust) TrustFake();
    std::vector<std::string> extra = c.extra;
    if (c.signers) {
      // Installs the fake's signers in the same run, so these cases get past the missing-anchor
      // refusal and reach the checks on the returned template.
      extra.insert(extra.end(), {"--signers", Fake("signers"), "--bootstrap", "web"});
    }
    // Counted for each case, because requests from earlier cases and tests are still in the log.
    const size_t before = Requests().size();
    const Outcome got = Enrol(c.token, extra);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    const std::string err = withoutLog(got.err);
    // Three trailing dots mark a prefix: "...cannot be written: ..." is cut to the part before the
    // dots, and the rest of the real message may vary. The length test keeps the subtraction in
    // range for short texts.
    if (c.err.size() > 3 && c.err.substr(c.err.size() - 3) == "...") {
      EXPECT_THAT(err, StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(err, c.err);
    }
    // A case marked as sent must add exactly one request, so a silent retry fails here as well as
    // a refusal that comes too late.
    EXPECT_EQ(Requests().size(), before + (c.sent ? 1 : 0));
    // No refusal may leave a credential, a host record or a bootstrap marker, even when the token
    // is already spent.
    for (const char* name : {"agent.pem", "agent.json", "bootstrap-applied.json"}) {
      EXPECT_FALSE(slurp(std::string("/var/lib/korvane/") + name).has_value()) << name;
    }
  }
}

// Once the token is spent, standard output is only informative: full or
// closed, the template still runs, the files are written and the status is 0.
TEST_F(EnrollE2E, FailedPrintsAfterTheRequestChangeNothing) {
  // A full sink accepts the descriptor but fails each write; a closed one leaves the command
  // without a standard output at all.
  for (const char* sink : {"full", "closed"}) {
    SCOPED_TRACE(sink);
    SetUp();
    TrustFake();
    // Stands in for cloud-init and appends its arguments, one line per call, so that the calls and
    // their order can be compared.
    put("/usr/bin/cloud-init", "#!/bin/sh\necho \"$*\" >> " + Fake("cloud-init-calls") + "\n",
        0755);
    // SetUp does not clean the fake's directory and the script appends, so calls from the previous
    // pass would otherwise be counted again.
    fs::remove(Fake("cloud-init-calls"));
    const std::vector<std::string> args = {"enroll",        "--server",    Server(),
                                           "--token",       "ok",          "--signers",
                                           Fake("signers"), "--bootstrap", "web"};
    Outcome got;
    if (std::string(sink) == "full") {
      got = RunKorvane(Invocation{.args = args, .input = "", .env = {}}, "/dev/full");
    } else {
      std::string command = "exec \"$0\"";
      // Builds "$1" to "$9" for the nine arguments. The shell receives them as separate words, so
      // none needs quoting. A tenth would need braces, as the shell reads $10 as $1 followed by 0.
      for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
      // The binary's path becomes $0, which the command string executes, and >&- closes standard
      // output before korvane starts.
      std::vector<std::string> sh_args = {"-c", command + " >&-", BinaryPath()};
      sh_args.insert(sh_args.end(), args.begin(), args.end());
      got = RunProgram("/bin/sh", Invocation{.args = sh_args, .input = "", .env = {}});
    }
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(withoutLog(got.err), "");
    // Two separate warnings are expected, one for an ordinary print and one for the final outcome.
    EXPECT_THAT(got.err, HasSubstr(" level=WARN msg=\"could not write to standard output\""));
    EXPECT_THAT(got.err,
                HasSubstr(" level=WARN msg=\"could not write the outcome to standard output\""));
    // Each of the four stages must run once and in this order, in spite of the failed prints
    // before them.
    EXPECT_EQ(slurp(Fake("cloud-init-calls")),
              "init --local\ninit\nmodules --mode=config\nmodules --mode=final\n");
    EXPECT_EQ(Mode("/var/lib/korvane/bootstrap-applied.json"), 0600);
    EXPECT_EQ(Mode("/var/lib/korvane/agent.json"), 0600);
  }
}

// One byte that is not UTF-8 in a member nobody reads does not waste a
// spent token.
TEST_F(EnrollE2E, StrayByteInTheAnswerStillEnrols) {
  // Only trust in the server is set up; the token makes the fake add the odd byte to an otherwise
  // good answer.
  TrustFake();
  const Outcome got = Enrol("stray-byte");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, Enrolled(Server()));
}

// Process substitution hands over a pipe; the refusal says what is taken,
// and comes before the token is spent. cat may find the pipe closed by then;
// what it says of that is not korvane's.
TEST_F(EnrollE2E, OperatorFilesThroughAPipeAreRefusedBeforeTheRequest) {
  TrustFake();
  for (const char* flag : {"--signers", "--policy"}) {
    SCOPED_TRACE(flag);
    const size_t before = Requests().size();
    // Needs bash, since plain sh has no process substitution. The binary, the server URL and the
    // signers file arrive as $0, $1 and $2.
    const Outcome got = RunProgram(
        "/bin/bash",
        Invocation{.args = {"-c",
                            std::string("exec \"$0\" enroll --server \"$1\" --token ok ") + flag +
                                " <(cat \"$2\" 2>/dev/null)",
                            BinaryPath(), Server(), Fake("signers")},
                   .input = "",
                   .env = {}});
    EXPECT_EQ(got.status, 1);
    // MatchesRegex must match the whole text, so nothing else may be printed; only the descriptor
    // number is left open.
    EXPECT_THAT(withoutLog(got.err),
                ::testing::MatchesRegex("korvane: agent: reading /dev/fd/[0-9]+: not a regular "
                                        "file; give the path of a regular file\n"));
    EXPECT_EQ(Requests().size(), before);
  }
}

TEST_F(EnrollE2E, StateDirectoryOwnedByTheAgentsUser) {
  TrustFake();
  // SetUp removed this directory, so the mkdir has to succeed; making it beforehand lets the test
  // choose its owner.
  ASSERT_EQ(::mkdir("/var/lib/korvane", 0750), 0);
  // The user and group ids differ from each other, so swapping them or setting only one would be
  // noticed.
  ASSERT_EQ(::chown("/var/lib/korvane", 4242, 4343), 0);
  // This token makes the answer carry an online key, which adds one more file to the ownership
  // check.
  const Outcome got = Enrol("online-good");
  ASSERT_EQ(got.status, 0) << got.err;
  // Walks whatever the command wrote instead of a fixed list, so a file added to the state
  // directory later is checked as well.
  for (const auto& entry : fs::directory_iterator("/var/lib/korvane")) {
    SCOPED_TRACE(entry.path());
    struct stat st;
    // lstat looks at the entry itself and would not follow a symbolic link to the owner of its
    // target.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(Mode("/var/lib/korvane/online-key"), 0640);
  EXPECT_THAT(got.err, HasSubstr("msg=\"the control plane's online key changed; routine jobs will "
                                 "be verified against the new one\" path=/var/lib/korvane/"
                                 "online-key\n"));
}

// A key that cannot be used must not undo an enrolment that has succeeded: the status stays 0, a
// warning is logged and no key file is left.
TEST_F(EnrollE2E, UnusableOnlineKeyOnlyWarns) {
  TrustFake();
  const Outcome got = Enrol("online-bad");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.err, HasSubstr(" level=WARN msg=\"could not cache the control plane's online "
                                 "key at enrolment; routine jobs are refused until a heartbeat "
                                 "supplies it\" error=\"agent: the control plane sent an "
                                 "unusable online key: "));
  EXPECT_FALSE(slurp("/var/lib/korvane/online-key").has_value());
}

TEST_F(EnrollE2E, ModesWhateverTheUmask) {
  // The two masks fail in opposite ways. With 0000 a file created without an explicit mode comes
  // out too open, and with 0077 a requested 0640 would shrink to 0600 and 0750 to 0700.
  for (mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    SetUp();
    TrustFake();
    // The lambda limits the changed umask to the command, which inherits it; the next pass
    // prepares its files under the usual one.
    const Outcome got = [&] {
      const korvane::testing::ScopedUmask scoped(mask);
      return Enrol("online-good");
    }();
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(Mode("/var/lib/korvane"), 0750);
    EXPECT_EQ(Mode("/var/lib/korvane/agent.pem"), 0600);
    EXPECT_EQ(Mode("/var/lib/korvane/agent.json"), 0600);
    EXPECT_EQ(Mode("/var/lib/korvane/ca.crt"), 0644);
    EXPECT_EQ(Mode("/var/lib/korvane/online-key"), 0640);
  }
}

TEST_F(EnrollE2E, BootstrapThroughCloudInitOnceOnly) {
  TrustFake();
  // Also copies the seed's user-data at every call, because the command deletes that file before
  // it returns and the test could not read it afterwards.
  put("/usr/bin/cloud-init",
      "#!/bin/sh\necho \"$*\" >> " + Fake("cloud-init-calls") +
          "\ncat /var/lib/cloud/seed/nocloud/user-data >> " + Fake("cloud-init-seen") + "\n",
      0755);
  // Both logs are appended to and outlive SetUp, so lines from other tests have to go first.
  fs::remove(Fake("cloud-init-calls"));
  fs::remove(Fake("cloud-init-seen"));
  const Outcome got = Enrol("ok", {"--signers", Fake("signers"), "--bootstrap", "web"});
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests().back()["body"]["requestedBootstrap"], "web");
  EXPECT_THAT(got.out, HasSubstr("Bootstrap template \"web\" applied.\n"));
  // The enrolment text comes last, after the line about the template.
  EXPECT_THAT(got.out, ::testing::EndsWith(Enrolled(Server())));
  EXPECT_EQ(slurp(Fake("cloud-init-calls")),
            "init --local\ninit\nmodules --mode=config\nmodules --mode=final\n");
  // The first line of the copy shows that the seed file was in place when the first stage ran.
  EXPECT_THAT(slurp(Fake("cloud-init-seen")).value_or(""), StartsWith("#cloud-config\n"));
  EXPECT_EQ(slurp("/etc/korvane/trusted-signers"), slurp(Fake("signers")));
  EXPECT_EQ(Mode("/var/lib/korvane/bootstrap-applied.json"), 0600);
  // The seed must be gone once the template has been applied, so a later boot does not find it.
  EXPECT_FALSE(fs::exists("/var/lib/cloud/seed/nocloud/user-data"));

  // A second template stops at the interlock, before the token is spent.
  const size_t before = Requests().size();
  // No SetUp and no --signers here: the signers installed by the first run are still in place, so
  // the refusal comes from the record of the applied template and not from a missing trust anchor.
  const Outcome again = Enrol("ok", {"--bootstrap", "web"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("korvane: agent: the template \"web\" was already applied on "
                                   "this host at "));
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(EnrollE2E, InterruptDuringTheRequest) {
  TrustFake();
  const size_t before = Requests().size();
  // Started as a Child and not through Enrol, which returns only after the command has ended and
  // would leave no moment to send a signal.
  Child child(Invocation{
      .args = {"enrol", "--server", Server(), "--token", "slow"}, .input = "", .env = {}});
  // A hang guard, not a timing check: wait until the fake holds the request.
  for (int i = 0; i < 300 && Requests().size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stops the test if the request never arrived, because an interrupt sent earlier would test
  // something else.
  ASSERT_EQ(Requests().size(), before + 1);
  child.Signal(SIGINT);
  const Outcome got = child.Finish();
  // An ordinary exit status shows that the interrupt was handled, as the default action would have
  // killed the process.
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(withoutLog(got.err),
              StartsWith("korvane: agent: enrolling: agent: POST /agent/v1/enroll: "));
  EXPECT_THAT(got.err, HasSubstr("context canceled"));
  // An interrupted request must leave no credential behind.
  EXPECT_FALSE(fs::exists("/var/lib/korvane/agent.pem"));
}

}  // namespace
}  // namespace korvane::e2e
