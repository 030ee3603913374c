// Keys made where they stay and found again: `key generate --key` on a
// SoftHSM2 token (the new key's attributes read back by pkcs11-tool, its
// signatures checked outside korvane) and `korvane tokens` over several
// tokens, two keys under one label and a locked PIN.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Runs korvane against a SoftHSM2 store made once for the suite and compares what it prints with
// what pkcs11-tool reads back from the same tokens. The suite setup makes the tokens and the twin
// keys, and the tests share them through static members, so a key one test makes on gen is still
// there for the tests after it and each test keeps to labels of its own. A new key is followed
// from its printed reference through key show and sign to a check made without korvane. The last
// test puts a scripted module in the place of SoftHSM2: a config file describes its one slot, and
// a record file shows which calls reached it.
constexpr const char* kInstructions =
    "Add this line to /etc/korvane/trusted-signers on every host this key\n"
    "should be able to authorise destructive operations on:\n\n{}\n\n"
    "The file is empty by default and the control plane cannot write it, so a host will\n"
    "execute nothing destructive until somebody makes that edit deliberately.\n";

// Tokens for the suite: "gen" (empty, where keys are made), "keys" (two
// P-256 keys labelled twin, ids 10 and 11, made by pkcs11-tool), "ops" twice
// (different serials), and the free slot SoftHSM2 always adds. User PIN 1234
// everywhere.
class TokenKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    store_ = MakeSoftHSMStore(*dir_);
    module_ = store_.module;
    // ASSERT leaves the function on failure, so without the module no token is initialised and no
    // key is made.
    ASSERT_FALSE(module_.empty()) << "softhsm2 is not installed (scripts/install-deps)";
    dir_->WriteFile("pin", "1234\n");
    // Only the owner may read the PIN file. genReference names it as pin-source and the tokens
    // test passes it as --passphrase-file, so both ways of giving a PIN read the same text.
    ASSERT_EQ(::chmod(dir_->Path("pin").c_str(), 0600), 0);
    // --free takes a slot that is not yet initialised, so the second ops becomes a token of its
    // own and does not overwrite the first. These four and the slot left free afterwards are the
    // five that TokensListsEveryTokenAndKey counts.
    for (const char* label : {"gen", "keys", "ops", "ops"}) {
      tool({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", "1234",
            "--so-pin", "5678"});
    }
    for (const char* id : {"10", "11"}) {
      tool({"pkcs11-tool", "--module", module_, "--token-label", "keys", "--login", "--pin", "1234",
            "--keypairgen", "--key-type", "EC:prime256v1", "--label", "twin", "--id", id});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Returned as a copy, so LockedPINAndMissingMechanism can append its own variable without
  // changing the environment of the other tests.
  static std::vector<std::string> env() { return store_.env; }
  // args[0] is the program and the rest are its arguments, so args must not be empty. A failing
  // program is reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; the caller goes on with whatever was printed.
  static Outcome tool(const std::vector<std::string>& args) {
    Outcome got = RunProgram(args[0], {{args.begin() + 1, args.end()}, "", env()});
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    return got;
  }
  // path_part lands before the question mark, among the attributes that select the key, and the
  // query follows it. object=made-ed gives
  // pkcs11:token=gen;object=made-ed?module-path=...&pin-source=..., and because the query is
  // already open, a caller can add a further parameter with &, as GenerateRefusals does for
  // x-key-id.
  static std::string genReference(const std::string& path_part) {
    return fmt::format("pkcs11:token=gen;{}?module-path={}&pin-source={}", path_part, module_,
                       dir_->Path("pin"));
  }
  // pkcs11-tool's account of the objects labelled label on token gen.
  static std::string objectsOnGen(const std::string& label) {
    // The login is needed to see the private halves; without it a token lists only its public
    // objects.
    Outcome got = tool({"pkcs11-tool", "--module", module_, "--token-label", "gen", "--login",
                        "--pin", "1234", "--list-objects"});
    // One block per object, each starting at an unindented line.
    std::string out;
    std::string block;
    // A block is judged only when the next unindented line arrives. The newline added to the
    // output is there to give the last object such a line, since an empty line does not start with
    // a space.
    for (const std::string& line : Lines(got.out + "\n")) {
      if (!line.starts_with(" ")) {
        // The whole label line is compared, with its newline, so a search for x does not pick up
        // an object whose label merely begins with x.
        if (block.find("  label:      " + label + "\n") != std::string::npos) out += block;
        block.clear();
      }
      block += line + "\n";
    }
    return out;
  }

  static inline SoftHSMStore store_;
  static inline std::string module_;
  // Owned by the suite. It is made before the store and the PIN file that are placed with its
  // help, and it is deleted only after the last test.
  static inline TempDir* dir_ = nullptr;
};

// A key made on the token: sign-only, sensitive, never extractable, its
// public half verify-only; the printed reference signs, and the signature
// verifies outside korvane under the printed line.
TEST_F(TokenKeysTest, GenerateMakesASignOnlyKeyThatSigns) {
  const struct {
    std::string algorithm;
    std::string label;
    std::string id_flag;
    std::string object_kind;
  } cases[] = {
      {"ecdsa-p256", "made-p256", "made-p256", "EC"},
      {"ed25519", "made-ed", "ops-made-ed", "EC_EDWARDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    Outcome made = RunKorvane({{"key", "generate", "--key", genReference("object=" + c.label),
                                "--id", c.id_flag, "--algorithm", c.algorithm},
                               "",
                               env()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The reference is read from stderr, while stdout holds the trusted-signers line and its
    // instructions. That split is what lets stdout be compared in full below.
    const std::string reference = PrintedReference(made.err);
    ASSERT_FALSE(reference.empty()) << made.err;
    // The reference names the token's serial and the new key's id.
    EXPECT_THAT(reference,
                MatchesRegex(fmt::format(
                    "pkcs11:token=gen;serial=[0-9a-f]+;object={};id=(%[0-9A-F]{{2}}){{8}}"
                    "\\?module-path=.*&pin-source=.*",
                    c.label)));
    // x-key-id is expected only where the label does not already give the key id. made-p256 is
    // both label and id, so the reference has none; made-ed is made under the id ops-made-ed, so
    // it must have one.
    EXPECT_EQ(reference.find("x-key-id") != std::string::npos, c.label != c.id_flag) << reference;

    const std::string line_start = fmt::format("{} ", c.algorithm);
    ASSERT_THAT(made.out, StartsWith(fmt::format("\nMade {} (pkcs11).\n\n", c.id_flag)));
    // The heading names the key id and the backend but not the algorithm, so the first place where
    // the algorithm is followed by a space is the start of the trusted-signers line.
    const size_t at = made.out.find(line_start);
    ASSERT_NE(at, std::string::npos) << made.out;
    const std::string line = made.out.substr(at, made.out.find('\n', at) - at);
    EXPECT_THAT(line,
                MatchesRegex(fmt::format("{} [A-Za-z0-9+/=]+ {} pkcs11", c.algorithm, c.id_flag)));
    // The {} in kInstructions takes the line just cut out, and the whole of stdout is compared, so
    // an extra word or a missing newline fails the test. fmt::runtime lets the format string be
    // parsed when the test runs.
    EXPECT_EQ(made.out, fmt::format("\nMade {} (pkcs11).\n\n", c.id_flag) +
                            fmt::format(fmt::runtime(kInstructions), line));

    const std::string objects = objectsOnGen(c.label);
    EXPECT_THAT(objects, HasSubstr("Private Key Object; " + c.object_kind));
    // Both halves of the pair carry the label, so objects holds a private and a public block. The
    // newline right after the usage matters: a private key that could also decrypt would list more
    // on that line and no longer match.
    EXPECT_THAT(objects, HasSubstr("Usage:      sign\n"));
    EXPECT_THAT(objects, HasSubstr("sensitive, always sensitive, never extractable"));
    EXPECT_THAT(objects, HasSubstr("Usage:      verify\n"));
    EXPECT_THAT(objects, Not(HasSubstr("decrypt")));
    EXPECT_THAT(objects, Not(HasSubstr("unwrap")));
    EXPECT_THAT(objects, Not(HasSubstr("derive")));

    // The reference alone must lead back to the same key: key show reads the public half again and
    // has to print the line that generate printed, byte for byte.
    Outcome shown = RunKorvane({{"key", "show", "--in", reference}, "", env()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, line + "\n");
    Outcome job = RunKorvane(
        {{"sign", "--yes", "--key", reference, "--host", "web01", "--intent", "host.reboot"},
         "",
         env()});
    ASSERT_EQ(job.status, 0) << job.err;
    // The outside check is given the printed line and not the reference, so it passes only if that
    // line holds the public half of the key that signed.
    Outcome verdict = VerifyOutside(line, job.out);
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
  }
}

// --json carries the reference; a file key's JSON is left as it was.
TEST_F(TokenKeysTest, GenerateJSONNamesTheReference) {
  Outcome made = RunKorvane(
      {{"key", "generate", "--json", "--key", genReference("object=json-key"), "--id", "json-key"},
       "",
       env()});
  ASSERT_EQ(made.status, 0) << made.err;
  // With --json the reference travels in the document, so nothing is left to say on stderr.
  EXPECT_EQ(made.err, "");
  const nlohmann::json got = nlohmann::json::parse(made.out);
  EXPECT_EQ(got["keyId"], "json-key");
  EXPECT_EQ(got["backend"], "pkcs11");
  // No --algorithm was given, so this also fixes ed25519 as the default.
  EXPECT_EQ(got["algorithm"], "ed25519");
  EXPECT_FALSE(got.contains("file"));
  const std::string reference = got["reference"];
  Outcome shown = RunKorvane({{"key", "show", "--in", reference}, "", env()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, std::string(got["trustedSignersLine"]) + "\n");
}

// Nothing is made when the label or the id is taken, and the command line
// refuses what cannot mean anything.
TEST_F(TokenKeysTest, GenerateRefusals) {
  // The key gets a chosen id, AA BB, so that the cases below can collide with its label and with
  // its id separately.
  Outcome first = RunKorvane(
      {{"key", "generate", "--key", genReference("object=taken;id=%AA%BB"), "--id", "taken"},
       "",
       env()});
  ASSERT_EQ(first.status, 0) << first.err;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Only the start is compared, because the messages about a taken label or id go on with the
    // token's serial, which differs between runs.
    std::string err_start;
  } cases[] = {
      {"a label on the token",
       {"key", "generate", "--key", genReference("object=taken"), "--id", "other"},
       1,
       "korvane: pkcs11: token \"gen\" (serial "},
      {"an id on the token",
       {"key", "generate", "--key", genReference("object=fresh;id=%AA%BB"), "--id", "fresh"},
       1,
       "korvane: pkcs11: token \"gen\" (serial "},
      {"--key with --out",
       {"key", "generate", "--key", genReference("object=x"), "--out", "k", "--id", "x"},
       2,
       "korvane: --key and --out exclude each other: --out writes a new key file, --key makes "
       "the key on a token or in a key store\n"},
      {"--key without --id",
       {"key", "generate", "--key", genReference("object=x")},
       2,
       "korvane: --key and --id are both required\n"},
      {"an algorithm hosts do not check",
       {"key", "generate", "--key", genReference("object=x"), "--id", "x", "--algorithm", "rsa"},
       1,
       "korvane: pkcs11: signing: unknown algorithm: \"rsa\"\n"},
      {"x-key-id against --id",
       {"key", "generate", "--key", genReference("object=x") + "&x-key-id=a", "--id", "b"},
       1,
       "korvane: pkcs11: the reference says x-key-id=a and --id says b; give one key id\n"},
      {"a key file reference",
       {"key", "generate", "--key", "ops.key", "--id", "x"},
       1,
       "korvane: signing: the file backend cannot make a key where a reference points; a new "
       "key file is written with --out\n"},
  };
  // Status 2 is for flags that do not go together or are incomplete, and status 1 for a request
  // that was understood and then refused. In both cases stdout stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunKorvane({c.args, "", env()});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(c.err_start));
  }
  // Finding the first key shows that objectsOnGen does match labels, which gives the empty answers
  // below their meaning: the refused runs left no object behind.
  EXPECT_THAT(objectsOnGen("taken"), HasSubstr("label:      taken"));
  EXPECT_EQ(objectsOnGen("other"), "");
  EXPECT_EQ(objectsOnGen("fresh"), "");
  EXPECT_EQ(objectsOnGen("x"), "");
}

// Every token and every key pair, each key's reference selecting it alone:
// two keys under one label are told apart by their ids.
TEST_F(TokenKeysTest, TokensListsEveryTokenAndKey) {
  Outcome got = RunKorvane(
      {{"tokens", "--module", module_, "--login", "--passphrase-file", dir_->Path("pin"), "--json"},
       "",
       env()});
  ASSERT_EQ(got.status, 0) << got.err;
  std::vector<nlohmann::json> tokens;
  std::map<std::string, nlohmann::json> twins;  // by id
  for (const std::string& line : Lines(got.out)) {
    nlohmann::json item = nlohmann::json::parse(line);
    if (item["type"] == "token") tokens.push_back(item);
    // Keyed by id, so two entries with the same id would fall together and the count of two below
    // would fail.
    if (item["type"] == "key" && item["label"] == "twin") twins[item["id"]] = item;
  }
  // By label; the free slot has none.
  std::map<std::string, std::vector<nlohmann::json>> by_label;
  for (const nlohmann::json& t : tokens) by_label[t["label"]].push_back(t);
  ASSERT_EQ(tokens.size(), 5U) << got.out;
  ASSERT_EQ(by_label["ops"].size(), 2U);
  EXPECT_NE(by_label["ops"][0]["serial"], by_label["ops"][1]["serial"]);
  ASSERT_EQ(by_label[""].size(), 1U);
  EXPECT_EQ(by_label[""][0]["initialized"], false);
  // at(0) throws if no token is labelled keys, where [0] on an empty vector would be undefined.
  const nlohmann::json keys_token = by_label["keys"].at(0);
  EXPECT_EQ(keys_token["loggedIn"], true);
  EXPECT_EQ(keys_token["manufacturer"], "SoftHSM project");

  ASSERT_EQ(twins.size(), 2U) << got.out;
  for (const auto& [id, key] : twins) {
    SCOPED_TRACE(id);
    EXPECT_EQ(key["algorithm"], "ecdsa-p256");
    EXPECT_EQ(key["canSign"], true);
    EXPECT_EQ(key["serial"], keys_token["serial"]);
    // The ids here are a single byte, so one percent sign is enough: id 10 must appear as
    // ;object=twin;id=%10? and the question mark shows that nothing follows it in the path.
    EXPECT_THAT(std::string(key["reference"]), HasSubstr(";object=twin;id=%" + id + "?"));
    // The listed reference carries no PIN source, so one is added. It already has a query, hence &
    // and not a question mark.
    Outcome shown =
        RunKorvane({{"key", "show", "--in",
                     std::string(key["reference"]) + "&pin-source=" + dir_->Path("pin")},
                    "",
                    env()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, std::string(key["trustedSignersLine"]) + "\n");
  }
  // Had both references led to the same key, each would still have shown a valid line; the lines
  // must therefore differ as well.
  EXPECT_NE(twins["10"]["trustedSignersLine"], twins["11"]["trustedSignersLine"]);

  // Without a login the private halves are not visible, and the text form
  // still shows each key's reference.
  Outcome text = RunKorvane({{"tokens", "--module", module_}, "", env()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("slot "));
  EXPECT_THAT(text.out, HasSubstr("token \"keys\" (serial "));
  EXPECT_THAT(text.out,
              HasSubstr("    reference: " + std::string(twins["10"]["reference"]) + "\n"));
  EXPECT_THAT(text.out, HasSubstr("private half not visible (try --login)"));
  EXPECT_THAT(text.out, HasSubstr("  not initialised: no keys\n"));
}

// A token whose PIN is locked, or on its final try, is shown as such and
// never logged into; a token that cannot make Ed25519 keys says so.
TEST_F(TokenKeysTest, LockedPINAndMissingMechanism) {
  TempDir scratch;
  scratch.WriteFile("pin", "1234\n");
  const std::string record = scratch.Path("record");
  std::vector<std::string> environment = env();
  // The scripted module finds its config through this variable, so the file can be rewritten
  // between runs while the environment stays the same.
  environment.push_back("KORVANE_FAULT_MODULE=" + scratch.Path("config"));
  const struct {
    const char* flags;
    const char* state;
  } cases[] = {{"40400", "PIN locked"}, {"20400", "PIN on its final try"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    scratch.WriteFile("config", fmt::format("record {}\nslot 0 card 77\ntokenflags {}\n"
                                            "object 2 0x40 k 01 06032b6570 "
                                            "0420d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325"
                                            "af021a68f707511a\n",
                                            record, c.flags));
    // The record is emptied for each case, so that the check for C_Login sees only the calls of
    // the run that follows.
    scratch.WriteFile("record", "");
    Outcome got = RunKorvane({{"tokens", "--module", KORVANE_FAULT_MODULE_PATH, "--login",
                               "--passphrase-file", scratch.Path("pin")},
                              "",
                              environment});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.out, StartsWith(fmt::format("slot 0: token \"card\" (serial 77), {}", "")));
    EXPECT_THAT(got.out, HasSubstr(std::string(", ") + c.state + "\n"));
    EXPECT_THAT(got.out, HasSubstr("  not logged in: "));
    EXPECT_THAT(got.out, HasSubstr("key \"k\" id 01: ed25519, private half not visible"));
    std::ifstream in(record);
    const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // --login and the right PIN were both given, so the missing C_Login shows that korvane read
    // the token's state first and did not spend a try on it.
    EXPECT_THAT(calls, Not(HasSubstr("C_Login")));
  }

  // No token flags this time, so the PIN is no obstacle and the run gets as far as the mechanism
  // list. No algorithm is named either, so it is the default, ed25519, that the token cannot make.
  scratch.WriteFile("config", fmt::format("record {}\nslot 0 card 77\n", record));
  Outcome got =
      RunKorvane({{"key", "generate", "--key",
                   fmt::format("pkcs11:token=card;object=new?module-path={}&pin-source={}",
                               KORVANE_FAULT_MODULE_PATH, scratch.Path("pin")),
                   "--id", "new"},
                  "",
                  environment});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "korvane: pkcs11: token \"card\" (serial 77) does not list "
            "CKM_EC_EDWARDS_KEY_PAIR_GEN, so it cannot make an ed25519 key; --algorithm "
            "ecdsa-p256 may\n");
}

}  // namespace
}  // namespace korvane::e2e
