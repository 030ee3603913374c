// The backend against a module that fails on request: every error path of
// loading, selection, login, key reading and signing, with the calls made
// and the order the token is released in.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hex of a 32-byte Ed25519 seed. edPair publishes the public key derived from it, and the tests
// that sign for real pass the same value to the module in a "seed" line, so that signature and
// public key belong together.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// A second seed, handed to the module while edPair still publishes the public half of kSeed. The
// signature is then well formed but made by the wrong key, which only a verification after signing
// can notice.
constexpr std::string_view kOtherSeed =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// A P-256 point, bare and as a DER OCTET STRING.
constexpr std::string_view kP256Point =
    "04e850b23c4608cac7eb108efdc056c9f01d5202d8ae71619b78dc3f90d1c834a13383ef702cfe8be77d0af78560"
    "e8b918a5e2ca8710fef767e520dfc50ed88898";
// A CKA_EC_PARAMS value as a DER object identifier: tag 06, length 08, then eight bytes.
constexpr std::string_view kP256Params = "06082a8648ce3d030107";
constexpr std::string_view kEdOID = "06032b6570";
// The named form of the curve: tag 13 (PrintableString) and length 0c, so twelve characters
// follow. KeyResolution expects this form and kEdOID to open as ed25519 alike.
constexpr std::string_view kEdName = "130c656477617264733235353139";

// Turns pairs of hex digits into raw bytes, so "0420" gives two characters. The input must be
// valid hex, because std::stoul throws on anything it cannot parse at all, and a lone last digit
// is dropped by the loop bound.
std::string bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string hex(std::string_view raw) {
  std::string out;
  // char may be signed, so without the cast a byte such as 0xff would be formatted as a negative
  // number instead of "ff".
  for (char c : raw) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}

// Derives the public key with OpenSSL rather than storing it, so the published point cannot drift
// from the seed. Takes 64 hex digits and returns 64 hex digits.
std::string ed25519Public(std::string_view seed_hex) {
  const std::string seed = bytes(seed_hex);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  std::string pub(32, '\0');
  // In and out: OpenSSL reads the buffer's size from len and writes back the number of bytes it
  // stored.
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(key);
  return hex(pub);
}

// An Ed25519 pair labelled k with id 01, the public point wrapped in an
// OCTET STRING as most modules return it.
std::string edPair(std::string_view label = "k", std::string_view id = "01") {
  // 04 is the OCTET STRING tag and 20 its length, 32 bytes, which is the size of an Ed25519 public
  // key.
  const std::string point = "0420" + ed25519Public(kSeed);
  // Fields of an object line: class (3 private, 2 public), key type (0x40 is CKK_EC_EDWARDS),
  // label, id, curve parameters and point, with "-" for an attribute the module does not return.
  // The private object has no point, so the signer depends on the public object for it.
  return fmt::format("object 3 0x40 {0} {1} {2} -\nobject 2 0x40 {0} {1} {2} {3}\n", label, id,
                     kEdOID, point);
}

// The same two objects with label k and id 01 fixed, and the key type, parameters and point left
// to the caller. Despite its name it also builds Edwards (0x40), RSA (0) and unsupported (1) keys,
// since only the type number differs.
std::string ecPair(std::string_view params, std::string_view point, std::string_view type = "3") {
  return fmt::format("object 3 {0} k 01 {1} -\nobject 2 {0} k 01 {1} {2}\n", type, params, point);
}

// Fixture that steers the fault module through files in one scratch directory. configure writes
// the behaviour to "config", which the module finds through KORVANE_FAULT_MODULE; open then loads
// the module, which appends its calls to "record"; calls and teardown read that record back. A
// test therefore calls configure before open, and waits with waitIdle before judging a record that
// a background operation may still be extending.
class FaultModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANE_FAULT_MODULE", (dir_ + "/config").c_str(), 1);
    // The default PIN file that ref points to. The line end is not part of the PIN: a successful
    // login records "PIN 1234".
    writeFile("pin", "1234\n");
  }
  void TearDown() override {
    // Before the directory goes, with the module's record in it.
    waitIdle();
  }

  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
  // content is on disk before the caller goes on to open. Empty content still creates the file,
  // which is how a blocked module call is released.
  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name) << content;
  }

  // Module behaviour: a record file, then the lines given.
  void configure(const std::string& lines) {
    writeFile("config", fmt::format("record {}/record\n{}", dir_, lines));
    // Starts an empty record, so that calls reports this configuration alone. An operation still
    // running from an earlier case would write its remaining calls into the new record, so let it
    // finish first.
    std::filesystem::remove(dir_ + "/record");
  }

  // Completes a reference with the fault module's path and the fixture's PIN file. query is
  // appended as it is and has to bring its own leading "&". Tests that need another PIN source, or
  // none, build the reference themselves.
  std::string ref(const std::string& path_part, const std::string& query = "") {
    return fmt::format("{}?module-path={}&pin-source={}/pin{}", path_part,
                       KORVANE_FAULT_MODULE_PATH, dir_, query);
  }

  // Reads the record afresh, one entry per line, so it can be polled while the module is still
  // working. A record that does not exist yet gives an empty list.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ + "/record");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The calls from the first C_Logout on (or the last few when none).
  std::vector<std::string> teardown() {
    auto all = calls();
    // Cuts at the first C_Logout and keeps everything after it. A second release would show up as
    // extra entries, so comparing the result with kFullTeardown also proves that the release
    // happened once.
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == "C_Logout") return {all.begin() + static_cast<long>(i), all.end()};
    }
    // Without a C_Logout the whole record comes back, so a failed comparison prints every call
    // that was made.
    return all;
  }

  // Waits until the module has recorded call (a hang guard, not a timing
  // check).
  void waitForCall(const std::string& call) {
    // Polls for up to about a minute (6000 times 10 ms). The match is on a whole line: "C_Login"
    // does not match "C_Login blocking".
    for (int i = 0; i < 6000; ++i) {
      const auto all = calls();
      if (std::find(all.begin(), all.end(), call) != all.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ADD_FAILURE records the failure without ending the thread. The interrupter threads that call
    // this go on to cancel the context afterwards, so open still gets its signal and the test ends
    // instead of hanging.
    ADD_FAILURE() << "the module never recorded " << call;
  }

  // Waits up to about 30 seconds for operations that outlived the call that started them. It
  // returns quietly when time runs out, so a test that must know the count reached zero checks it
  // separately.
  static void waitIdle() {
    for (int i = 0; i < 3000 && tokenOperationsInFlight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Declared before dir_, whose initialiser reads its path; members are initialised in order of
  // declaration.
  korvane::testing::TempDir scratch_;
  std::string dir_ = scratch_.path();
};

// The release order once a session has been opened. C_Logout is expected even where the login
// failed or was not attempted, as the LoginAndPIN and PINSources cases show. "unload" is the
// module's own note that the library was let go.
const std::vector<std::string> kFullTeardown = {"C_Logout", "C_CloseSession", "C_Finalize",
                                                "unload"};

// Walks the stages of loading in order: the loader refuses the file, the library lacks the entry
// symbol, the function list is bad, C_Initialize fails, C_GetSlotList fails. Each stage may undo
// only what was already done.
TEST_F(FaultModule, LoadFailures) {
  // The file exists, so the failure comes from its content and not from a missing path. Only the
  // start of the message is compared, because the rest is the loader's own text.
  writeFile("not-a-library.so", "text\n");
  configure("");
  auto s = open(context::Context::Background(),
                fmt::format("object=k?module-path={}/not-a-library.so", dir_), nullptr);
  ASSERT_THAT(s, Not(IsOk()));
  EXPECT_THAT(s.error().Text(), StartsWith(fmt::format(
                                    "pkcs11: cannot load the module {}/not-a-library.so: ", dir_)));

  // libm is a real shared library that loads but exports no C_GetFunctionList, which separates
  // "cannot load" from "not a PKCS#11 module". The bare name is left to the loader's search path.
  s = open(context::Context::Background(), "object=k?module-path=libm.so.6", nullptr);
  ASSERT_THAT(s, Not(IsOk()));
  EXPECT_THAT(s.error().Text(),
              StartsWith("pkcs11: libm.so.6 is not a PKCS#11 module: symbol C_GetFunctionList: "));

  // The null entry cases list no C_Initialize: the function table is checked before the module is
  // started, so a gap is reported by its index instead of being called through later.
  const struct {
    std::string config;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"getfunctionlist 0x5\n",
       "pkcs11: C_GetFunctionList failed with CKR 0x05",
       {"C_GetFunctionList", "unload"}},
      {"nulllist\n",
       fmt::format("pkcs11: {} returned no function list", KORVANE_FAULT_MODULE_PATH),
       {"C_GetFunctionList", "unload"}},
      {"nullentry 42\n",
       fmt::format("pkcs11: {} implements no entry point at index 42", KORVANE_FAULT_MODULE_PATH),
       {"C_GetFunctionList", "unload"}},
      {"nullentry 0\n",
       fmt::format("pkcs11: {} implements no entry point at index 0", KORVANE_FAULT_MODULE_PATH),
       {"C_GetFunctionList", "unload"}},
      // A failed C_Initialize is unloaded without C_Finalize.
      {"fail C_Initialize 0x5\n",
       "pkcs11: C_Initialize failed with CKR 0x05",
       {"C_GetFunctionList", "C_Initialize", "unload"}},
      {"fail C_GetSlotList 0x30\n",
       "pkcs11: C_GetSlotList failed with CKR 0x30",
       {"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_Finalize", "unload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    auto opened = open(context::Context::Background(), ref("object=k"), nullptr);
    ASSERT_THAT(opened, Not(IsOk()));
    EXPECT_EQ(opened.error().Text(), c.want);
    // Compares the complete record, so a superfluous C_Finalize or a missing unload fails the case
    // as much as a wrong message does.
    EXPECT_THAT(calls(), ElementsAreArray(c.calls));
  }
}

// A reference must settle on one token before a session is opened. A wrong choice would send the
// PIN to another token, so doubt is reported with the tokens found and not resolved by taking the
// first.
TEST_F(FaultModule, TokenSelection) {
  // Two slots labelled ops with serials 1 and 2 are refused as different tokens, while serial 7 in
  // both slots, or no serial in either, opens. A label is compared exactly after percent-decoding:
  // token=ops%20 asks for "ops " and does not find "ops". A slot-id is checked against the label
  // when both are given, so slot 1 holding "work" is refused for token=ops.
  const struct {
    std::string slots;
    std::string path_part;
    std::string want;  // empty: opens
  } cases[] = {
      {"slot 0 ops 1\n", "object=k", ""},
      {"", "object=k",
       fmt::format("pkcs11: {} reports no slot with a token in it", KORVANE_FAULT_MODULE_PATH)},
      {"slot 0 ops 1\nslot 1 work 2\n", "object=k",
       "pkcs11: 2 tokens are present and the reference names none; add token=<label>, "
       "serial=<serial> or slot-id=<n>"},
      {"slot 0 ops 1\nslot 1 work 2\n", "slot-id=3;object=k",
       "pkcs11: slot 3 holds no token; the slots with one are [0 1]"},
      {"slot 0 ops 1\nslot 1 work 42\n", "slot-id=1;token=ops;object=k",
       "pkcs11: slot 1 holds \"work\" (serial 42), which is not the token this reference names — "
       "it is labelled \"ops\". Slot numbering is not stable across a replug on every module, so "
       "the number is the half of this reference most likely to have gone stale: drop slot-id= "
       "and let the label and serial find the token"},
      {"slot 0 ops 1\nslot 1 work 42\n", "slot-id=1;object=k", ""},
      {"slot 0 ops 1\nslot 1 ops 2\n", "token=ops;object=k",
       "pkcs11: 2 tokens match this reference and they are not the same token: \"ops\" (serial "
       "1), \"ops\" (serial 2). Add serial=<serial> to say which one you mean, or slot-id=<n> for "
       "one that reports no serial; signing with whichever the module enumerated first would "
       "produce a signature under a key id you did not choose"},
      {"slot 0 ops 1\nslot 1 ops 2\n", "token=ops;serial=2;object=k", ""},
      {"slot 0 ops 7\nslot 1 ops 7\n", "token=ops;object=k", ""},
      {"slot 0 ops -\nslot 1 ops -\n", "token=ops;object=k", ""},
      {"slot 0 ops 1\nslot 1 - -\n", "serial=9;object=k",
       "pkcs11: no token has serial 9; the tokens present are \"ops\" (serial 1), \"\" (no "
       "serial)"},
      {"slot 0 ops 1\n", "token=ops%20;object=k",
       "pkcs11: no token is labelled \"ops \"; the tokens present are \"ops\" (serial 1)"},
      {"slot 0 ops 1\n", "token=ops;serial=2;object=k",
       "pkcs11: no token is labelled \"ops\" with serial 2; the tokens present are \"ops\" "
       "(serial 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots + c.path_part);
    // The key pair is present in each case, so a failure can only come from choosing the token.
    configure(c.slots + edPair());
    auto s = open(context::Context::Background(), ref(c.path_part), nullptr);
    if (c.want.empty()) {
      ASSERT_THAT(s, IsOk());
      EXPECT_EQ((*s)->KeyID(), "k");
      (void)(*s)->Close();
    } else {
      ASSERT_THAT(s, Not(IsOk()));
      EXPECT_EQ(s.error().Text(), c.want);
      const auto all = calls();
      // The refusal comes before any session exists, so the release is just C_Finalize and unload,
      // with no C_Logout or C_CloseSession.
      EXPECT_THAT(all, ::testing::Not(::testing::Contains("C_OpenSession")));
      EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()),
                  ElementsAreArray({"C_Finalize", "unload"}));
    }
  }
}

TEST_F(FaultModule, SelectedSlotIsTheOneOpened) {
  // Serial 2 is on the second slot; the session must be opened there.
  configure("slot 5 ops 1\nslot 9 ops 2\n" + edPair());
  // The slot numbers 5 and 9 differ from the list positions 0 and 1, so passing a position where a
  // slot id belongs would name a slot this configuration does not have.
  auto s = open(context::Context::Background(), ref("token=ops;serial=2;object=k"), nullptr);
  ASSERT_THAT(s, IsOk());
  (void)(*s)->Close();
}

// Checks both directions of the login: how the module's refusals are worded, and which bytes of
// the PIN file reach C_Login.
TEST_F(FaultModule, LoginAndPIN) {
  // The last three rows fix the trimming rule. Whitespace at the end goes, so "1234\r\n" logs in
  // as 1234; blanks at the start and inside stay, so " 12 34 \t\n\n" becomes " 12 34" and is
  // recorded after "PIN " with two spaces. A file holding only a line end gives an empty PIN,
  // which is still passed on.
  const struct {
    std::string config;
    std::string pin_file;
    std::string want;
    std::string pin_seen;
  } cases[] = {
      {"fail C_Login 0xA0\n", "1234\n",
       "pkcs11: C_Login: the PIN is incorrect (CKR_PIN_INCORRECT). Tokens lock the user PIN "
       "after a few attempts",
       ""},
      {"fail C_Login 0xA4\n", "1234\n",
       "pkcs11: C_Login: the token has locked this PIN (CKR_PIN_LOCKED). Trying again will not "
       "help; it needs the security officer's PIN to reset",
       ""},
      {"fail C_Login 0x101\n", "1234\n", "pkcs11: C_Login failed with CKR 0x101", ""},
      {"", "1234\r\n", "", "PIN 1234"},
      {"", " 12 34 \t\n\n", "", "PIN  12 34"},
      {"", "\n", "", "PIN "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + c.pin_file);
    configure("slot 0 ops 1\n" + edPair() + c.config);
    writeFile("pin", c.pin_file);
    auto s = open(context::Context::Background(), ref("object=k"), nullptr);
    if (!c.want.empty()) {
      ASSERT_THAT(s, Not(IsOk()));
      EXPECT_EQ(s.error().Text(), c.want);
      // The failure also has to be reachable as a ckError, so that a caller can tell which
      // operation failed without parsing text. The ASSERT guards the dereference on the next line.
      ASSERT_NE(errors::As<ckError>(s.error()), nullptr);
      EXPECT_EQ(errors::As<ckError>(s.error())->op, "C_Login");
      EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
      continue;
    }
    ASSERT_THAT(s, IsOk());
    EXPECT_THAT(calls(), ::testing::Contains(c.pin_seen));
    (void)(*s)->Close();
  }
}

// Covers the ways of getting no PIN. The session is already open when the PIN is fetched, so each
// failure has to release it, and C_Login must not be tried with nothing to send.
TEST_F(FaultModule, PINSources) {
  std::filesystem::create_directory(dir_ + "/a-directory");
  // A FIFO nobody writes to: waiting for a writer ends with the context.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // One byte over the limit, the smallest size that must be refused.
  writeFile("big", std::string(kMaxPINFileBytes + 1, '1'));
  const auto source = [&](const std::string& path) {
    return fmt::format("object=k?module-path={}&pin-source={}", KORVANE_FAULT_MODULE_PATH, path);
  };
  struct Case {
    std::string reference;
    PassphraseFunc passphrase;
    std::string want;
    // Compared with errors::Is instead of by text, so want stays empty in those rows.
    const errors::Error* sentinel = nullptr;  // the context's end, instead of want
  };
  int sockets[2];
  // A socket cannot be opened again through /dev/fd/N: Linux answers "No such device or address".
  // The case checks that this bare system error is followed by a hint about what is accepted.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const std::string socket_fd = fmt::format("/dev/fd/{}", sockets[0]);
  const Case cases[] = {
      {source(dir_ + "/absent"), nullptr,
       fmt::format("pkcs11: reading pin-source {}/absent: No such file or directory", dir_)},
      {source(dir_ + "/a-directory"), nullptr,
       fmt::format("pkcs11: reading pin-source {}/a-directory: Is a directory", dir_)},
      {source("/dev/zero"), nullptr,
       "pkcs11: reading pin-source /dev/zero: not a regular file; a PIN is read from a regular "
       "file, a named pipe or a pipe given as /dev/fd/N"},
      {source(socket_fd), nullptr,
       fmt::format("pkcs11: reading pin-source {}: No such device or address; a PIN is read from "
                   "a regular file, a named pipe or a pipe given as /dev/fd/N",
                   socket_fd)},
      {source(dir_ + "/big"), nullptr,
       fmt::format("pkcs11: reading pin-source {}/big: file too large (more than {} bytes)", dir_,
                   kMaxPINFileBytes)},
      {source(dir_ + "/fifo"), nullptr, "", &context::ErrDeadlineExceeded},
      {source(dir_ + "/fifo"), nullptr, "", &context::ErrCanceled},
      {fmt::format("object=k?module-path={}", KORVANE_FAULT_MODULE_PATH), nullptr,
       "pkcs11: no PIN and no way to ask for one; add pin-source=/path/to/file to the reference"},
      {fmt::format("object=k?module-path={}", KORVANE_FAULT_MODULE_PATH),
       [](std::string_view) -> errors::Result<secret::Bytes> {
         return errors::Error("prompt: no terminal");
       },
       "prompt: no terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference + (c.sentinel != nullptr ? " until " + c.sentinel->Text() : ""));
    configure("slot 0 ops 1\n" + edPair());
    // A short limit, or an interrupt once the session is open and the PIN
    // is being waited for; neither ever comes for the other rows.
    auto limited = context::WithTimeout(context::Context::Background(),
                                        c.sentinel == &context::ErrDeadlineExceeded
                                            ? std::chrono::milliseconds(200)
                                            : std::chrono::minutes(5));
    auto cancellable = context::WithCancel(limited.context());
    std::thread interrupter;
    if (c.sentinel == &context::ErrCanceled) {
      interrupter = std::thread([&] {
        // Cancels only once the session is open, so the interrupt falls in the wait for the PIN
        // and the full release can be expected below.
        waitForCall("C_OpenSession");
        cancellable.Cancel();
      });
    }
    auto s = open(cancellable.context(), c.reference, c.passphrase);
    // Joined before the ASSERT, which returns from the function on failure: destroying a thread
    // that is still joinable ends the whole process.
    if (interrupter.joinable()) interrupter.join();
    ASSERT_THAT(s, Not(IsOk()));
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(s.error(), *c.sentinel)) << s.error().Text();
    } else {
      EXPECT_EQ(s.error().Text(), c.want);
    }
    // open may return on the context's end while the release still runs in the background, so the
    // record is complete only after this wait.
    waitIdle();
    const auto all = calls();
    if (c.sentinel == &context::ErrDeadlineExceeded) {
      // Ordinarily the limit passes while the PIN is awaited; on a slow run
      // it may pass before the session is open, and releases less.
      EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()),
                  ElementsAreArray({"C_Finalize", "unload"}));
    } else {
      EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
    }
    EXPECT_THAT(all, ::testing::Not(::testing::Contains("C_Login")));
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
}

// A PIN handed over through a pipe never touches the disk: a named pipe
// whose writer comes later, or an inherited pipe named as /dev/fd/N.
TEST_F(FaultModule, PINThroughAPipe) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The five bytes stay in the pipe's buffer after the write end is closed, so the reader gets the
  // PIN and then end of file without a second thread.
  ASSERT_EQ(::write(ends[1], "4321\n", 5), 5);
  ::close(ends[1]);
  const struct {
    std::string path;
    std::string pin_seen;
  } cases[] = {
      {dir_ + "/fifo", "PIN 8765"},
      {fmt::format("/dev/fd/{}", ends[0]), "PIN 4321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    configure("slot 0 ops 1\n" + edPair());
    // The writer can open the named pipe only once the reader has.
    std::thread writer([&] {
      // The inherited pipe was filled before the loop, so its case needs no writer.
      if (c.path != dir_ + "/fifo") return;
      for (int i = 0; i < 6000; ++i) {
        // With O_NONBLOCK, opening a FIFO for writing fails until a reader has it open, so the
        // loop retries every 10 ms. A blocking open would leave this thread, and the join below,
        // stuck if open gave up without reading.
        const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          EXPECT_EQ(::write(fd, "8765\n", 5), 5);
          ::close(fd);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // A guard against a reader that never sees the end of the pipe; neither case is expected to
    // come near five minutes.
    auto limited = context::WithTimeout(context::Context::Background(), std::chrono::minutes(5));
    auto s = open(
        limited.context(),
        fmt::format("object=k?module-path={}&pin-source={}", KORVANE_FAULT_MODULE_PATH, c.path),
        nullptr);
    writer.join();
    ASSERT_THAT(s, IsOk());
    EXPECT_THAT(calls(), ::testing::Contains(c.pin_seen));
    (void)(*s)->Close();
  }
  ::close(ends[0]);
}

// The prompt uses what the reference says, not what the token reports: object=k alone gives "PIN
// for the token" although the token is labelled ops.
TEST_F(FaultModule, PromptNamesTheToken) {
  const struct {
    std::string path_part;
    std::string prompt;
  } cases[] = {
      {"token=ops;object=k", "PIN for token ops: "},
      {"serial=1;object=k", "PIN for the token with serial 1: "},
      {"object=k", "PIN for the token: "},
      {"slot-id=0;object=k", "PIN for slot 0: "},
  };
  // One configuration serves all cases, so the record grows from case to case. That does no harm
  // here, because only the prompts are compared.
  configure("slot 0 ops 1\n" + edPair());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_part);
    std::vector<std::string> prompts;
    // Leaves out pin-source, so the PIN has to come from the callback.
    auto s = open(context::Context::Background(),
                  fmt::format("{}?module-path={}", c.path_part, KORVANE_FAULT_MODULE_PATH),
                  [&](std::string_view p) -> errors::Result<secret::Bytes> {
                    prompts.emplace_back(p);
                    return secret::Bytes("1234");
                  });
    ASSERT_THAT(s, IsOk());
    // Also proves that the callback was asked exactly once for each opening.
    EXPECT_THAT(prompts, ElementsAreArray({c.prompt}));
    (void)(*s)->Close();
  }
}

// Finding the key pair and deciding its algorithm from the attributes the token returns. Both
// objects must match the reference, exactly one private key may, and the curve and point have to
// be ones the wire format carries.
TEST_F(FaultModule, KeyResolution) {
  const std::string ed_point = "0420" + ed25519Public(kSeed);
  // Points are accepted bare or wrapped. "0441" wraps a P-256 point: tag 04, length 0x41, which is
  // 65 bytes, 1 for the point's format and 64 for its coordinates. The bare point begins with 04
  // too, so the first byte alone cannot tell the forms apart. The "0421" row wraps 33 bytes with a
  // matching length, so unwrapping succeeds and the size check refuses it. The point of 128 zero
  // digits has the right size but is not on the curve.
  const struct {
    std::string objects;
    std::string want;  // empty: opens
    std::string algorithm;
  } cases[] = {
      {edPair(), "", "ed25519"},
      {ecPair(kP256Params, kP256Point), "", "ecdsa-p256"},
      {ecPair(kP256Params, "0441" + std::string(kP256Point)), "", "ecdsa-p256"},
      {ecPair(kEdName, ed_point, "0x40"), "", "ed25519"},
      {ecPair(kEdOID, ed25519Public(kSeed), "0x40"), "", "ed25519"},
      {edPair("other"), "pkcs11: the token holds no private key matching this reference", ""},
      {edPair() + edPair("k", "02"),
       "pkcs11: more than one private key matches this reference; narrow it with "
       "object=<label> or id=<hex>",
       ""},
      {"object 3 0x40 k 01 - -\n",
       "pkcs11: the token holds no public key matching this reference\nThe private key was "
       "found; its public half is what a host verifies against, so it has to be readable too",
       ""},
      {ecPair("-", "-", "0"),
       "pkcs11: this key is RSA, and Korvane's wire format carries ed25519 and ecdsa-p256 only. A "
       "YubiKey PIV slot holding an RSA key needs a new key pair generated as ECCP256 before it "
       "can authorise anything here",
       ""},
      {ecPair("-", "-", "1"),
       "pkcs11: this key's CKA_KEY_TYPE is 0x1, which is neither CKK_EC nor CKK_EC_EDWARDS; "
       "Korvane carries ed25519 and ecdsa-p256 only",
       ""},
      {ecPair("06052b81040022", kP256Point),
       "pkcs11: this key is on an elliptic curve Korvane does not carry (CKA_EC_PARAMS "
       "06052b81040022). The wire format is ed25519 and ecdsa-p256; generate a P-256 key on the "
       "token, or use an Ed25519 one",
       ""},
      {ecPair(kP256Params, "04" + std::string(128, '0')),
       "pkcs11: the token's CKA_EC_POINT is not a P-256 point: ", ""},
      {ecPair(kP256Params, "-"), "pkcs11: the token returned no CKA_EC_POINT for this key", ""},
      {ecPair("06032b6571", ed_point, "0x40"),
       "pkcs11: this Edwards key names a curve Korvane does not carry (CKA_EC_PARAMS 06032b6571); "
       "only Ed25519 is on the wire",
       ""},
      {ecPair(kEdOID, "0421" + ed25519Public(kSeed) + "00", "0x40"),
       "pkcs11: the token's Ed25519 point is 33 bytes, expected 32", ""},
      {edPair() + "keytypelen 4\n", "pkcs11: attribute 0x100 is 4 bytes, expected 8", ""},
      {edPair() + "lengthquery 0x150\n", "", "ed25519"},
      {edPair() + "fail C_FindObjects 0x5\n", "pkcs11: C_FindObjects failed with CKR 0x05", ""},
      {edPair() + "fail C_GetAttributeValue 0x5\n",
       "pkcs11: C_GetAttributeValue failed with CKR 0x05", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objects);
    configure("slot 0 ops 1\n" + c.objects);
    auto s = open(context::Context::Background(), ref("object=k"), nullptr);
    if (c.want.empty()) {
      ASSERT_THAT(s, IsOk());
      EXPECT_EQ((*s)->Algorithm().Text(), c.algorithm);
      (void)(*s)->Close();
      EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
      continue;
    }
    ASSERT_THAT(s, Not(IsOk()));
    // A prefix match, because the message about an invalid P-256 point goes on with a detail that
    // is not fixed here.
    EXPECT_THAT(s.error().Text(), StartsWith(c.want));
    EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
    // Every search that began was ended.
    const auto all = calls();
    // PKCS#11 allows one active search per session, so a search left open on an error path would
    // make the next C_FindObjectsInit fail.
    EXPECT_EQ(std::count(all.begin(), all.end(), "C_FindObjectsInit"),
              std::count(all.begin(), all.end(), "C_FindObjectsFinal"));
  }
}

TEST_F(FaultModule, RSAIsRefusedBeforeECAttributesAreRead) {
  configure("slot 0 ops 1\n" + ecPair("-", "-", "0"));
  auto s = open(context::Context::Background(), ref("object=k"), nullptr);
  ASSERT_THAT(s, Not(IsOk()));
  const auto all = calls();
  // A further read would mean that curve parameters or a point were asked of a key that has
  // neither, and that error could take the place of the message naming RSA.
  EXPECT_EQ(std::count(all.begin(), all.end(), "C_GetAttributeValue"), 2)
      << "only the two reads of CKA_KEY_TYPE";
}

// Opening succeeds in each case; the fault shows only when a signature is made. A signature is
// checked for length, for zero components and against the public key before the caller gets it, so
// a bad answer from the token comes back as an error.
TEST_F(FaultModule, SignFailures) {
  // A DER-encoded signature where the raw form is expected: 5 header bytes, 32 for r, 3 for the
  // next header and 32 for s make 72 bytes. The raw pair is 64.
  const std::string der72 = "3046022100" + std::string(64, 'a') + "022100" + std::string(64, 'b');
  const struct {
    std::string config;
    std::string want;
  } cases[] = {
      {ecPair(kP256Params, kP256Point) + "answer " + der72 + "\n",
       "pkcs11: the token returned a 72-byte ECDSA signature, expected 64 (a P-256 r‖s pair)"},
      {ecPair(kP256Params, kP256Point) + "answer " + std::string(64, '0') + std::string(64, '1') +
           "\n",
       "pkcs11: the token returned an ECDSA signature with a zero component"},
      {ecPair(kP256Params, kP256Point) + "answer " + std::string(64, '1') + std::string(64, '0') +
           "\n",
       "pkcs11: the token returned an ECDSA signature with a zero component"},
      {ecPair(kP256Params, kP256Point) + "answer " + std::string(128, '1') + "\n",
       "signing: the pkcs11 backend produced a signature that does not verify against its own "
       "public key for k."},
      {edPair() + fmt::format("seed {}\n", kOtherSeed),
       "signing: the pkcs11 backend produced a signature that does not verify against its own "
       "public key for k."},
      {edPair() + "siglen0\n", "pkcs11: the token reported a zero-length signature"},
      {edPair() + "fail C_SignInit 0x68\n", "pkcs11: C_SignInit failed with CKR 0x68"},
      {edPair() + "fail C_Sign 0x5\n", "pkcs11: C_Sign failed with CKR 0x05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    configure("slot 0 ops 1\n" + c.config);
    auto s = open(context::Context::Background(), ref("object=k"), nullptr);
    ASSERT_THAT(s, IsOk());
    auto sig = (*s)->Sign(context::Context::Background(), "payload");
    ASSERT_THAT(sig, Not(IsOk()));
    EXPECT_THAT(sig.error().Text(), StartsWith(c.want));
    waitIdle();
    const auto all = calls();
    if (c.config.find("siglen0") != std::string::npos) {
      // A normal signature takes one C_Sign to ask for the length and another to fetch the bytes.
      // A reported length of zero has to stop the operation after the first.
      EXPECT_EQ(std::count(all.begin(), all.end(), "C_Sign"), 1) << "no second C_Sign";
    }
    (void)(*s)->Close();
    // A failed signature does not use up the session: Close still releases it in full and in
    // order.
    EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
  }
}

TEST_F(FaultModule, SignsThroughTheModule) {
  // The seed line makes the module sign with the key whose public half edPair publishes, so the
  // signer's own verification passes.
  configure("slot 0 ops 1\n" + edPair() + fmt::format("seed {}\n", kSeed));
  auto s = open(context::Context::Background(), ref("object=k"), nullptr);
  ASSERT_THAT(s, IsOk());
  // Several signatures on one session, one after the other.
  for (const std::string payload : {"one", "two"}) {
    auto sig = (*s)->Sign(context::Context::Background(), payload);
    ASSERT_THAT(sig, IsOk());
    EXPECT_EQ(sig->size(), 64U);
  }
  // The empty payload is refused with the signer's own message, and the signer stays usable for
  // the Close that follows.
  auto empty = (*s)->Sign(context::Context::Background(), "");
  ASSERT_THAT(empty, Not(IsOk()));
  EXPECT_EQ(empty.error().Text(), "pkcs11: refusing to sign an empty payload");

  EXPECT_THAT((*s)->Close(), IsOk());
  // Closing twice is allowed and the second call also reports success. The teardown check below
  // shows that it repeats no call on the module.
  EXPECT_THAT((*s)->Close(), IsOk());
  EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown)) << "torn down once";
  auto after = (*s)->Sign(context::Context::Background(), "three");
  ASSERT_THAT(after, Not(IsOk()));
  EXPECT_EQ(after.error().Text(), "pkcs11: this signer has been closed");
}

TEST_F(FaultModule, CancelledContextNeverReachesTheToken) {
  configure("slot 0 ops 1\n" + edPair() + fmt::format("seed {}\n", kSeed));
  auto s = open(context::Context::Background(), ref("object=k"), nullptr);
  ASSERT_THAT(s, IsOk());
  auto cancelled = context::WithCancel(context::Context::Background());
  // Cancelled before Sign is called, so the check for the context has to come before C_SignInit.
  // An operation begun on the token would have to be finished or would block the session for the
  // next one.
  cancelled.Cancel();
  auto sig = (*s)->Sign(cancelled.context(), "payload");
  ASSERT_THAT(sig, Not(IsOk()));
  EXPECT_TRUE(errors::Is(sig.error(), context::ErrCanceled));
  EXPECT_THAT(calls(), ::testing::Not(::testing::Contains("C_SignInit")));
  (void)(*s)->Close();
}

// A slow token: Sign returns on the deadline, Close returns at once, and the
// session is released only when the token answers, in order.
TEST_F(FaultModule, SlowTokenCloseDuringSign) {
  // The module takes 1500 ms over a signature and the caller waits 50 ms. The wide gap is what
  // lets the checks below find the operation still running.
  configure("slot 0 ops 1\n" + edPair() + fmt::format("seed {}\nsleep 1500\n", kSeed));
  auto s = open(context::Context::Background(), ref("object=k"), nullptr);
  ASSERT_THAT(s, IsOk());
  auto limited =
      context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(50));
  auto sig = (*s)->Sign(limited.context(), "payload");
  ASSERT_THAT(sig, Not(IsOk()));
  EXPECT_TRUE(errors::Is(sig.error(), context::ErrDeadlineExceeded));
  EXPECT_EQ(tokenOperationsInFlight(), 1) << "returned while the token still works";
  EXPECT_THAT((*s)->Close(), IsOk());
  EXPECT_THAT(calls(), ::testing::Not(::testing::Contains("C_Logout")))
      << "Close must not tear down under a running operation";
  EXPECT_THAT((*s)->Close(), IsOk());
  // Destroys the signer under its own operation. What the running call uses, the session and the
  // loaded module, must therefore be kept alive by the operation and not by the signer alone.
  s->reset();  // the signer may go away while its operation runs
  waitIdle();
  EXPECT_EQ(tokenOperationsInFlight(), 0);
  // Two calls of Close and the destruction of the signer still add up to a single release.
  EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
}

}  // namespace
}  // namespace korvane::signing::backend::pkcs11

namespace korvane::signing::backend::pkcs11 {
namespace {

// Signs from several threads queue up on the one session: each C_SignInit is
// followed by its C_Sign calls before the next begins. A Close among them
// tears down exactly once, after the running operation; the queued ones then
// find the signer closed.
TEST_F(FaultModule, ConcurrentSignsAndClose) {
  for (const bool close_midway : {false, true}) {
    SCOPED_TRACE(close_midway ? "closed while signing" : "all complete");
    configure("slot 0 ops 1\n" + edPair() +
              fmt::format("seed {}\nsleep {}\n", kSeed, close_midway ? 200 : 0));
    auto s = open(context::Context::Background(), ref("object=k"), nullptr);
    ASSERT_THAT(s, IsOk());
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    // A thread that stored nothing would leave "not run", which fails the text comparison below.
    std::vector<errors::Result<std::string>> results(4, errors::Error("not run"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // i is captured by value because the loop changes it while the threads are already running.
      threads.emplace_back([&, i] {
        results[i] = (*s)->Sign(context::Context::Background(), fmt::format("payload {}", i));
      });
    }
    if (close_midway) {
      // Waits until one signature is inside its 200 ms sleep, so that Close arrives during a
      // running operation. The record cannot be empty here, as opening the signer has already
      // filled it.
      while (calls().back() != "C_Sign sleeping") {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_THAT((*s)->Close(), IsOk());
    }
    for (auto& t : threads) t.join();
    waitIdle();

    int signed_ok = 0;
    for (const auto& r : results) {
      if (r.ok()) {
        ++signed_ok;
      } else {
        EXPECT_EQ(r.error().Text(), "pkcs11: this signer has been closed");
      }
    }
    // Closed midway, the signature already on the token completes and the other three find the
    // signer closed; otherwise all four succeed.
    EXPECT_EQ(signed_ok, close_midway ? 1 : 4);
    std::string last;
    for (const std::string& call : calls()) {
      if (call == "C_SignInit") {
        EXPECT_NE(last, "C_SignInit") << "operations interleaved";
      }
      // Only these two calls are remembered; other entries between them do not matter. C_SignInit,
      // C_Sign, C_Sign, C_SignInit passes, while two C_SignInit with no C_Sign between them means
      // that one operation began inside another.
      if (call == "C_SignInit" || call == "C_Sign") last = call;
    }
    (void)(*s)->Close();
    EXPECT_THAT(teardown(), ElementsAreArray(kFullTeardown));
  }
}

}  // namespace
}  // namespace korvane::signing::backend::pkcs11

namespace korvane::signing::backend::pkcs11 {
namespace {

// A module that hangs in an opening call (a PIN pad waiting for a finger, a
// dead daemon): open returns with the context's error while the call still
// runs, and once the call returns the token is released, after no further
// step than the one that was running.
TEST_F(FaultModule, OpeningReturnsWhileTheModuleHangs) {
  const std::vector<std::string> finalized = {"C_Finalize", "unload"};
  // The expected tail depends on how far the opening got. Before a session exists only C_Finalize
  // and unload remain; from C_OpenSession on the full release follows. In the C_Login row "PIN
  // 1234" comes first, since the module records the PIN once it is let go.
  const struct {
    std::string op;
    std::string path_part;
    std::vector<std::string> after;  // the calls once the blocked one returns
  } cases[] = {
      {"C_Initialize", "object=k", finalized},
      // The first of its two calls hangs; the second follows the release.
      {"C_GetSlotList", "object=k", {"C_GetSlotList", "C_Finalize", "unload"}},
      {"C_GetTokenInfo", "token=ops;object=k", finalized},
      {"C_OpenSession", "object=k", kFullTeardown},
      {"C_Login", "object=k", {"PIN 1234", "C_Logout", "C_CloseSession", "C_Finalize", "unload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string release = dir_ + "/release";
    // The file left by the previous case would release the module at once, and the call would not
    // hang.
    std::filesystem::remove(release);
    configure(fmt::format("slot 0 ops 1\n{}block {} {}\n", edPair(), c.op, release));
    auto cancellable = context::WithCancel(context::Context::Background());
    std::thread interrupter([&] {
      waitForCall(c.op + " blocking");
      cancellable.Cancel();
    });
    auto s = open(cancellable.context(), ref(c.path_part), nullptr);
    interrupter.join();
    ASSERT_THAT(s, Not(IsOk())) << ::testing::PrintToString(calls());
    EXPECT_TRUE(errors::Is(s.error(), context::ErrCanceled)) << s.error().Text();
    // The opening's first operation may still be winding down its thread
    // while the second hangs, so at least one is in flight.
    EXPECT_GE(tokenOperationsInFlight(), 1) << "returned while the module still works";
    // The newest entry is still the hung call, so neither C_Finalize nor unload has run underneath
    // it.
    EXPECT_EQ(calls().back(), c.op + " blocking")
        << "nothing unloaded under the call: " << ::testing::PrintToString(calls());

    // Creating the file lets the blocked call return; the background operation then releases the
    // token.
    writeFile("release", "");
    waitIdle();
    const auto all = calls();
    const auto blocked = std::find(all.begin(), all.end(), c.op + " blocking");
    ASSERT_NE(blocked, all.end()) << ::testing::PrintToString(all);
    // Everything after the blocked call is compared, so a further opening step, such as C_Login
    // after a cancelled C_OpenSession, would fail the case.
    EXPECT_THAT(std::vector<std::string>(blocked + 1, all.end()), ElementsAreArray(c.after))
        << ::testing::PrintToString(all);
  }
}

// The opening's limit ends a hung call the same way. Whether the module got
// as far as the hung call before the limit passed is left open: either way
// open returns on the deadline and the token is released in the end.
TEST_F(FaultModule, OpeningEndsOnItsDeadline) {
  for (const std::string op : {"C_Initialize", "C_GetSlotList", "C_Login"}) {
    SCOPED_TRACE(op);
    const std::string release = dir_ + "/release";
    std::filesystem::remove(release);
    configure(fmt::format("slot 0 ops 1\n{}block {} {}\n", edPair(), op, release));
    // 20 ms is short enough that the limit may pass before the module is even loaded, which is why
    // the checks below do not expect a fixed list of calls.
    auto limited =
        context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(20));
    auto s = open(limited.context(), ref("object=k"), nullptr);
    ASSERT_THAT(s, Not(IsOk()));
    EXPECT_TRUE(errors::Is(s.error(), context::ErrDeadlineExceeded)) << s.error().Text();

    writeFile("release", "");
    waitIdle();
    const auto all = calls();
    if (std::find(all.begin(), all.end(), "C_GetFunctionList") != all.end()) {
      EXPECT_EQ(all.back(), "unload");
    }
    // Each load is matched by one unload. When the limit passed before loading, both counts are
    // zero and the comparison still holds.
    EXPECT_EQ(std::count(all.begin(), all.end(), "unload"),
              std::count(all.begin(), all.end(), "C_GetFunctionList"));
  }
}

// Text a token reports, or a reference decodes to, never breaks a message's
// line or reaches the terminal raw: with a control character it is quoted
// with escapes; plain text stands as it is.
TEST_F(FaultModule, TokenTextIsEscaped) {
  const struct {
    std::string slots;
    std::string path_part;
    std::string want;
  } cases[] = {
      {"slot 0 hex:6f70731b5b324a hex:310a32093300\n", "serial=9;object=k",
       "pkcs11: no token has serial 9; the tokens present are \"ops\\x1b[2J\" (serial "
       "\"1\\n2\\t3\")"},
      {"slot 0 ops hex:9b31\n", "token=ops;serial=9%0A;object=k",
       "pkcs11: no token is labelled \"ops\" with serial \"9\\n\"; the tokens present are "
       "\"ops\" (serial \"\\x9b1\")"},
      {"slot 0 ops hex:c29b31\n", "serial=%1B%5D0;object=k",
       "pkcs11: no token has serial \"\\x1b]0\"; the tokens present are \"ops\" (serial "
       "\"\\u009b1\")"},
      {"slot 0 ops 42\n", "serial=9;object=k",
       "pkcs11: no token has serial 9; the tokens present are \"ops\" (serial 42)"},
      {"", "object=k",
       fmt::format("pkcs11: {} reports no slot with a token in it", KORVANE_FAULT_MODULE_PATH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots + c.path_part);
    configure(c.slots + edPair());
    auto s = open(context::Context::Background(), ref(c.path_part), nullptr);
    ASSERT_THAT(s, Not(IsOk()));
    EXPECT_EQ(s.error().Text(), c.want);
  }

  // The module path and the loader's text that repeats it.
  configure("");
  // The reference decodes %0A and %09 to a newline and a tab, so the path reaches the loader with
  // raw control characters, and the loader's error repeats them.
  auto s = open(context::Context::Background(),
                fmt::format("object=k?module-path={}/no%0Asuch%09module.so", dir_), nullptr);
  ASSERT_THAT(s, Not(IsOk()));
  EXPECT_THAT(s.error().Text(),
              StartsWith(fmt::format("pkcs11: cannot load the module \"{}/no\\nsuch\\tmodule.so\": "
                                     "\"{}/no\\nsuch\\tmodule.so: ",
                                     dir_, dir_)));
  // The prefix above does not cover the end of the loader's text, so the whole message is searched
  // for a raw newline.
  EXPECT_EQ(s.error().Text().find('\n'), std::string::npos);

  // The PIN prompt names the token the same way.
  configure("slot 0 hex:6f70730d 1\n" + edPair());
  std::vector<std::string> prompts;
  s = open(context::Context::Background(),
           fmt::format("token=ops%0D;object=k?module-path={}", KORVANE_FAULT_MODULE_PATH),
           [&](std::string_view p) -> errors::Result<secret::Bytes> {
             prompts.emplace_back(p);
             // The callback fails on purpose: only the wording of the prompt matters here, and the
             // opening ends without a login.
             return errors::Error("prompt: no terminal");
           });
  ASSERT_THAT(s, Not(IsOk()));
  // The label was matched by its raw bytes, with %0D decoded to the carriage return the token
  // reports; only the display is escaped. The quotes come with the escaping, as
  // PromptNamesTheToken expects a plain label without them.
  EXPECT_THAT(prompts, ElementsAreArray({"PIN for token \"ops\\r\": "}));
}

}  // namespace
}  // namespace korvane::signing::backend::pkcs11
