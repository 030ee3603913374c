// `korvane sign --hosts-file` end to end with key files: every printed line is
// checked outside korvane (payload rebuilt by Python, signature checked by
// OpenSSL called here) and by `korvane verify`; then the refusals, which all
// come before the key is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Signs batches of requests for lists of hosts and examines the printed lines, the confirmation
// text and the exit status: 0 for success, 3 for a declined confirmation, 2 for arguments or host
// lists that are refused, 1 for failures while running. The suite makes its key files once and
// shares them; each test has its own scratch directory for host lists and results. Standard input
// carries the passphrase line first and, unless --yes is given, the answer to the confirmation
// after it.
const std::string kPass = "correct horse battery\n";

// nlohmann::json keeps object members sorted by name, so comparing two results shows whether the
// records have the same members, not whether they were printed in the same order.
std::vector<std::string> jsonKeys(const nlohmann::json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

std::string hostsText(size_t n) {
  std::string text = "# a fleet\n\n";
  for (size_t i = 0; i < n; ++i) text += "h" + std::to_string(i) + "\n";
  return text;
}

// Holds the key files for the whole suite; tests read them and write only to their own scratch
// directories.
class FleetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The passphrase is given here without the newline that ends it on standard input.
    keys_ = MakeKeyFiles(*dir_, "correct horse battery");
    // Tests index the first and second key directly, so the suite must not go on with fewer.
    ASSERT_EQ(keys_.size(), 2u);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    // The entries name files in the directory just deleted, so they are dropped with it.
    keys_.clear();
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<KeyFile> keys_;
};

// Whether OpenSSL, called here directly, finds signature_b64 good over
// payload under the key of the trusted-signers line.
bool opensslVerifies(const std::string& line, const std::string& payload,
                     const std::string& signature_b64) {
  // A signers line holds the algorithm, the base64 key and a key id; only the first two are read.
  std::istringstream words(line);
  std::string algorithm, key_b64;
  words >> algorithm >> key_b64;
  // EVP_DecodeBlock counts the zero bytes that padding decodes to, so they are taken off
  // afterwards. A 64-byte signature is 88 characters ending in "==": the call returns 66, and
  // subtracting 2 gives 64. The text must have at least two characters for the padding count.
  auto decode = [](const std::string& b64) {
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    const auto padding = static_cast<size_t>(std::count(b64.end() - 2, b64.end(), '='));
    // Malformed base64 gives a negative count and becomes an empty string, which then fails as a
    // key or as a signature.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n) - padding);
    return out;
  };
  const std::string der = decode(key_b64), signature = decode(signature_b64);
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and der keeps its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A key that does not parse counts as a failed verification and does not crash the test.
  if (!key || !ctx) return false;
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it; any other algorithm is
  // checked with SHA-256.
  const EVP_MD* md = algorithm == "ed25519" ? nullptr : EVP_sha256();
  // Compared with 1 because these calls may also return negative values on errors, which would
  // pass as true. The one-shot verify is the form Ed25519 supports.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                          payload.size()) == 1;
}

// The payloads Python rebuilt from each line, in order, after OpenSSL
// verified every signature over them.
std::vector<std::string> verifiedOutside(const KeyFile& key, const TempDir& scratch,
                                         const std::string& lines) {
  // The file stays in the scratch directory, and the caller later gives the same one to korvane
  // verify.
  scratch.WriteFile("signed.jsonl", lines);
  Outcome rebuilt = VerifySigned({"--payloads", scratch.Path("signed.jsonl")});
  // These are EXPECT checks because ASSERT can be used only in functions returning void.
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  const std::vector<std::string> payloads = Lines(rebuilt.out);
  const std::vector<std::string> records = Lines(lines);
  EXPECT_EQ(payloads.size(), records.size());
  // Stops at the shorter list, so a count mismatch is reported above without reading past the end
  // here.
  for (size_t i = 0; i < std::min(payloads.size(), records.size()); ++i) {
    const auto record = nlohmann::json::parse(records[i]);
    // Payload i must belong to record i, so a changed order shows up as a bad signature.
    EXPECT_TRUE(opensslVerifies(key.line, payloads[i], record["signature"])) << records[i];
  }
  return payloads;
}

TEST_F(FleetTest, EveryHostGetsItsOwnVerifiedRequest) {
  // Covers both keys: a large batch with the first, a smaller one with the second, and a single
  // host, for which the prompt is worded differently.
  const struct {
    size_t key;
    size_t hosts;
  } cases[] = {{0, 1000}, {1, 50}, {0, 1}};
  for (const auto& c : cases) {
    const KeyFile& key = keys_[c.key];
    // Labels failures with the algorithm and the batch size, for example "ed25519 x1000".
    SCOPED_TRACE(key.line.substr(0, key.line.find(' ')) + " x" + std::to_string(c.hosts));
    TempDir scratch;
    scratch.WriteFile("hosts", hostsText(c.hosts));
    Outcome got =
        RunKorvane({{"sign", "--key", key.path, "--hosts-file", scratch.Path("hosts"), "--intent",
                     "service.restart", "--params", R"({"unit":"nginx.service"})"},
                    kPass + "y\n",
                    {}});
    // Ends the test at once, since the checks below index into the printed lines.
    ASSERT_EQ(got.status, 0) << got.err;
    const std::vector<std::string> lines = Lines(got.out);
    ASSERT_EQ(lines.size(), c.hosts);
    // The last request must be a complete line with its newline.
    EXPECT_THAT(got.out, EndsWith("}\n"));

    const std::vector<std::string> payloads = verifiedOutside(key, scratch, got.out);
    // The confirmation check below uses payloads[0], so an empty or short list has to stop here.
    ASSERT_EQ(payloads.size(), c.hosts);
    // What the operator confirmed is exactly what the first host's signature covers.
    EXPECT_THAT(got.err, HasSubstr(", verbatim (for every other host only hostId, jobId and "
                                   "nonce differ):\n    " +
                                   payloads[0] + "\n\n"));
    // One host is asked about as "this", more than one by their number.
    EXPECT_THAT(got.err, HasSubstr(c.hosts == 1 ? "Sign this? [y/N] "
                                                : "Sign these " + std::to_string(c.hosts) +
                                                      " requests? [y/N] "));

    std::set<std::string> ids, nonces;
    const auto first = nlohmann::json::parse(lines[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto record = nlohmann::json::parse(lines[i]);
      // The output follows the order of the hosts file.
      EXPECT_EQ(record["hostId"], "h" + std::to_string(i)) << "the hosts file's order";
      // The validity window is shared by the batch, so every record must repeat the times of the
      // first.
      EXPECT_EQ(record["notBefore"], first["notBefore"]);
      EXPECT_EQ(record["notAfter"], first["notAfter"]);
      EXPECT_EQ(record["params"], first["params"]);
      ids.insert(record["id"].get<std::string>());
      nonces.insert(record["nonce"].get<std::string>());
      EXPECT_EQ(jsonKeys(record), jsonKeys(first));
    }
    // A set drops duplicates, so its size equals the number of hosts only when no value occurs
    // twice.
    EXPECT_EQ(ids.size(), c.hosts) << "job ids repeat";
    EXPECT_EQ(nonces.size(), c.hosts) << "nonces repeat";

    // Writes a signers file holding only this key, so verify cannot succeed by means of the other
    // one.
    scratch.WriteFile("signers", key.line + "\n");
    Outcome verified = RunKorvane(
        {{"verify", "--signers", scratch.Path("signers"), "--in", scratch.Path("signed.jsonl")},
         "",
         {}});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // Verify prints one line per request, which shows that none was passed over.
    EXPECT_EQ(Lines(verified.out).size(), c.hosts);
  }
}

TEST_F(FleetTest, DescriptionNamesTheBatch) {
  TempDir scratch;
  scratch.WriteFile("hosts", hostsText(8));
  Outcome got = RunKorvane({{"sign", "--key", keys_[0].path, "--hosts-file", scratch.Path("hosts"),
                             "--intent", "host.reboot"},
                            kPass + "n\n",
                            {}});
  // Declining has a status of its own, distinct from refused arguments (2) and failures (1).
  EXPECT_EQ(got.status, 3) << got.err;
  EXPECT_EQ(got.out, "");
  // Eight hosts are enough to shorten the list: the first three and the last three are named, with
  // an ellipsis for h3 and h4.
  EXPECT_THAT(got.err, HasSubstr("  Hosts       8: h0, h1, h2, \u2026, h5, h6, h7\n"
                                 "  Job ids     one per host, each with its own nonce\n"));
  EXPECT_THAT(got.err, HasSubstr("  Each host will act on its request only if ops-ed25519 is "
                                 "listed in its own /etc/korvane/trusted-signers.\n"));
  // The answer comes from a pipe and is not echoed, so the result follows the prompt on the same
  // line.
  EXPECT_THAT(got.err, EndsWith("Sign these 8 requests? [y/N] korvane: not signed.\n"));
}

// Every refusal comes before the key is opened: the key path does not exist,
// so an opening would fail with status 1 instead.
TEST_F(FleetTest, RefusalsBeforeAnyKeyIsOpened) {
  TempDir scratch;
  scratch.WriteFile("good", "h1\nh2\n");
  // The second line contains a space; the message must quote the whole line and give its number.
  scratch.WriteFile("blank", "web1\nweb 01\n");
  scratch.WriteFile("control", "web1\x1b[2J\n");
  scratch.WriteFile("twice", "a\nb\n# again\nb\n");
  scratch.WriteFile("none", "# nothing\n\n");
  // One host more than the limit of 100000.
  scratch.WriteFile("over", hostsText(100001));
  // A sparse 2 GiB file: only the first 16 MiB and a byte are ever read.
  scratch.WriteFile("huge", "");
  // 2LL << 30 is 2147483648 bytes. Truncating an empty file to that size allocates no data blocks
  // on filesystems with sparse files.
  ASSERT_EQ(::truncate(scratch.Path("huge").c_str(), 2LL << 30), 0);
  const std::string missing_key = scratch.Path("no-such.key");
  // Each row holds the arguments after the key and the beginning of the expected message; two of
  // them show that an empty --hosts-file counts as not given and that "-" needs --yes.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--host", "h1", "--hosts-file", scratch.Path("good"), "--intent", "host.reboot"},
       "korvane: give the hosts with --host or with --hosts-file, not both\n"},
      {{"--hosts-file", scratch.Path("good"), "--id", "job1", "--intent", "host.reboot"},
       "korvane: --id names one job; with --hosts-file every host gets its own\n"},
      {{"--hosts-file", scratch.Path("good")},
       "korvane: --key, --hosts-file and --intent are all required\n"},
      {{"--hosts-file", "", "--intent", "host.reboot"},
       "korvane: --key, --hosts-file and --intent are all required\n"},
      {{"--hosts-file", "-", "--intent", "host.reboot"},
       "korvane: --hosts-file - reads standard input, where the answer to the confirmation "
       "would come from; add --yes, or give the hosts in a file\n"},
      {{"--hosts-file", scratch.Path("good"), "--intent", "services.list"},
       "korvane: services.list is a read intent and is not signed offline."},
      {{"--hosts-file", scratch.Path("blank"), "--intent", "host.reboot"},
       "korvane: " + scratch.Path("blank") +
           ": line 2: \"web 01\" is not a host id (letters and digits only, at most 64)\n"},
      {{"--hosts-file", scratch.Path("control"), "--intent", "host.reboot"},
       "korvane: " + scratch.Path("control") +
           ": line 1: \"web1\\x1b[2J\" is not a host id (letters and digits only, at most 64)\n"},
      {{"--hosts-file", scratch.Path("twice"), "--intent", "host.reboot"},
       "korvane: " + scratch.Path("twice") +
           ": line 4: host b is listed again (first on line 2)\n"},
      {{"--hosts-file", scratch.Path("none"), "--intent", "host.reboot"},
       "korvane: " + scratch.Path("none") + ": no host id in it\n"},
      {{"--hosts-file", scratch.Path("over"), "--intent", "host.reboot"},
       "korvane: " + scratch.Path("over") +
           ": line 100003: more than 100000 hosts; sign the fleet in smaller batches\n"},
      {{"--hosts-file", scratch.Path("huge"), "--intent", "host.reboot"},
       "korvane: reading " + scratch.Path("huge") +
           ": file too large (more than 16777216 bytes)\n"},
      {{"--hosts-file", scratch.Path("good"), "--intent", "host.reboot", "--parallel", "0"},
       "korvane: --parallel must be between 1 and 64\n"},
      {{"--hosts-file", scratch.Path("good"), "--intent", "host.reboot", "--parallel", "65"},
       "korvane: --parallel must be between 1 and 64\n"},
      {{"--hosts-file", scratch.Path("good"), "--intent", "host.reboot", "--parallel=-1"},
       "korvane: --parallel must be between 1 and 64\n"},
      // Checked with one host too, where it has nothing to do.
      {{"--host", "h1", "--intent", "host.reboot", "--parallel", "100"},
       "korvane: --parallel must be between 1 and 64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"sign", "--key", missing_key};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The passphrase and a "y" are supplied, so a check that failed to refuse would go on and not
    // wait for input.
    Outcome got = RunKorvane({args, kPass + "y\n", {}});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    // Only the start is compared, because some messages go on with further advice.
    EXPECT_THAT(got.err, StartsWith(c.err));
  }
}

TEST_F(FleetTest, HostsFromPipes) {
  TempDir scratch;
  const KeyFile& key = keys_[0];
  const std::string fifo = scratch.Path("fifo");
  // The same named pipe serves twice below, first with a writer and then without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Standard input holds the hosts, so the passphrase cannot come from it.
  Outcome from_stdin = RunKorvane(
      {{"sign", "--yes", "--key", key.path, "--hosts-file", "-", "--intent", "host.reboot"},
       "h1\nh2\n",
       {}});
  // With --yes the hosts may come from standard input, but the encrypted key still needs a
  // passphrase, so the run fails with 1 and not with the usage status.
  EXPECT_EQ(from_stdin.status, 1);
  EXPECT_EQ(from_stdin.out, "");
  EXPECT_THAT(from_stdin.err,
              HasSubstr("the hosts came from standard input, so a passphrase or PIN cannot"));

  // A named pipe with a writer is read to its end.
  Child writer({{"-c", "printf 'h1\\nh2\\n' > \"$0\"", fifo}, "", {"PATH=/usr/bin:/bin"}},
               "/bin/sh");
  // Opening a named pipe blocks until its other end is opened too, so the writer had to be started
  // in the background before this call, which returns only when signing is done.
  Outcome from_fifo = RunKorvane(
      {{"sign", "--yes", "--key", key.path, "--hosts-file", fifo, "--intent", "host.reboot"},
       kPass,
       {}});
  // Collects the writer and confirms that it delivered its whole list.
  EXPECT_EQ(writer.Finish().status, 0);
  EXPECT_EQ(from_fifo.status, 0) << from_fifo.err;
  EXPECT_EQ(Lines(from_fifo.out).size(), 2u);

  // A named pipe nobody writes: SIGINT ends the wait.
  Child waiting(
      {{"sign", "--yes", "--key", key.path, "--hosts-file", fifo, "--intent", "host.reboot"},
       kPass,
       {}});
  // A signal sent before the handler is installed would kill the process by default, and the
  // message checked below would never be printed.
  ASSERT_TRUE(waiting.WaitForHandler(SIGINT));
  waiting.Signal(SIGINT);
  Outcome stopped = waiting.Finish();
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "");
  // The whole of standard error is compared, so nothing may be said about the passphrase or the
  // key.
  EXPECT_EQ(stopped.err, "korvane: reading " + fifo + ": context canceled\n");
}

// The progress line is drawn on a terminal only, and erased before the hint.
TEST_F(FleetTest, ProgressOnlyOnATerminal) {
  TempDir scratch;
  scratch.WriteFile("hosts", hostsText(300));
  const std::vector<std::string> args{"sign",        "--yes",        "--key",
                                      keys_[0].path, "--hosts-file", scratch.Path("hosts"),
                                      "--intent",    "host.reboot"};
  // Run once with standard error going to a pipe, where neither the counter nor any escape
  // character may appear.
  Outcome piped = RunKorvane({args, kPass, {}});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_THAT(piped.err, Not(HasSubstr("signed 300/300")));
  EXPECT_THAT(piped.err, Not(HasSubstr("\x1b")));

  // script(1) gives korvane a terminal; standard output goes to a file, so
  // what reaches the terminal is standard error.
  std::string command = "exec '" + std::string(BinaryPath()) + "'";
  // Single quotes pass each argument through the shell unchanged; this holds because none of them
  // contains a single quote.
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " > '" + scratch.Path("out") + "'";
  // -e makes script return korvane's status and -q leaves out script's own messages; the
  // typescript goes to /dev/null because the terminal output is captured from script's standard
  // output.
  Outcome got = RunProgram(
      "script", {{"-q", "-e", "-c", command, "/dev/null"}, kPass, {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  // Finds the last time the full count was drawn. Each drawing starts with a carriage return and
  // the sequence that clears to the end of the line.
  const size_t last = got.out.rfind("\r\x1b[Ksigned 300/300");
  ASSERT_NE(last, std::string::npos) << got.out;
  // Starts one character later, since the match at last begins with the same clearing sequence.
  const size_t erased = got.out.find("\r\x1b[K", last + 1);
  const size_t hint = got.out.find("Signed 300 requests", last);
  EXPECT_NE(erased, std::string::npos);
  // The counter must be cleared before the hint is printed, or its remains would share the line
  // with it.
  EXPECT_LT(erased, hint);
  std::ifstream out(scratch.Path("out"));
  std::stringstream printed;
  printed << out.rdbuf();
  // The redirected standard output must hold only the requests, one per line, without progress
  // text.
  EXPECT_EQ(Lines(printed.str()).size(), 300u);
}

// With standard output and standard error on one terminal, each request
// line starts on a line of its own, never after the progress text.
TEST_F(FleetTest, ProgressErasedBeforeEachLineOnASharedTerminal) {
  TempDir scratch;
  scratch.WriteFile("hosts", hostsText(300));
  std::string command = "exec '" + std::string(BinaryPath()) + "'";
  for (const std::string& arg : {std::string("sign"), std::string("--yes"), std::string("--key"),
                                 keys_[0].path, std::string("--hosts-file"), scratch.Path("hosts"),
                                 std::string("--intent"), std::string("host.reboot")}) {
    command += " '" + arg + "'";
  }
  // Unlike the previous test, standard output is not redirected, so requests, description and
  // progress all arrive in one stream.
  Outcome got = RunProgram(
      "script", {{"-q", "-e", "-c", command, "/dev/null"}, kPass, {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(got.status, 0) << got.err;
  // Request lines begin with {"hostId"; the description's payload line is
  // indented.
  size_t lines = 0;
  // Moves on by one character after each match, so every occurrence in the captured text is looked
  // at once.
  for (size_t at = got.out.find("{\"hostId\""); at != std::string::npos;
       at = got.out.find("{\"hostId\"", at + 1)) {
    // The comparison below looks back four bytes, so a match nearer the start must end the test
    // first.
    ASSERT_GE(at, 4u);
    // Passes over the indented payload in the description, which would otherwise make the count
    // 301.
    if (got.out[at - 1] == ' ') continue;
    ++lines;
    // The clearing sequence is four bytes long: carriage return, escape, bracket and K. A request
    // may follow it directly, or follow the newline of the line before.
    const bool own_line = got.out.compare(at - 4, 4, "\r\x1b[K") == 0 || got.out[at - 1] == '\n';
    // On failure, shows up to 60 bytes before the request and the first few of it, enough to see
    // what shared its line.
    EXPECT_TRUE(own_line) << got.out.substr(at < 60 ? 0 : at - 60, 70);
  }
  EXPECT_EQ(lines, 300u);
}

// A reader that stops early ends the batch as a failed write: status 1 and
// the count printed, not death by SIGPIPE.
TEST_F(FleetTest, AClosedPipeEndsTheBatchWithTheCount) {
  TempDir scratch;
  // Each line carries a signature, so 2000 of them are more than a Linux pipe buffers by default;
  // korvane must still be writing after head has left.
  scratch.WriteFile("hosts", hostsText(2000));
  // PIPESTATUS exists in bash and gives the status of korvane, the first command; the status of
  // the pipeline itself would be that of head.
  std::string command = "'" + std::string(BinaryPath()) + "' sign --yes --key '" + keys_[0].path +
                        "' --hosts-file '" + scratch.Path("hosts") +
                        "' --intent host.reboot | head -1 >/dev/null; echo status ${PIPESTATUS[0]}";
  Outcome got = RunProgram("bash", {{"-c", command}, kPass, {"PATH=/usr/bin:/bin"}});
  // This is the status of the final echo; korvane's own is in the printed text checked next.
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "status 1\n") << got.err;
  // How far the batch gets depends on timing and buffering, so the host and the count are left
  // open; the total is fixed, and the message must come last.
  EXPECT_THAT(got.err, ::testing::ContainsRegex(
                           "korvane: writing the request for host h[0-9]+ failed: Broken pipe; "
                           "[0-9]+ of 2000 requests were signed and printed\n$"));
}

TEST_F(FleetTest, UnwritableOutputStopsAtTheFirstHost) {
  TempDir scratch;
  scratch.WriteFile("hosts", hostsText(3));
  // The last argument sends standard output to /dev/full, where writes fail with "No space left on
  // device".
  Outcome got = RunKorvane({{"sign", "--yes", "--key", keys_[0].path, "--hosts-file",
                             scratch.Path("hosts"), "--intent", "host.reboot"},
                            kPass,
                            {}},
                           "/dev/full");
  EXPECT_EQ(got.status, 1);
  // The error names h0 and counts 0 of 3, so the failure must be noticed with the first request
  // and not when the output is closed at the end.
  EXPECT_THAT(got.err, EndsWith("korvane: writing the request for host h0 failed: No space left "
                                "on device; 0 of 3 requests were signed and printed\n"));
}

}  // namespace
}  // namespace korvane::e2e
