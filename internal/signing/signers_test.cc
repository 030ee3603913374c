/*
 * Tests trusted-signers parsing, loading from disk, verification against a set and the self-check
 * of fresh signatures. The keys are generated once per process and shared, so file text,
 * signatures and expected records built in different places refer to the same material. Larger
 * tests are tables of named cases run under SCOPED_TRACE, which makes a failure name its case.
 * Error texts are mostly compared whole, so a change of wording in the library shows up here.
 */
#include "internal/signing/signers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/signing/test_util.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::signing {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using namespace std::string_literals;
using testing::Base64;

// The static is built on first use and kept, so edLine, the signatures and the expected keys all
// come from one pair. The key is generated rather than fixed, which is why expected values are
// computed from it instead of being written out.
const testing::TestKey& ed() {
  static const testing::TestKey k = testing::NewEd25519();
  return k;
}
// A second Ed25519 key of the same kind as ed(), for cases where the algorithm matches but the key
// does not.
const testing::TestKey& ed2() {
  static const testing::TestKey k = testing::NewEd25519();
  return k;
}
const testing::TestKey& p256() {
  static const testing::TestKey k = testing::NewEC("P-256");
  return k;
}

// Builds the three required fields without a line end, so a caller can append a backend, surplus
// fields or the line ending it wants to test.
std::string edLine(std::string_view key_id) {
  return "ed25519 " + Base64(ed().der) + " " + std::string(key_id);
}

TEST(ParseSignersTest, Grammar) {
  const std::string ed_b64 = Base64(ed().der);
  const std::string p256_b64 = Base64(p256().der);
  // Uses the SSH form of the key to show that the base64 field is not limited to DER. It comes
  // from ed2() so that this record cannot be mistaken for one of the DER lines carrying ed().
  const std::string ssh_b64 = Base64(testing::SSHPublicKeyBlob(ed2()));
  // One entry per line of the file, each with its own line end.
  const std::string lines[] = {
      "# trusted signers\n",                              // 1
      "\n",                                               // 2
      "   # an indented comment\n",                       // 3
      "ed25519 " + ed_b64 + " ops-laptop file\n",         // 4
      "\t ecdsa-p256\t\t" + p256_b64 + "   ops#1  \r\n",  // 5
      // U+00A0 and U+3000 in front, U+2003 between fields, U+0085 at the end.
      "\xc2\xa0\xe3\x80\x80" + ("ed25519\xe2\x80\x83" + ssh_b64) + " ops laptop\xc2\x85\n",  // 6
      "ed25519 " + ed_b64 + " caf\xff-key\n",  // 7: invalid UTF-8 is ordinary text
      "  \t \r\n",                             // 8
      "ed25519 " + ed_b64 + " last",           // 9: no line feed
  };
  std::string content;
  for (const std::string& line : lines) content += line;
  auto set = ParseSigners(content, "trusted");
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Source(), "trusted");
  EXPECT_FALSE(set->Empty());
  // The fields of PublicKey that parsing fills, with the algorithm as text; it is converted to
  // Algorithm for the comparison.
  struct Want {
    std::string algorithm, key_id, backend, encoded;
    Key key;
  };
  const Want want[] = {
      {"ed25519", "ops-laptop", "file", ed_b64, ed().key},
      {"ecdsa-p256", "ops#1", "", p256_b64, p256().key},
      // A key id with an inner space and no backend: the rest is the backend.
      {"ed25519", "ops", "laptop", ssh_b64, ed2().key},
      {"ed25519", "caf\xff-key", "", ed_b64, ed().key},
      {"ed25519", "last", "", ed_b64, ed().key},
  };
  ASSERT_EQ(set->Len(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const PublicKey& got = set->Keys()[i];
    EXPECT_EQ(got.algorithm, Algorithm(want[i].algorithm));
    EXPECT_EQ(got.key_id, want[i].key_id);
    EXPECT_EQ(got.backend, want[i].backend);
    EXPECT_EQ(got.encoded, want[i].encoded) << "Encoded is the field as written";
    EXPECT_EQ(got.key, want[i].key);
  }
}

// No keys is a valid result of parsing, not a fault: the set is empty but keeps its source name,
// which the Verify error later reports. The last input is a lone "#" without a line feed.
TEST(ParseSignersTest, EmptyInputs) {
  for (const std::string& content : {""s, "\n\n"s, "# only\n  # comments\r\n\t\n"s, "#"s}) {
    SCOPED_TRACE(content);
    auto set = ParseSigners(content, "src");
    ASSERT_THAT(set, IsOk());
    EXPECT_TRUE(set->Empty());
    EXPECT_EQ(set->Len(), 0u);
    EXPECT_EQ(set->Source(), "src");
  }
}

TEST(ParseSignersTest, Errors) {
  const std::string ed_b64 = Base64(ed().der);
  const std::string blank6 = "\n\n# c\n\n\n\n";
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Each text is the full message. Where ParsePublicKey found the fault, a second "signing: "
  // follows the position. An Ed25519 key is 44 bytes of DER and so 60 base64 characters; cutting
  // it to 59 drops the padding, which the decoder reports at byte 59. The duplicate cases show
  // that ids are compared with case and that the first line to use an id is the one named.
  const Case cases[] = {
      {"two fields on line 7", blank6 + "ed25519 " + ed_b64 + "\n",
       R"(signing: src:7: expected "<algorithm> <base64 key> <key-id>", got 2 field(s))"},
      {"one field", "ed25519\n",
       R"(signing: src:1: expected "<algorithm> <base64 key> <key-id>", got 1 field(s))"},
      {"comment after data is data", "ed25519 " + ed_b64 + " #x y z\n",
       "signing: src:1: too many fields; a key-id may not contain spaces"},
      {"key id with a space and a backend", "ed25519 " + ed_b64 + " ops laptop file\n",
       "signing: src:1: too many fields; a key-id may not contain spaces"},
      {"unknown algorithm", "\nED25519 " + ed_b64 + " k\n",
       R"(signing: src:2: signing: unknown algorithm: "ED25519")"},
      {"bad base64", "ed25519 " + ed_b64.substr(0, 59) + " k\n",
       "signing: src:1: signing: key is not valid base64: invalid base64 at input byte 59"},
      {"key of the other kind", "ecdsa-p256 " + ed_b64 + " k\n",
       "signing: src:1: signing: key is tagged ecdsa-p256 but is a signing::Ed25519PublicKey"},
      {"same key id on lines 3 and 9",
       "#\n#\n" + edLine("ops") + "\n#\n#\n" + edLine("other") + "\n#\n#\n" + edLine("ops") + "\n",
       R"(signing: src:9: key-id "ops" is already used on line 3; the audit log identifies signers by this field, so it must be unique)"},
      {"key ids differ only in case are distinct, then a repeat",
       edLine("Ops") + "\n" + edLine("ops") + "\n" + edLine("Ops") + "\n",
       R"(signing: src:3: key-id "Ops" is already used on line 1; the audit log identifies signers by this field, so it must be unique)"},
      {"a bad line after good ones ends the parse", edLine("a") + "\n" + edLine("b") + "\nx y\n",
       R"(signing: src:3: expected "<algorithm> <base64 key> <key-id>", got 2 field(s))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSigners(c.content, "src");
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The table compares text alone; this checks that errors::Is still finds the sentinel beneath
  // the added source and line.
  auto unknown = ParseSigners("ED25519 " + ed_b64 + " k\n", "src");
  ASSERT_THAT(unknown, Not(IsOk()));
  EXPECT_TRUE(errors::Is(unknown.error(), ErrUnknownAlgorithm)) << "the sentinel survives wrapping";
}

TEST(ParseSignersTest, LineLimit) {
  // 1,048,576 minus the feed gives 1,048,575 bytes, the figure in the expected message.
  const size_t limit = kMaxSignersLineBytes - 1;  // bytes before the line feed
  const std::string good = edLine("k") + "\n";
  const std::string too_long = "signing: reading src: line 2 is longer than 1048575 bytes";
  struct Case {
    const char* name;
    std::string content;
    std::string want_error;  // empty: parses
  };
  // "#" plus limit - 1 characters is exactly the longest line allowed; "#" plus limit is one byte
  // over. With a carriage return the same longest line also goes one over, because the return is
  // stripped after the check. The data line is padded with trailing spaces, which count towards
  // the length although trimming removes them.
  const Case cases[] = {
      {"longest comment line", good + "#" + std::string(limit - 1, 'x') + "\n" + edLine("j"), ""},
      {"longest last line without a feed", good + "#" + std::string(limit - 1, 'x'), ""},
      {"longest data line",
       good + edLine("j") + std::string(limit - edLine("j").size(), ' ') + "\n", ""},
      {"one byte more", good + "#" + std::string(limit, 'x') + "\n" + edLine("j"), too_long},
      {"one byte more without a feed", good + "#" + std::string(limit, 'x'), too_long},
      {"the carriage return counts", good + "#" + std::string(limit - 1, 'x') + "\r\n", too_long},
      {"far longer", good + std::string(3 * kMaxSignersLineBytes, 'x'), too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSigners(c.content, "src");
    // For lines within the limit it is enough that parsing succeeds; the records are not examined
    // here.
    if (c.want_error.empty()) {
      ASSERT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

// Files far larger than the line buffer: lines that straddle reads must come
// out whole and be numbered right.
TEST(ParseSignersTest, ManyLinesAcrossBufferRefills) {
  // Odd lines end in a feed and even ones in a carriage return and a feed, so both endings occur
  // throughout the refills. With ids from k1 to k3000 the line length varies, which moves the
  // points where a read cuts a line.
  std::string content;
  const size_t n = 3000;  // about 230 KiB of lines, well over the 64 KiB buffer
  for (size_t i = 1; i <= n; ++i)
    content += edLine("k" + std::to_string(i)) + (i % 2 ? "\n" : "\r\n");
  // Goes through the istream overload, while the duplicate check further down uses the string
  // overload on the same text.
  std::istringstream stream(content);
  auto set = ParseSigners(stream, "big");
  ASSERT_THAT(set, IsOk());
  ASSERT_EQ(set->Len(), n);
  // Comparing both the id and the encoded key catches a line that was joined, cut or shifted when
  // the buffer moved.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(set->Keys()[i].key_id, "k" + std::to_string(i + 1));
    ASSERT_EQ(set->Keys()[i].encoded, Base64(ed().der));
  }
  auto dup = ParseSigners(content + edLine("k17") + "\n", "big");
  ASSERT_THAT(dup, Not(IsOk()));
  EXPECT_EQ(
      dup.error().Text(),
      R"(signing: big:3001: key-id "k17" is already used on line 17; the audit log identifies signers by this field, so it must be unique)");
}

// Stands in for a device that fails in the middle of a read. With the default exception mask,
// istream::read catches what underflow throws and sets badbit, so the parser sees a bad stream
// instead of an exception.
class failingBuf : public std::streambuf {
 protected:
  int_type underflow() override { throw std::runtime_error("disk on fire"); }
};

TEST(ParseSignersTest, StreamFailure) {
  failingBuf buf;
  std::istream in(&buf);
  auto got = ParseSigners(in, "src");
  ASSERT_THAT(got, Not(IsOk()));
  // The thrown text "disk on fire" is absent: the stream keeps just its state bits, so the message
  // can say no more than that the stream failed.
  EXPECT_EQ(got.error().Text(), "signing: reading src: the stream failed");
}

class LoadSignersTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given. The temporary ofstream is destroyed at the end of the
  // statement, which flushes and closes the file before a test opens it.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Must stay above dir_, whose initializer calls scratch_.path(): members are initialized in the
  // order of their declaration.
  korvane::testing::TempDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(LoadSignersTest, Files) {
  const std::string good = write("good", "# ops\n" + edLine("ops") + "\n");
  auto set = LoadSignersFrom(good);
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Len(), 1u);
  EXPECT_EQ(set->Source(), good);

  // A file that exists but holds no keys gives an empty set whose source is the bare path, unlike
  // a missing file, whose source ends in " (absent)".
  const std::string comments = write("comments", "# nobody yet\n\n");
  set = LoadSignersFrom(comments);
  ASSERT_THAT(set, IsOk());
  EXPECT_TRUE(set->Empty());
  EXPECT_EQ(set->Source(), comments);

  const std::string bad = write("bad", "\n" + edLine("ops") + " x y\n");
  set = LoadSignersFrom(bad);
  ASSERT_THAT(set, Not(IsOk()));
  EXPECT_EQ(set.error().Text(),
            "signing: " + bad + ":2: too many fields; a key-id may not contain spaces");
}

TEST_F(LoadSignersTest, AbsentFileIsAnEmptySet) {
  const std::string path = (dir_ / "trusted-signers").string();
  auto set = LoadSignersFrom(path);
  ASSERT_THAT(set, IsOk());
  EXPECT_TRUE(set->Empty());
  EXPECT_EQ(set->Source(), path + " (absent)");
  // The signature is a good one from ed(), so the refusal can only come from the set being empty.
  // The "(absent)" in the message tells an operator that the file is missing rather than empty.
  auto verified = set->Verify("m", ed().Sign("m"));
  ASSERT_THAT(verified, Not(IsOk()));
  EXPECT_EQ(verified.error().Text(),
            "signing: no trusted signers configured (" + path + " (absent))");
  EXPECT_TRUE(errors::Is(verified.error(), ErrNoSignersConfigured));
}

// Failures other than absence must stay errors; if they became an empty set, the real cause would
// be hidden behind "no trusted signers configured".
TEST_F(LoadSignersTest, SystemErrors) {
  const std::string file = write("file", "");
  const std::string fifo = (dir_ / "fifo").string();
  // The pipe has no writer, so a plain blocking open for reading would hang the test. The open is
  // non-blocking, and the file type check then refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // The verb shows which step failed. A directory opens and passes the type check, so its error
  // comes from the read and says "reading"; the other two fail before a byte is read and say
  // "opening". The path below a file gives "Not a directory", which is not taken for absence.
  const Case cases[] = {
      {"a directory", dir_.string(), "signing: reading " + dir_.string() + ": Is a directory"},
      {"below a file", file + "/x", "signing: opening " + file + "/x: Not a directory"},
      // Refused at once, not waited on for a writer.
      {"a FIFO", fifo, "signing: opening " + fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadSignersFrom(c.path);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(LoadTrustedSignersTest, AbsentFixedFile) {
  // The path is fixed, so the test makes sense only on a machine without the file. The errno check
  // also skips when access fails for another reason, for instance a directory that may not be
  // searched.
  if (access(std::string(kTrustedSignersPath).c_str(), F_OK) == 0 || errno != ENOENT) {
    GTEST_SKIP() << kTrustedSignersPath << " exists on this machine";
  }
  auto set = LoadTrustedSigners();
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Source(), "/etc/korvane/trusted-signers (absent)");
  // "s" is no real signature, which does not matter: an empty set fails before looking at it.
  auto verified = set->Verify("m", "s");
  ASSERT_THAT(verified, Not(IsOk()));
  EXPECT_EQ(verified.error().Text(),
            "signing: no trusted signers configured (/etc/korvane/trusted-signers (absent))");
}

// Exercises the set with no data behind it, where each accessor must cope with a null pointer. Its
// source is "none", in contrast to the path a missing file leaves.
TEST(SignerSetTest, AbsentSet) {
  const SignerSet absent;
  EXPECT_TRUE(absent.Empty());
  EXPECT_EQ(absent.Len(), 0u);
  EXPECT_EQ(absent.Source(), "none");
  EXPECT_TRUE(absent.Keys().empty());
  auto got = absent.Verify("m", ed().Sign("m"));
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.error().Text(), "signing: no trusted signers configured (none)");
  EXPECT_TRUE(errors::Is(got.error(), ErrNoSignersConfigured));
}

TEST(SignerSetTest, Verify) {
  const std::string message = "{\"job\":\"x\"}";
  const std::string ed_sig = ed().Sign(message);
  const std::string p256_sig = p256().Sign(message);
  const std::string p256_b64 = Base64(p256().der);
  const std::string ed2_line = "ed25519 " + Base64(ed2().der) + " other";
  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    std::string want_key_id;  // empty: no key verifies
  };
  // In the first case both lines carry the same key under different ids, so file order alone
  // decides the answer. The raw r||s case is paired with one that converts those bytes back to DER
  // and verifies, which shows that the encoding was the reason for the refusal and not the
  // conversion helpers. The last case crosses the algorithms: an Ed25519 signature offered to an
  // ECDSA key.
  const Case cases[] = {
      {"first of two verifying keys wins", edLine("first") + "\n" + edLine("second") + " kms\n",
       ed_sig, "first"},
      {"later key verifies", ed2_line + "\n" + edLine("ops") + "\n", ed_sig, "ops"},
      {"ECDSA after Ed25519", edLine("ops") + "\necdsa-p256 " + p256_b64 + " tok pkcs11\n",
       p256_sig, "tok"},
      {"ECDSA as raw r||s", "ecdsa-p256 " + p256_b64 + " tok\n", testing::DERToP1363(p256_sig), ""},
      {"ECDSA re-encoded as DER", "ecdsa-p256 " + p256_b64 + " tok\n",
       testing::P1363ToDER(testing::DERToP1363(p256_sig)), "tok"},
      {"signature of another key", ed2_line + "\n", ed_sig, ""},
      {"Ed25519 signature under an ECDSA key", "ecdsa-p256 " + p256_b64 + " tok\n", ed_sig, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ParseSigners(c.content, "hosts");
    ASSERT_THAT(set, IsOk());
    auto got = set->Verify(message, c.signature);
    if (c.want_key_id.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      // The count comes from the set, so the message must report how many keys were loaded, not
      // how many could have fitted the signature.
      EXPECT_EQ(got.error().Text(), "signing: no trusted signer produced this signature (" +
                                        std::to_string(set->Len()) + " key(s) from hosts)");
      EXPECT_TRUE(errors::Is(got.error(), ErrNoTrustedSigner));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->key_id, c.want_key_id);
    }
  }
}

// Calls PublicKey::Verify without a file or a set, so records can be built that the parser would
// refuse, such as one whose tag contradicts its key.
TEST(PublicKeyVerifyTest, Cases) {
  const std::string message = "payload";
  const std::string ed_sig = ed().Sign(message);
  const std::string p256_sig = p256().Sign(message);
  std::string ber_sig = p256_sig;  // the outer length in long form
  // Swaps the two bytes 30 LL for 30 81 LL, the same length in long form. BER permits this, but
  // DER demands the short form below 128, and a P-256 signature stays under that. The numbers r
  // and s are unchanged, so a refusal is due to the encoding alone.
  ber_sig.replace(0, 2, "\x30\x81"s + ber_sig[1]);
  std::string flipped = ed_sig;
  // Changes a single bit and keeps the length at 64, so the signature has to fail on its
  // mathematics rather than on a size check.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  struct Case {
    const char* name;
    PublicKey key;
    std::string message;
    std::string signature;
    bool want;
  };
  // The length cases sit one byte either side of the 64 an Ed25519 signature has. The "\0"s
  // literal really appends a zero byte, where a plain "\0" would append nothing. One case tags an
  // Ed25519 key as ecdsa-p256 and still verifies, because the key held in the record decides. A
  // record with no key or with an RSA key must return false without failing in some other way.
  const Case cases[] = {
      {"Ed25519", {.algorithm = "ed25519", .key = ed().key}, message, ed_sig, true},
      {"Ed25519, other message",
       {.algorithm = "ed25519", .key = ed().key},
       message + ".",
       ed_sig,
       false},
      {"Ed25519, flipped bit", {.algorithm = "ed25519", .key = ed().key}, message, flipped, false},
      {"Ed25519, 63 bytes",
       {.algorithm = "ed25519", .key = ed().key},
       message,
       ed_sig.substr(0, 63),
       false},
      {"Ed25519, 65 bytes",
       {.algorithm = "ed25519", .key = ed().key},
       message,
       ed_sig + "\0"s,
       false},
      {"Ed25519, empty signature", {.algorithm = "ed25519", .key = ed().key}, message, "", false},
      {"the tag plays no part",
       {.algorithm = "ecdsa-p256", .key = ed().key},
       message,
       ed_sig,
       true},
      {"P-256", {.algorithm = "ecdsa-p256", .key = p256().key}, message, p256_sig, true},
      {"P-256, other message",
       {.algorithm = "ecdsa-p256", .key = p256().key},
       "x",
       p256_sig,
       false},
      {"P-256, trailing byte",
       {.algorithm = "ecdsa-p256", .key = p256().key},
       message,
       p256_sig + "\0"s,
       false},
      {"P-256, BER length",
       {.algorithm = "ecdsa-p256", .key = p256().key},
       message,
       ber_sig,
       false},
      {"P-256, raw r||s",
       {.algorithm = "ecdsa-p256", .key = p256().key},
       message,
       testing::DERToP1363(p256_sig),
       false},
      {"no key", {.algorithm = "ed25519"}, message, ed_sig, false},
      {"RSA key",
       {.algorithm = "ed25519", .key = RSAPublicKey{"\x01", "\x03"}},
       message,
       ed_sig,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.Verify(c.message, c.signature), c.want);
  }
}

TEST(SelfCheckTest, NamesBackendAndKeyID) {
  const std::string message = "payload";
  // The arguments are algorithm, backend, key id and public key; the last three feed the
  // self-check and its message. Signatures are passed in separately, which lets a test pair a
  // signer with one it could not have made.
  testing::FakeSigner good("ed25519", "kms", "ops-kms-1", ed().key);
  EXPECT_THAT(SelfCheck(good, message, ed().Sign(message)), IsOk());
  testing::FakeSigner token("ecdsa-p256", "pkcs11", "ops-yubikey-1", p256().key);
  EXPECT_THAT(SelfCheck(token, message, p256().Sign(message)), IsOk());

  // The backend handed out a signature made by some other key.
  auto bad = SelfCheck(good, message, ed2().Sign(message));
  ASSERT_THAT(bad, Not(IsOk()));
  EXPECT_EQ(bad.error().Text(),
            "signing: the kms backend produced a signature that does not verify against its own "
            "public key for ops-kms-1. It has not been used, because a host would have refused it "
            "as coming from no trusted signer — which would have looked like a broken trust anchor "
            "rather than an encoding fault here");
  // The right key signed the right message, but the result is raw r||s instead of DER. This is the
  // encoding fault the message speaks of, as opposed to the wrong key above.
  auto raw = SelfCheck(token, message, testing::DERToP1363(p256().Sign(message)));
  ASSERT_THAT(raw, Not(IsOk()));
  // The whole text was compared above, so here it is enough that the backend and the key id follow
  // the signer.
  EXPECT_NE(raw.error().Text().find("the pkcs11 backend"), std::string::npos);
  EXPECT_NE(raw.error().Text().find("for ops-yubikey-1."), std::string::npos);
}

}  // namespace
}  // namespace korvane::signing
