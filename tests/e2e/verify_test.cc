// `korvane verify` end to end: requests and templates signed by korvane
// itself (key files, a SoftHSM2 token) and by openssl with payloads
// canonicalised in Python, checked as printed, changed member by member, and
// with their signatures reshaped the way public test vectors reshape them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/intent/intent.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/testing/sandbox.h"
#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using korvane::testing::Sandbox;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;
namespace fakes = signing::backend::kms::fakes;

// Has korvane judge signed jobs and templates and compares its verdict lines and exit status: 0
// when every item is valid, 4 when one is refused, 1 for input or output that fails and 2 for
// wrong usage. The suite setup writes one trusted-signers file with two korvane key files and two
// openssl keys, and keeps what the key files signed; the tests change parsed copies of those
// records and verify them again. okJob and okTemplate build the expected lines from the record
// that was signed. expectChangesRefused and expectChangesAccepted serve keys in files, on a token
// and in a key store alike, and the token and store tests add their own lines to the suite's.
constexpr char kPassphrase[] = "correct horse battery";
// The passphrase is handed over on standard input, where the newline ends it.
const std::string kPass = std::string(kPassphrase) + "\n";
const std::string kOutside = std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/sign_outside.py";

// input becomes standard input, and extra follows --signers, so it can hold flags as well as file
// names. stdout_file sends the verdicts to a file, which AFailedWriteIsStatusOne uses to make
// writing fail.
Outcome verify(const std::string& signers, const std::string& input,
               const std::vector<std::string>& extra = {}, const std::string& stdout_file = "") {
  std::vector<std::string> args{"verify", "--signers", signers};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunKorvane({args, input, {}}, stdout_file);
}

// A line of the outside signer, which must succeed.
std::string outside(const std::vector<std::string>& args) {
  std::vector<std::string> all{kOutside};
  all.insert(all.end(), args.begin(), args.end());
  Outcome got = RunProgram("python3", {all, "", {}});
  EXPECT_EQ(got.status, 0) << got.err;
  // The newline is cut off, because callers put the line into a file with an ending of their own
  // or parse it as one item.
  return got.out.substr(0, got.out.find('\n'));
}

// Reads the members without checking for them, so j must hold each of them as a string. Callers
// therefore pass the record as it was signed and not a changed copy.
std::string okJob(const json& j) {
  return "OK job " + j["id"].get<std::string>() + " for " + j["hostId"].get<std::string>() + ": " +
         j["intent"].get<std::string>() + ", signed by " + j["signerKeyId"].get<std::string>() +
         " (" + j["signerAlgorithm"].get<std::string>() + "), valid " +
         j["notBefore"].get<std::string>() + " to " + j["notAfter"].get<std::string>() + "\n";
}

// Prints no version, since the verdict has none: a template as signed and the same one handed out
// with a version are expected to give the same line.
std::string okTemplate(const json& j) {
  return "OK template " + j["name"].get<std::string>() + ": signed by " +
         j["signerKeyId"].get<std::string>() + " (" + j["signerAlgorithm"].get<std::string>() +
         ")\n";
}

// Each member of a signed job request or template changed after signing;
// the refusal names the first rule broken.
void expectChangesRefused(const std::string& signers, const std::string& job,
                          const std::string& templ, const std::string& tag) {
  // An A becomes B and any other digit becomes A, so the signature is sure to change while it
  // stays base64 of the same length. The refusal then has to come from the signature check and not
  // from the decoding.
  auto flipBit = [](json& j) {
    std::string sig = j["signature"].get<std::string>();
    sig[5] = sig[5] == 'A' ? 'B' : 'A';  // one base64 digit: the low bit of a byte changes
    j["signature"] = sig;
  };
  struct Case {
    const char* name;
    bool templ;
    std::function<void(json&)> change;
    std::string reason;  // what the refusal line holds
  };
  // Stops after ops- so that it fits each key whose records come through here: ops-ed25519 from a
  // key file, ops-tok-ed from the token and ops-kms-ed from the key store all begin that way.
  const std::string no_verify = "the signature does not verify under the key \"ops-";
  const Case cases[] = {
      {"host", false, [](json& j) { j["hostId"] = "web02"; }, no_verify},
      {"intent", false, [](json& j) { j["intent"] = "service.stop"; }, no_verify},
      {"intent of the routine class", false,
       [](json& j) {
         // The parameters are emptied along with the change of intent, so that the unit left from
         // service.restart cannot be what is refused; the class of the intent is.
         j["intent"] = "packages.applySecurity";
         j["params"] = json::object();
       },
       "packages.applySecurity is a routine intent and is not signed offline."},
      {"intent outside the catalogue", false, [](json& j) { j["intent"] = "shell.run"; },
       "intent: unknown intent \"shell.run\""},
      {"params member", false, [](json& j) { j["params"]["unit"] = "sshd.service"; }, no_verify},
      {"params member added", false, [](json& j) { j["params"]["force"] = true; },
       "intent: service.restart: unknown parameter field: json: unknown field \"force\""},
      {"window end", false, [](json& j) { j["notAfter"] = "2099-01-01T00:00:00Z"; }, no_verify},
      {"window start after its end", false,
       [](json& j) { j["notBefore"] = "2099-01-01T00:00:00Z"; },
       "the validity window ends before it begins"},
      {"window with a fraction", false,
       [](json& j) {
         std::string t = j["notBefore"].get<std::string>();
         // The first 19 characters are the instant without its Z, so 2030-01-01T00:00:00Z would
         // become 2030-01-01T00:00:00.5Z, which RFC 3339 allows and a signed window does not.
         j["notBefore"] = t.substr(0, 19) + ".5Z";
       },
       "is not an RFC3339 instant to the second in UTC"},
      {"nonce", false, [](json& j) { j["nonce"] = "01ARZ3NDEKTSV4RRFFQ69G5FAV"; }, no_verify},
      {"job id", false, [](json& j) { j["id"] = "J2"; }, no_verify},
      {"job id against the rule", false, [](json& j) { j["id"] = "J-1"; },
       "the job id must be letters and digits only, at most 64 of them"},
      {"signer key id of no listed key", false, [](json& j) { j["signerKeyId"] = "ops-gone"; },
       "no key \"ops-gone\" in "},
      {"algorithm", false,
       [](json& j) {
         // The key id is left alone, so the record now names a key of one algorithm and claims the
         // other. That mismatch is reported before the signature is tried.
         j["signerAlgorithm"] = j["signerAlgorithm"] == "ed25519" ? "ecdsa-p256" : "ed25519";
       },
       "signerAlgorithm is \""},
      {"one signature bit", false, flipBit, no_verify},
      {"signature in the URL alphabet", false,
       [](json& j) { j["signature"] = "-" + j["signature"].get<std::string>().substr(1); },
       "the signature is not valid base64: invalid base64 at input byte 0"},
      {"empty signature", false, [](json& j) { j["signature"] = ""; }, "the signature is empty"},
      {"empty signature naming no listed key", false,
       [](json& j) {
         // Two rules are broken at once, and the expected reason fixes their order: the empty
         // signature is reported before the unknown key.
         j["signature"] = "";
         j["signerKeyId"] = "ops-gone";
       },
       "the signature is empty"},
      {"added member", false, [](json& j) { j["class"] = "destructive"; },
       "the member \"class\" is not part of a signed job request"},
      {"removed member", false, [](json& j) { j.erase("nonce"); }, "the member nonce is missing"},
      {"params of another type", false, [](json& j) { j["params"] = nullptr; },
       "the member params is null, not an object"},
      {"id of another type", false, [](json& j) { j["id"] = 1; },
       "the member id is number, not a string"},
      {"template body", true, [](json& j) { j["body"] = j["body"].get<std::string>() + " "; },
       no_verify},
      {"template name", true, [](json& j) { j["name"] = "web-base2"; }, no_verify},
      {"template signature bit", true, flipBit, no_verify},
      {"template added member", true, [](json& j) { j["hostId"] = "web01"; },
       "the member \"hostId\" is not part of a signed template"},
      {"template removed member", true, [](json& j) { j.erase("signerKeyId"); },
       "the member signerKeyId is missing"},
      {"template in both forms", true, [](json& j) { j["version"] = 2; },
       "the template has both signerAlgorithm"},
      {"template version not an integer", true,
       [](json& j) {
         // The algorithm has to go first. With it still there the template would be refused for
         // having both forms, as in the case above, and the type of the version would not be
         // reached.
         j.erase("signerAlgorithm");
         j["version"] = "2";
       },
       "the member version is string, not an integer"},
      {"template with an empty body", true, [](json& j) { j["body"] = ""; },
       "the body must be between 1 byte and 65536 bytes; it has 0"},
      {"template with an empty name", true, [](json& j) { j["name"] = ""; },
       "REFUSED item 1: the template has no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tag + ": " + c.name);
    // Parsed anew for each case, so a change never carries over into the next.
    json j = json::parse(c.templ ? templ : job);
    c.change(j);
    // Written with indentation, which does not matter to the signature, because it covers a
    // canonical form and not the text as it is laid out.
    Outcome got = verify(signers, j.dump(2));
    EXPECT_EQ(got.status, 4) << got.err;
    EXPECT_THAT(got.out, StartsWith("REFUSED "));
    EXPECT_THAT(got.out, HasSubstr(c.reason));
    // One line per item: only the first broken rule is told, even where the change breaks several.
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1) << got.out;
    EXPECT_EQ(got.err, "");
  }
}

// Changes to what is not signed that a host accepts: it takes a signature
// from any key it trusts, in file order, whatever key the record names (a
// job request must still name a trusted key of its algorithm). The verdict
// names the key that verified and adds the one the record named.
void expectChangesAccepted(const std::string& signers, const std::string& job,
                           const std::string& templ, const std::string& tag) {
  const json signed_job = json::parse(job);
  const json signed_templ = json::parse(templ);
  // There is one outside key of each algorithm. ed decides which of them shares the algorithm of
  // the signed job and which is the other kind, so the same table serves both sorts of key.
  const bool ed = signed_job["signerAlgorithm"] == "ed25519";
  struct Case {
    const char* name;
    bool templ;
    std::function<void(json&)> change;
    std::string named;  // the signerKeyId the verdict notes
  };
  const Case cases[] = {
      {"job naming another trusted key of its algorithm", false,
       [&](json& j) { j["signerKeyId"] = ed ? "outside-ed" : "outside-p256"; },
       ed ? "outside-ed" : "outside-p256"},
      {"template naming a trusted key of the other algorithm", true,
       [&](json& j) {
         j["signerKeyId"] = ed ? "outside-p256" : "outside-ed";
         j["signerAlgorithm"] = ed ? "ecdsa-p256" : "ed25519";
       },
       ed ? "outside-p256" : "outside-ed"},
      {"template naming no trusted key", true, [](json& j) { j["signerKeyId"] = "ops-gone"; },
       "ops-gone"},
      {"template handed out naming no trusted key", true,
       [](json& j) {
         // The form in which a template is handed out: a version instead of the algorithm. The key
         // id is empty here, and the verdict shows it as two quotation marks so that the note
         // still names something.
         j.erase("signerAlgorithm");
         j["version"] = 3;
         j["signerKeyId"] = "";
       },
       "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tag + ": " + c.name);
    json j = c.templ ? signed_templ : signed_job;
    c.change(j);
    Outcome got = verify(signers, j.dump());
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    // Built from the records as signed and not from j, because the verdict must name the key that
    // verified and not the one the changed record names.
    const std::string ok = c.templ ? okTemplate(signed_templ) : okJob(signed_job);
    // The line's newline is taken off so that the note can follow on the same line.
    EXPECT_EQ(got.out,
              ok.substr(0, ok.size() - 1) + ", though its signerKeyId names " + c.named + "\n");
    got = verify(signers, j.dump(), {"--json"});
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    const json verdict = json::parse(got.out);
    // The job and the template were signed by the same key, so the job's key id is the right
    // answer for the template cases too.
    EXPECT_EQ(verdict["signerKeyId"], signed_job["signerKeyId"]);
    EXPECT_EQ(verdict["signerKeyIdNamed"], j["signerKeyId"]);
    EXPECT_EQ(verdict.back(), j["signerKeyId"]) << "the last member";
  }
}

// Jobs and templates signed through a backend verify, one after another in
// one stream, and are refused with every member changed.
void expectSignedVerify(const std::string& signers,
                        const std::vector<std::pair<std::string, std::string>>& items) {
  std::string stream;
  std::string want;
  for (const auto& [job, templ] : items) {
    // Nothing is put between the items beyond what the signing commands printed, so verify has to
    // find the end of each JSON value by itself. The expected lines are gathered in the same
    // order.
    stream += job + templ;
    want += okJob(json::parse(job)) + okTemplate(json::parse(templ));
  }
  Outcome got = verify(signers, stream);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want);
  for (const auto& [job, templ] : items) {
    // The key id goes into the trace of each case, so that a failure tells which key of the token
    // or the store it belongs to.
    const std::string tag = json::parse(job)["signerKeyId"].get<std::string>();
    expectChangesRefused(signers, job, templ, tag);
    expectChangesAccepted(signers, job, templ, tag);
  }
}

struct Signed {
  std::string algorithm;
  std::string job;       // as `sign` printed it
  std::string templ;     // as `sign-template` printed it
  // The window is given in full so that WindowAndHost can test its two ends to the second,
  // whenever the test runs.
  std::string windowed;  // a job for web01 valid 2030-01-01T00:00:00Z to 01:00:00Z
};

// Two key files (Ed25519, P-256) and two openssl keys, all four lines in one
// trusted-signers file; a job and a template signed with each key file.
class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    dir_->WriteFile("user-data", "#cloud-config\npackages: [nginx]\n");
    std::string lines;
    // Each key file gives one trusted-signers line and one Signed entry, in the order MakeKeyFiles
    // returns them; the order of signed_ follows from it.
    for (const KeyFile& made : MakeKeyFiles(*dir_, kPassphrase)) {
      const std::string& key = made.path;
      lines += made.line + "\n";
      auto sign = [&](std::vector<std::string> args) {
        // The key flags go right behind the subcommand: sign --host web01 becomes sign --yes --key
        // <path> --host web01. args is taken by value, so the insertion changes only this call's
        // copy.
        args.insert(args.begin() + 1, {"--yes", "--key", key});
        Outcome got = RunKorvane({args, kPass, {}});
        EXPECT_EQ(got.status, 0) << got.err;
        return got.out;
      };
      signed_.push_back(Signed{
          made.algorithm,
          sign({"sign", "--host", "web01", "--intent", "service.restart", "--params",
                R"({"unit":"nginx.service"})", "--id", "J1"}),
          sign({"sign-template", "--name", "web-base", "--body", dir_->Path("user-data")}),
          sign({"sign", "--host", "web01", "--intent", "host.reboot", "--id", "W1", "--not-before",
                "2030-01-01T00:00:00Z", "--valid-for", "1h"}),
      });
    }
    for (const auto& [algorithm, name] :
         {std::pair{"ed25519", "outside-ed"}, std::pair{"ecdsa-p256", "outside-p256"}}) {
      // The file is named after the key id, so tests can get from a key id to its private key by
      // adding .pem.
      const std::string pem = dir_->Path(std::string(name) + ".pem");
      std::vector<std::string> gen{"genpkey", "-out", pem, "-algorithm"};
      // openssl has an algorithm name of its own for Ed25519, while P-256 is the general EC
      // algorithm with the curve given as an option.
      if (std::string(algorithm) == "ed25519") {
        gen.push_back("ed25519");
      } else {
        gen.insert(gen.end(), {"EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
      }
      Outcome made = RunProgram("openssl", {gen, "", {}});
      ASSERT_EQ(made.status, 0) << made.err;
      // The Ed25519 key as its 32 raw bytes, as an operator may paste it.
      lines += outside({"line", pem, algorithm, name,
                        name == std::string("outside-ed") ? "raw" : "der"}) +
               "\n";
    }
    // The comment and the blank line in front are part of the test: reading this file must pass
    // over both and still find the four keys.
    lines_ = "# ops keys\n\n" + lines;
    dir_->WriteFile("trusted-signers", lines_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    // The vector is static and filled by push_back, so a second run of the suite in the same
    // process would otherwise add new entries behind the old ones and the fixed indices would
    // reach stale records.
    signed_.clear();
  }
  static std::string signers() { return dir_->Path("trusted-signers"); }

  static inline TempDir* dir_ = nullptr;
  // One entry per key file. Index 0 holds the Ed25519 key and index 1 the P-256 key, and
  // JSONVerdicts and ReshapedSignatures rely on that order.
  static inline std::vector<Signed> signed_;
  // Kept in memory as well as on disk: the token and store tests extend a copy of it, and one
  // input case feeds it to verify through a pipe.
  static inline std::string lines_;  // the trusted-signers file's content
};

TEST_F(VerifyTest, WhatKorvaneSignsVerifies) {
  std::string stream;
  std::string want;
  for (const Signed& s : signed_) {
    SCOPED_TRACE(s.algorithm);
    const json job = json::parse(s.job);
    const json templ = json::parse(s.templ);
    Outcome got = verify(signers(), s.job);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, okJob(job));
    EXPECT_EQ(got.err, "");
    got = verify(signers(), s.templ);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, okTemplate(templ));
    // The control plane hands a template out with a version and without
    // the algorithm; the version is not signed.
    json handed = templ;
    handed.erase("signerAlgorithm");
    handed["version"] = 7;
    got = verify(signers(), handed.dump());
    EXPECT_EQ(got.status, 0) << got.err;
    // The verdict still names the algorithm although the record no longer does, so it has to come
    // from the key that verified.
    EXPECT_EQ(got.out, okTemplate(templ));
    stream += s.job + s.templ;
    want += okJob(job) + okTemplate(templ);
  }
  Outcome got = verify(signers(), stream);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want) << "an indented stream, one item after another";

  // The same items compact, one per line, from a file.
  std::string lines;
  // Parsing and dumping loses the layout and keeps the order of the members. The signatures must
  // survive that, and the verdicts must equal those for the indented stream.
  for (const Signed& s : signed_)
    lines += json::parse(s.job).dump() + "\n" + json::parse(s.templ).dump() + "\n";
  dir_->WriteFile("items.jsonl", lines);
  got = verify(signers(), "", {"--in", dir_->Path("items.jsonl")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want);
}

TEST_F(VerifyTest, JSONVerdicts) {
  const Signed& s = signed_[0];
  json refused = json::parse(s.job);
  // Only the second of four items is spoiled, which shows that one refusal sets the status to 4
  // and does not keep the later items from being judged.
  refused["nonce"] = "tampered";
  Outcome got =
      verify(signers(), s.job + refused.dump() + s.templ + "[1]", {"--json", "--host", "web01"});
  EXPECT_EQ(got.status, 4) << got.err;
  std::vector<json> verdicts;
  // Cuts the output at each newline. Text after the last newline would not be collected, so a
  // verdict without its line ending shows up as a wrong count.
  for (size_t at = 0, end; (end = got.out.find('\n', at)) != std::string::npos; at = end + 1) {
    verdicts.push_back(json::parse(got.out.substr(at, end - at)));
  }
  ASSERT_EQ(verdicts.size(), 4u) << got.out;
  const std::vector<std::string> members{
      "item",   "kind",   "valid",       "reason",          "id",        "name",
      "hostId", "intent", "signerKeyId", "signerAlgorithm", "notBefore", "notAfter"};
  for (const json& v : verdicts) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    // json is the ordered kind here, so the keys come out as printed and their order is checked
    // too. Each verdict has the full set of twelve, with null where a member does not apply.
    EXPECT_EQ(keys, members) << v.dump();
  }
  const json job = json::parse(s.job);
  // The window is copied from the signed job, because no times were given when it was signed.
  // dump() brings the quotation marks along.
  EXPECT_EQ(verdicts[0], json::parse(R"({"item":1,"kind":"job","valid":true,"reason":null,
      "id":"J1","name":null,"hostId":"web01","intent":"service.restart",
      "signerKeyId":"ops-ed25519","signerAlgorithm":"ed25519","notBefore":)" +
                                     job["notBefore"].dump() + R"(,"notAfter":)" +
                                     job["notAfter"].dump() + "}"));
  EXPECT_EQ(verdicts[1]["valid"], false);
  EXPECT_THAT(verdicts[1]["reason"].get<std::string>(),
              StartsWith("the signature does not verify under the key \"ops-ed25519\""));
  EXPECT_EQ(verdicts[2], json::parse(R"({"item":3,"kind":"template","valid":true,"reason":null,
      "id":null,"name":"web-base","hostId":null,"intent":null,"signerKeyId":"ops-ed25519",
      "signerAlgorithm":"ed25519","notBefore":null,"notAfter":null})"));
  // An array has no members to read, so only the item number, the verdict and the reason are
  // filled in.
  EXPECT_EQ(verdicts[3], json::parse(R"({"item":4,"kind":null,"valid":false,
      "reason":"the item is array, not a JSON object","id":null,"name":null,"hostId":null,
      "intent":null,"signerKeyId":null,"signerAlgorithm":null,"notBefore":null,"notAfter":null})"));
}

TEST_F(VerifyTest, ChangedMembersAreRefused) {
  for (const Signed& s : signed_) expectChangesRefused(signers(), s.job, s.templ, s.algorithm);
}

TEST_F(VerifyTest, AnyTrustedKeyMaySign) {
  for (const Signed& s : signed_) expectChangesAccepted(signers(), s.job, s.templ, s.algorithm);
}

TEST_F(VerifyTest, WindowAndHost) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the line's start
  };
  // Both ends of the window belong to it: 01:00:00 is still valid and half a second later is not.
  // 02:30:00+02:00 is 00:30:00 in UTC and so inside. The case without --at is judged by the
  // machine's clock, which has to read earlier than 2030.
  const Case cases[] = {
      {{"--at", "2030-01-01T00:00:00Z"}, "OK job W1 for web01: host.reboot"},
      {{"--at", "2030-01-01T01:00:00Z"}, "OK job W1 for web01"},
      {{"--at", "2030-01-01T02:30:00+02:00"}, "OK job W1 for web01"},
      {{"--at", "2030-01-01T01:00:00.5Z"},
       "REFUSED job W1: expired at 2030-01-01T01:00:00Z (checked at "},
      {{"--at", "2029-12-31T23:59:59Z"},
       "REFUSED job W1: not valid before 2030-01-01T00:00:00Z (checked at "},
      {{}, "REFUSED job W1: not valid before 2030-01-01T00:00:00Z"},
      {{"--at", "2030-01-01T00:30:00Z", "--host", "web01"}, "OK job W1 for web01"},
      {{"--at", "2030-01-01T00:30:00Z", "-host=web02"},
       "REFUSED job W1: bound to the host \"web01\", not to web02\n"},
  };
  for (const Signed& s : signed_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(s.algorithm + ": " + ::testing::PrintToString(c.args));
      Outcome got = verify(signers(), s.windowed, c.args);
      // The status follows from the expected line, so the table needs no column for it.
      EXPECT_EQ(got.status, c.want.starts_with("OK") ? 0 : 4) << got.err;
      EXPECT_THAT(got.out, StartsWith(c.want));
    }
  }
}

TEST_F(VerifyTest, HostIDsNoHostCanHave) {
  // sign signs any host text; no host has this one.
  Outcome signed_job = RunKorvane({{"sign", "--yes", "--key", dir_->Path("ed25519.key"), "--host",
                                    "web-01\n", "--intent", "host.reboot", "--id", "H1"},
                                   kPass,
                                   {}});
  ASSERT_EQ(signed_job.status, 0) << signed_job.err;
  Outcome got = verify(signers(), signed_job.out);
  EXPECT_EQ(got.status, 4);
  // The newline in the host id is printed as a backslash and an n, so the refusal stays on one
  // line and text from a record cannot start a line of its own.
  EXPECT_EQ(got.out,
            "REFUSED job H1: the host id \"web-01\\n\" is not letters and digits only, at most 64 "
            "of them, so no host has it\n");
  got = verify(signers(), signed_job.out, {"--host", "web-01"});
  // The same rule applied to the flag is a usage error: a --host that no host can have gives
  // status 2 and not a refused item.
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "korvane: --host must be letters and digits only, at most 64 of them\n");
}

TEST_F(VerifyTest, InputsSignersAndStatuses) {
  const std::string job = signed_[0].job;
  dir_->WriteFile("bad-signers", "ed25519 AAAA\n");
  // 2 << 20 is 2097152, and the JSON around the filling adds 8 bytes, so the item has 2097160
  // bytes against a limit of 1048576.
  const std::string big = R"({"a":")" + std::string(2 << 20, 'x') + R"("})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;  // exact
    std::string err;  // a part of it
    // Empty stands for the suite's own file. The pipe case sets it to /dev/stdin, which uses up
    // standard input, so its item has to come from a named file.
    std::string signers = "";
  };
  // Expected also in cases that end with status 1: where the input breaks off in item 2, the
  // verdict on item 1 has already been printed.
  const std::string okLine = okJob(json::parse(job));
  const Case cases[] = {
      {"no input", {}, "", 1, "", "korvane: reading standard input: it holds no item to check\n"},
      {"only white space", {}, " \n\n", 1, "", "it holds no item to check"},
      {"cut short",
       {},
       job + job.substr(0, 40),
       1,
       okLine,
       "korvane: reading standard input: the input ends inside item 2\n"},
      {"not JSON",
       {},
       job + "{\"a\" 1}",
       1,
       okLine,
       "korvane: reading standard input: item 2 is not JSON: "},
      {"a value that is no object",
       {},
       "[1] " + job,
       4,
       "REFUSED item 1: the item is array, not a JSON object\n" + okLine,
       ""},
      {"an item over the limit",
       {},
       big + job,
       4,
       "REFUSED item 1: the item is " + std::to_string(big.size()) +
           " bytes long; at most 1048576 are read\n" + okLine,
       ""},
      {"from a file", {"--in", dir_->Path("job.json")}, "", 0, okLine, ""},
      {"an absent input file",
       {"--in", dir_->Path("nothing.json")},
       "",
       1,
       "",
       "korvane: reading " + dir_->Path("nothing.json") + ": "},
      {"a trusted-signers file with a bad line",
       {},
       job,
       1,
       "",
       "korvane: signing: " + dir_->Path("bad-signers") +
           ":1: expected \"<algorithm> <base64 key> <key-id>\", got 2 field(s)\n",
       dir_->Path("bad-signers")},
      {"a trusted-signers file named and absent",
       {},
       job,
       1,
       "",
       "korvane: reading " + dir_->Path("absent") + ": ",
       dir_->Path("absent")},
      {"a trusted-signers file named and a directory",
       {},
       job,
       1,
       "",
       "korvane: reading " + dir_->path() + ": ",
       dir_->path()},
      {"trusted signers from a pipe",
       {dir_->Path("job.json")},
       lines_,
       0,
       okLine,
       "",
       "/dev/stdin"},
      {"an empty --at", {"--at", ""}, job, 2, "", "korvane: --at is not RFC3339: "},
      {"a bad --at", {"--at", "tomorrow"}, job, 2, "", "korvane: --at is not RFC3339: "},
      {"an unknown flag", {"--key", "x"}, job, 2, "", "flag provided but not defined: -key\n"},
      {"help", {"--help"}, job, 2, "", "Usage of verify:\n  -at string\n"},
  };
  // The cases hold only the path of this file, so it is enough to write it before the first of
  // them runs.
  dir_->WriteFile("job.json", job);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = verify(c.signers.empty() ? signers() : c.signers, c.input, c.args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, c.out);
    // stderr is compared in part, because several messages end in the system's or the parser's own
    // wording. An empty err asks nothing of stderr.
    EXPECT_THAT(got.err, HasSubstr(c.err));
  }
}

TEST_F(VerifyTest, HelpStatesTheRules) {
  Outcome got = verify(signers(), "", {"-h"});
  // Asking for help counts as wrong usage here: it ends with status 2 and the text goes to stderr.
  EXPECT_EQ(got.status, 2);
  for (const char* part :
       {"  -signers file\n", "(default \"/etc/korvane/trusted-signers\")", "  -json\n",
        "  -in string\n", "  -host string\n", "notBefore <= --at <= notAfter",
        "Whether a nonce was seen before is not checked",
        "An item may be at most 1 MiB; the input as a whole is not limited.",
        "Each file is read in turn, as cat reads them; - or no file at all reads\nstandard input.",
        "Exit status: 0 every item is valid, 4 at least one was refused, 1 the input"}) {
    EXPECT_THAT(got.err, HasSubstr(part));
  }
}

// A host decodes a job request's params member as written, with the strict
// decoder and its bound, and checks the signature over the canonical form of
// that same text. Each edit is judged by verify and by those two host-side
// readers directly, which must agree.
TEST_F(VerifyTest, ParamsAsAHostReadsThem) {
  const std::string pem = dir_->Path("outside-ed.pem");
  // The signed payload calls the member jobId where the record calls it id. It stops just before
  // the value of params, so that each case can put in its own text.
  const std::string head =
      R"({"hostId":"web01","intent":"host.reboot","jobId":"P1","nonce":"01JF0000000000000000000000",)"
      R"("notAfter":"2030-01-01T01:00:00Z","notBefore":"2030-01-01T00:00:00Z","params":)";
  // The bytes a host checks the signature over, or nothing when it cannot
  // make them.
  auto hostPayload = [&](const std::string& params) -> std::optional<std::string> {
    // The parameters are joined in as raw text and the whole is normalised, which is how
    // differences in white space or a repeated member disappear before the bytes are compared.
    auto bytes = canonical::Normalize(head + params + "}");
    if (!bytes.ok()) return std::nullopt;
    return *bytes;
  };
  // A record carrying `carried` whose signature covers `signed_params`.
  auto record = [&](const std::string& signed_params, const std::string& carried) {
    // The result is used without a check, so signed_params must be text that can be normalised.
    // Only the carried text may be something a host cannot read.
    dir_->WriteFile("payload", *hostPayload(signed_params));
    // With -rawin openssl takes the payload itself and not a digest, as Ed25519 signs the whole
    // message.
    Outcome sig = RunProgram("openssl", {{"pkeyutl", "-sign", "-inkey", pem, "-rawin", "-in",
                                          dir_->Path("payload"), "-out", dir_->Path("sig")},
                                         "",
                                         {}});
    EXPECT_EQ(sig.status, 0) << sig.err;
    // -A writes the base64 on a single line without a line break, so it can go straight into the
    // JSON string below.
    Outcome b64 = RunProgram("openssl", {{"base64", "-A", "-in", dir_->Path("sig")}, "", {}});
    EXPECT_EQ(b64.status, 0) << b64.err;
    // Put together as text and not through the JSON library, which would rewrite the very things
    // under test: 6e1, a repeated member or the white space would not arrive as written.
    return R"({"hostId":"web01","id":"P1","intent":"host.reboot","nonce":"01JF0000000000000000000000",)"
           R"("notAfter":"2030-01-01T01:00:00Z","notBefore":"2030-01-01T00:00:00Z","params":)" +
           carried + R"(,"signature":")" + b64.out +
           R"(","signerAlgorithm":"ed25519",)"
           R"("signerKeyId":"outside-ed"})";
  };
  const std::string sixty = R"({"delaySeconds":60})";
  // Fills up with spaces before the closing brace. The start is 18 bytes long, so padded(8192)
  // adds 8173 spaces and the brace. size must be at least 19, or the subtraction wraps round.
  auto padded = [](size_t size) {
    std::string p = R"({"delaySeconds":60)";
    return p + std::string(size - p.size() - 1, ' ') + "}";
  };
  struct Case {
    const char* name;
    std::string signed_params;
    std::string carried;
    std::string reason;  // a part of the refusal; empty: valid
  };
  // The signature and the decoder can disagree. 60.0, 6e1 and 59.9999999999999999 all read as the
  // number 60, but the strict decoder refuses the way they are written. With minus zero it is the
  // other way round: it decodes, yet its canonical form differs from that of 0, so only the form
  // that was signed verifies.
  const Case cases[] = {
      {"as signed", sixty, sixty, ""},
      {"white space is not signed", sixty, " { \"delaySeconds\" :\n60 } ", ""},
      {"at the bound", sixty, padded(8192), ""},
      {"the later of two", sixty, R"({"delaySeconds":1,"delaySeconds":60})", ""},
      {"a fraction", sixty, R"({"delaySeconds":60.0})", "intent: host.reboot: "},
      {"an exponent", sixty, R"({"delaySeconds":6e1})", "intent: host.reboot: "},
      {"a negative exponent", sixty, R"({"delaySeconds":600e-1})", "intent: host.reboot: "},
      {"a fraction that rounds to it", sixty, R"({"delaySeconds":59.9999999999999999})",
       "intent: host.reboot: "},
      {"past the bound", sixty, padded(8193),
       "intent: host.reboot: parameters too large: 8193 bytes, limit 8192"},
      {"another spelling of the member", sixty, R"({"DELAYSECONDS":60})",
       "the signature does not verify"},
      {"minus zero for zero", R"({"delaySeconds":0})", R"({"delaySeconds":-0})",
       "the signature does not verify"},
      {"zero for minus zero", R"({"delaySeconds":-0})", R"({"delaySeconds":0})",
       "the signature does not verify"},
      {"minus zero as signed", R"({"delaySeconds":-0})", R"({"delaySeconds":-0})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host accepts only if both hold: the decoder takes the text as carried, and that text gives
    // the same payload as the one signed.
    const bool host_accepts = intent::Decode("host.reboot", c.carried).ok() &&
                              hostPayload(c.carried) == hostPayload(c.signed_params);
    // The table is first held against the readers themselves, so a change in either shows up here
    // and not as a puzzling failure of verify below.
    EXPECT_EQ(host_accepts, c.reason.empty()) << "the host-side readers";
    Outcome got =
        verify(signers(), record(c.signed_params, c.carried), {"--at", "2030-01-01T00:30:00Z"});
    EXPECT_EQ(got.status, host_accepts ? 0 : 4) << got.out << got.err;
    EXPECT_THAT(got.out, StartsWith(host_accepts ? "OK job P1 for web01: host.reboot"
                                                 : "REFUSED job P1: " + c.reason));
  }
}

// An item no host would read is refused on its own, with the reason, and the
// items after it are still checked; text a host repairs before reading is
// repaired here too.
TEST_F(VerifyTest, ItemsNoHostReadsAreRefusedAndTheStreamGoesOn) {
  // The sound item that follows each odd one. Its verdict shows that reading picked up again at
  // the right place.
  const std::string good = json::parse(signed_[0].job).dump();
  const std::string ok = okJob(json::parse(good));
  // A template signed with U+FFFD in its body, carried with what a host reads
  // as U+FFFD: an invalid byte, a lone surrogate escape.
  const json templ = {{"name", "fffd"},
                      {"body",
                       "a\xEF\xBF\xBD"
                       "b"}};
  dir_->WriteFile("fffd.json", templ.dump());
  const std::string fffd = outside(
      {"sign", dir_->Path("outside-ed.pem"), "ed25519", "outside-ed", dir_->Path("fffd.json")});
  auto carried = [&](const std::string& as) {
    std::string item = fffd;
    // Replaces the three bytes of U+FFFD. The signer has to print that character as it is: if it
    // were escaped, find would return npos and replace would throw.
    item.replace(item.find("\xEF\xBF\xBD"), 3, as);
    return item;
  };
  const std::string fffd_ok = "OK template fffd: signed by outside-ed (ed25519)\n";
  std::string members = "{";
  // m0 to m1024 make 1025 members, one more than an object may have. The comma after the last one
  // is then turned into the closing brace.
  for (int i = 0; i < 1025; ++i) members += "\"m" + std::to_string(i) + "\":0,";
  members.back() = '}';
  struct Case {
    const char* name;
    std::string item;
    std::string line;  // exact
  };
  // The byte positions count what has been read. The object is level 1, so the 64th bracket opens
  // level 65; five bytes stand before the brackets, which puts it at byte 69. The member limit is
  // noticed after the colon that follows m1024: its name takes 7 bytes with the quotation marks,
  // and the colon is the eighth.
  const Case cases[] = {
      {"an invalid byte", carried("\xFF"), fffd_ok},
      {"a lone high surrogate", carried("\\ud800"), fffd_ok},
      {"a lone low surrogate", carried("\\udfff"), fffd_ok},
      {"a lone surrogate where the signed text had none", carried("\\ud800x"),
       "REFUSED template fffd: the signature does not verify under the key \"outside-ed\" or any "
       "other key of " +
           signers() + "\n"},
      {"too deep", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "REFUSED item 1: the item is not read: nesting deeper than 64 levels at byte 69\n"},
      {"too many members", members,
       "REFUSED item 1: the item is not read: an object of more than 1024 members at byte " +
           std::to_string(members.find("\"m1024\"") + 8) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = verify(signers(), c.item + "\n" + good);
    EXPECT_EQ(got.status, c.line.starts_with("OK") ? 0 : 4) << got.err;
    // Both lines are compared exactly, so the refusal must be one line and the item behind it must
    // get its usual verdict.
    EXPECT_EQ(got.out, c.line + ok);
    EXPECT_EQ(got.err, "");
  }
}

// Files are read one after another, as cat reads them, - standard input;
// item numbers run on across them.
TEST_F(VerifyTest, FilesOneAfterAnother) {
  const std::string job = json::parse(signed_[0].job).dump() + "\n";
  // Taken from the other key, so the template's line differs from the job's in its signer as well
  // and a mixed-up order would show.
  const std::string templ = json::parse(signed_[1].templ).dump() + "\n";
  dir_->WriteFile("one.jsonl", job + "[]\n");
  dir_->WriteFile("two.jsonl", templ);
  dir_->WriteFile("empty", "");
  const std::string ok_job = okJob(json::parse(job));
  const std::string ok_templ = okTemplate(json::parse(templ));
  // The dash puts standard input in the middle of the files. The empty file adds no item and is no
  // error, as long as some other file holds one.
  Outcome got = verify(
      signers(), job, {dir_->Path("one.jsonl"), "-", dir_->Path("empty"), dir_->Path("two.jsonl")});
  EXPECT_EQ(got.status, 4) << got.err;
  EXPECT_EQ(got.out,
            ok_job + "REFUSED item 2: the item is array, not a JSON object\n" + ok_job + ok_templ);
  // --in and a plain file name can be combined. They hold one and two items, so the last must
  // carry the number 3 if counting runs on from one file to the next.
  got = verify(signers(), "", {"--json", "--in", dir_->Path("two.jsonl"), dir_->Path("one.jsonl")});
  EXPECT_EQ(Lines(got.out).size(), 3u) << got.out;
  EXPECT_THAT(got.out, HasSubstr("{\"item\":3,"));
  got = verify(signers(), "", {dir_->Path("empty"), dir_->Path("empty")});
  EXPECT_EQ(got.status, 1);
  // With more than one file the message speaks of the input as a whole, since no single file is to
  // blame.
  EXPECT_EQ(got.err, "korvane: reading the input: it holds no item to check\n");
  got = verify(signers(), "", {dir_->Path("two.jsonl"), dir_->Path("nothing")});
  EXPECT_EQ(got.status, 1);
  // Files are opened in their turn: the template in the first file has its verdict before the
  // missing second file ends the run.
  EXPECT_EQ(got.out, ok_templ);
  EXPECT_THAT(got.err, StartsWith("korvane: reading " + dir_->Path("nothing") + ": "));

  // With no file and a terminal on standard input, a line says where the
  // items are awaited.
  Child child({{"verify", "--signers", signers()}, "", {}, true});
  EXPECT_TRUE(child.WaitForErr("korvane: reading the items to check from standard input\n"));
  // The end-of-file character, Ctrl-D. A terminal in its usual line mode turns it into the end of
  // the input, so verify sees an input without items.
  child.Write("\x04");
  Outcome typed = child.Finish();
  EXPECT_EQ(typed.err,
            "korvane: reading the items to check from standard input\n"
            "korvane: reading standard input: it holds no item to check\n");
}

// Without --signers the host's own file is read; where it is absent a host
// refuses everything, and so does verify, saying so once per item.
TEST_F(VerifyTest, TheHostsOwnSignersFileAbsent) {
  // The path is fixed and belongs to the machine, so the test can only run where no such file has
  // been installed.
  if (::access("/etc/korvane/trusted-signers", F_OK) == 0) {
    GTEST_SKIP() << "/etc/korvane/trusted-signers is there";
  }
  Outcome got = RunKorvane({{"verify"}, signed_[0].job + signed_[0].templ, {}});
  // Status 4 and not 1: an absent default file means that no key is trusted, which refuses each
  // item. A file named with --signers and absent is an error in reading, as
  // InputsSignersAndStatuses shows.
  EXPECT_EQ(got.status, 4) << got.err;
  EXPECT_EQ(got.out,
            "REFUSED job J1: signing: no trusted signers configured: "
            "/etc/korvane/trusted-signers (absent)\n"
            "REFUSED template web-base: signing: no trusted signers configured: "
            "/etc/korvane/trusted-signers (absent)\n");
  EXPECT_EQ(got.err, "");
}

// The version of a template handed out is read by enrolment's own reader.
TEST_F(VerifyTest, TemplateVersionAsEnrolmentReadsIt) {
  json handed = json::parse(signed_[0].templ);
  handed.erase("signerAlgorithm");
  const std::string text = handed.dump();
  const std::string ok = okTemplate(json::parse(signed_[0].templ));
  struct Case {
    std::string version;
    std::string line;
  };
  // The first two are the ends of the signed 64-bit range and are accepted. The third is one past
  // the upper end, and the last is the largest unsigned 64-bit value, which must not slip through
  // by turning negative.
  const Case cases[] = {
      {"9223372036854775807", ok},
      {"-9223372036854775808", ok},
      {"9223372036854775808",
       "REFUSED template web-base: protocol: bootstrap.version: 9223372036854775808 does not fit "
       "64 bits\n"},
      {"18446744073709551615",
       "REFUSED template web-base: protocol: bootstrap.version: 18446744073709551615 does not "
       "fit 64 bits\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Outcome got =
        verify(signers(), text.substr(0, text.size() - 1) + ",\"version\":" + c.version + "}");
    EXPECT_EQ(got.status, c.line.starts_with("OK") ? 0 : 4) << got.err;
    EXPECT_EQ(got.out, c.line);
  }
}

TEST_F(VerifyTest, AFailedWriteIsStatusOne) {
  // Each write to /dev/full fails with no space left. The item itself is valid, so the status 1
  // comes from the lost verdict alone.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Outcome got = verify(signers(), signed_[0].job, {}, "/dev/full");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "korvane: writing the verdict: No space left on device\n");
}

// Keys on a SoftHSM2 token sign through korvane's PKCS#11 backend.
TEST_F(VerifyTest, WhatATokenKeySignsVerifies) {
  std::string module;
  for (const char* m :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
    // Keeps the first path that can be read; the place of the library depends on how the system
    // lays out its packages.
    if (module.empty() && ::access(m, R_OK) == 0) module = m;
  }
  ASSERT_FALSE(module.empty()) << "softhsm2 is not installed (scripts/install-deps)";
  TempDir token;
  token.WriteFile("softhsm2.conf", "directories.tokendir = " + token.Path("tokens") +
                                       "\nobjectstore.backend = file\nlog.level = ERROR\n");
  ASSERT_EQ(::mkdir(token.Path("tokens").c_str(), 0700), 0);
  token.WriteFile("pin", "1234\n");
  // SoftHSM2 leaks in its ECDSA C_Sign; the suppressions keep that out of
  // korvane's status under AddressSanitizer.
  const std::vector<std::string> env{
      "PATH=/usr/bin:/bin", "SOFTHSM2_CONF=" + token.Path("softhsm2.conf"),
      "ASAN_OPTIONS=fast_unwind_on_malloc=0",
      "LSAN_OPTIONS=suppressions=" + std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/softhsm.supp"};
  // An empty program name stands for korvane. Each step must succeed, and a failure is reported
  // without ending the test, because the lambda returns the output.
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    Outcome got =
        program.empty() ? RunKorvane({args, "", env}) : RunProgram(program, {args, "", env});
    EXPECT_EQ(got.status, 0) << got.err;
    return got.out;
  };
  run("softhsm2-util",
      {"--init-token", "--free", "--label", "ops", "--pin", "1234", "--so-pin", "5678"});
  // Starts from the suite's lines, because expectChangesAccepted names the two outside keys and
  // they have to be trusted here as well.
  std::string lines = lines_;
  std::vector<std::pair<std::string, std::string>> items;  // job and template of each key
  for (const auto& [type, label, id] : {std::tuple{"EC:prime256v1", "ops-tok-p256", "01"},
                                        std::tuple{"EC:edwards25519", "ops-tok-ed", "02"}}) {
    run("pkcs11-tool", {"--module", module, "--token-label", "ops", "--login", "--pin", "1234",
                        "--keypairgen", "--key-type", type, "--label", label, "--id", id});
    const std::string ref = std::string("pkcs11:token=ops;object=") + label +
                            "?module-path=" + module + "&pin-source=" + token.Path("pin");
    const std::string shown = run("", {"key", "show", "--in", ref});
    // Takes the first line with its newline, so the next key's line starts on a line of its own.
    lines += shown.substr(0, shown.find('\n') + 1);
    items.emplace_back(
        run("", {"sign", "--yes", "--key", ref, "--host", "web01", "--intent", "service.restart",
                 "--params", R"({"unit":"nginx.service"})", "--id", "J1"}),
        run("", {"sign-template", "--yes", "--key", ref, "--name", "web-base", "--body",
                 dir_->Path("user-data")}));
  }
  token.WriteFile("trusted-signers", lines);
  expectSignedVerify(token.Path("trusted-signers"), items);
}

// Keys in a key store sign through korvane's AWS KMS backend: a fake store
// answers as kms.eu-central-1.amazonaws.com inside a private network and
// mount namespace, with a certificate of a CA made here.
TEST_F(VerifyTest, WhatAStoreKeySignsVerifies) {
  // Enter returns the reason why it failed, and an empty string means that it worked. The test is
  // skipped where the system does not allow such a namespace.
  if (std::string why = Sandbox::Enter(); !why.empty()) {
    GTEST_SKIP() << "no private network namespace: " << why;
  }
  // Points the service's real host name at this machine, so korvane connects to the fake under the
  // name it would use anyway. This has to be in place before korvane first runs.
  ASSERT_EQ(Sandbox::BindFile("127.0.0.1 localhost\n127.0.0.1 kms.eu-central-1.amazonaws.com\n",
                              "/etc/hosts"),
            "");
  const fakes::ServerTLS ca = fakes::ServerTLS::Make({"kms.eu-central-1.amazonaws.com"}, {});
  // The CA made here takes the place of the system's bundle, so the fake's certificate is accepted
  // through the ordinary TLS check.
  ASSERT_EQ(Sandbox::BindFile(ca.ca_pem, "/etc/ssl/certs/ca-certificates.crt"), "");
  // The region matches the one in the key names, and the access key and its secret are the ones
  // korvane is given through the environment below.
  fakes::FakeKMS kms(ca, "127.0.0.1", 443, "eu-central-1", {{"AKIDENV", {"env-secret", ""}}});
  const std::string arn = "arn:aws:kms:eu-central-1:123456789012:key/";
  kms.AddKey(arn + "ed", fakes::StoreKey::Make("ed25519"));
  kms.AddKey(arn + "p256", fakes::StoreKey::Make("p256"));
  TempDir home;
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                     "AWS_ACCESS_KEY_ID=AKIDENV",
                                     "AWS_SECRET_ACCESS_KEY=env-secret"};
  std::string lines = lines_;
  std::vector<std::pair<std::string, std::string>> items;  // job and template of each key
  for (const char* name : {"ed", "p256"}) {
    // The part after the hash sign gives the key id, so the verdicts name ops-kms-ed and
    // ops-kms-p256.
    const std::string ref = "awskms:" + arn + name + "#ops-kms-" + name;
    auto run = [&](const std::vector<std::string>& args) {
      Outcome got = RunKorvane({args, "", env});
      EXPECT_EQ(got.status, 0) << got.err;
      return got.out;
    };
    const std::string shown = run({"key", "show", "--in", ref});
    lines += shown.substr(0, shown.find('\n') + 1);
    items.emplace_back(
        run({"sign", "--yes", "--key", ref, "--host", "web01", "--intent", "service.restart",
             "--params", R"({"unit":"nginx.service"})", "--id", "J1"}),
        run({"sign-template", "--yes", "--key", ref, "--name", "web-base", "--body",
             dir_->Path("user-data")}));
  }
  home.WriteFile("trusted-signers", lines);
  expectSignedVerify(home.Path("trusted-signers"), items);
}

// Keys and payloads made outside korvane: openssl keys, the payload
// canonicalised by Python's JSON writer, the signature by openssl pkeyutl.
TEST_F(VerifyTest, WhatOthersSignVerifies) {
  const json job = {
      {"hostId", "db7"},
      {"id", "X1"},
      {"intent", "host.reboot"},
      {"nonce", "01JF0000000000000000000000"},
      {"notAfter", "2030-01-01T01:00:00Z"},
      {"notBefore", "2030-01-01T00:00:00Z"},
      {"params", {{"message", "Kernel 6.1: planned, see CHG-42"}, {"delaySeconds", 60}}}};
  // The text holds what JSON writers tend to treat differently: a letter with an umlaut, angle
  // brackets and an ampersand, the line separator U+2028 and a character outside the basic plane.
  // The signature verifies only if Python and korvane write all of them as the same bytes.
  const json templ = {{"name", "base-ü"},
                      {"body", "#cloud-config\nwrite_files:\n- content: \"a<b>&c\u2028😀\"\n"}};
  struct Case {
    const char* name;
    // A reference and not a copy, because the loop tells jobs from templates by comparing
    // addresses.
    const json& record;
    std::string key_id;     // the key id the record is signed under
    std::string algorithm;  // and the algorithm it names
    std::string want;       // the line's start
  };
  const Case cases[] = {
      {"Ed25519 job", job, "outside-ed", "ed25519",
       "OK job X1 for db7: host.reboot, signed by outside-ed (ed25519), valid 2030-01-01T00:00:00Z "
       "to 2030-01-01T01:00:00Z\n"},
      {"P-256 job", job, "outside-p256", "ecdsa-p256",
       "OK job X1 for db7: host.reboot, signed by outside-p256 (ecdsa-p256)"},
      {"Ed25519 template", templ, "outside-ed", "ed25519",
       "OK template base-ü: signed by outside-ed (ed25519)\n"},
      {"P-256 template", templ, "outside-p256", "ecdsa-p256", "OK template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_->WriteFile("record.json", c.record.dump());
    const std::string pem = dir_->Path(c.key_id + ".pem");
    const std::string item =
        outside({"sign", pem, c.algorithm, c.key_id, dir_->Path("record.json")});
    // The job's window lies in 2030, so a time inside it is given. Templates have no window, and
    // the flag does no harm to them.
    Outcome got = verify(signers(), item, {"--at", "2030-01-01T00:30:00Z"});
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_THAT(got.out, StartsWith(c.want));

    // The same signature claimed for a listed key of the other kind: a job
    // request must name a key of its algorithm, a template need not.
    const bool is_job = &c.record == &job;
    json changed = json::parse(item);
    // Names the outside key of the other algorithm and leaves signerAlgorithm as it was, so key
    // and algorithm no longer fit together.
    changed["signerKeyId"] = c.algorithm == "ed25519" ? "outside-p256" : "outside-ed";
    got = verify(signers(), changed.dump(), {"--at", "2030-01-01T00:30:00Z"});
    EXPECT_EQ(got.status, is_job ? 4 : 0) << got.out;
    EXPECT_THAT(got.out,
                HasSubstr(is_job ? "signerAlgorithm is \"" + c.algorithm + "\", but the key"
                                 : "signed by " + c.key_id + " (" + c.algorithm +
                                       "), though its signerKeyId names outside-"));
    // And for one of the same kind that did not make it: any trusted key
    // may have.
    changed = json::parse(item);
    changed["signerKeyId"] = c.algorithm == "ed25519" ? "ops-ed25519" : "ops-ecdsa-p256";
    got = verify(signers(), changed.dump(), {"--at", "2030-01-01T00:30:00Z"});
    EXPECT_EQ(got.status, 0) << got.out;
    // Compared only up to the newline, because here the note about the named key comes before the
    // line ends.
    EXPECT_THAT(got.out, StartsWith(c.want.substr(0, c.want.find('\n'))));
    EXPECT_THAT(got.out, EndsWith(", though its signerKeyId names " +
                                  changed["signerKeyId"].get<std::string>() + "\n"));
  }
}

// Signatures reshaped the way the Wycheproof sets reshape theirs: a valid
// one, a malleated one (Ed25519's S + L; ECDSA's BER length, whose n - s
// twin stays valid), one of the wrong length, and ECDSA's r||s form.
TEST_F(VerifyTest, ReshapedSignatures) {
  struct Case {
    std::string algorithm;
    std::string form;
    bool valid;
  };
  // Only n-s may pass: if (r, s) is a valid ECDSA signature, so is (r, n - s). Ed25519 has no such
  // twin, as its s has to be below L, which S + L is not.
  const Case cases[] = {
      {"ed25519", "s+L", false},           {"ed25519", "truncated", false},
      {"ed25519", "extended", false},      {"ecdsa-p256", "n-s", true},
      {"ecdsa-p256", "ber-length", false}, {"ecdsa-p256", "extended", false},
      {"ecdsa-p256", "truncated", false},  {"ecdsa-p256", "p1363", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + c.form);
    const Signed& s = signed_[c.algorithm == "ed25519" ? 0 : 1];
    json j = json::parse(s.job);
    // The signature of the genuine job is replaced by its reshaped form and nothing else changes,
    // so the verdict depends on the form alone.
    j["signature"] = outside({"reshape", c.algorithm, j["signature"].get<std::string>(), c.form});
    Outcome got = verify(signers(), j.dump());
    EXPECT_EQ(got.status, c.valid ? 0 : 4) << got.out << got.err;
    // Wrong length, wrong encoding and wrong value all give the same reason: the base64 is sound,
    // so each counts as a signature that does not verify.
    EXPECT_THAT(got.out, StartsWith(c.valid ? "OK job J1"
                                            : "REFUSED job J1: the signature does not verify"));
  }
}

}  // namespace
}  // namespace korvane::e2e
