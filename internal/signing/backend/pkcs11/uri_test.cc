/*
 * Checks the PKCS#11 reference code from both directions. Tables of reference texts go through
 * parseURI and are compared field by field or, when refused, by the whole error message. A further
 * table checks how a uri picks a token, and the last one sends addresses through formatReference
 * and parseURI to see that the same token, key and key id come back. The tests share no state, so
 * a new case is just another row.
 */
#include "internal/signing/backend/pkcs11/uri.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/status.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// What a reference should parse to. The defaults equal those of uri, so a case lists only the
// fields its text sets, and the others are checked to have stayed untouched.
struct parsed {
  std::string module_path{};
  std::string token{};
  // Stays -1 in cases without slot-id, which sets them apart from slot-id=0, where zero is a slot
  // the reference names.
  int64_t slot_id = -1;
  std::string serial{};
  std::string object{};
  // An id holding a zero byte has to be built as a std::string with an explicit length, because a
  // plain literal would end at that byte.
  std::string id{};
  std::string pin_source{};
  // Compared with the result of keyID(), not with uri::key_id, so it is filled in even when the
  // text has no x-key-id.
  std::string key_id{};
};

// Besides plain references, the rows pin down the lenient side of the parser: stray separators are
// skipped, the last of several equal attributes wins in the path and in the query, only the first
// "=" splits, and known but unused attributes are let through.
TEST(ParseURI, Accepts) {
  const struct {
    // The reference as parseURI takes it, without the leading "pkcs11:".
    std::string text;
    parsed want;
  } cases[] = {
      {"token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so",
       {.module_path = "/usr/lib/opensc-pkcs11.so",
        .token = "ops",
        .object = "ops-yubikey-1",
        .key_id = "ops-yubikey-1"}},
      {"token=ops;id=%01%AB?module-path=/m.so",
       {.module_path = "/m.so", .token = "ops", .id = "\x01\xab", .key_id = "pkcs11:01ab"}},
      // Without "%" the value is the bytes of its characters, not hex text.
      {"id=01ab?module-path=/m.so",
       {.module_path = "/m.so", .id = "01ab", .key_id = "pkcs11:30316162"}},
      {"object=k;id=%01?module-path=/m.so",
       {.module_path = "/m.so", .object = "k", .id = "\x01", .key_id = "k"}},
      {";;object=k;?module-path=/m.so&&pin-source=/p&",
       {.module_path = "/m.so", .object = "k", .pin_source = "/p", .key_id = "k"}},
      {"object=a=b?module-path=/m.so", {.module_path = "/m.so", .object = "a=b", .key_id = "a=b"}},
      {"slot-id=0;object=k?module-path=/m.so",
       {.module_path = "/m.so", .slot_id = 0, .object = "k", .key_id = "k"}},
      {"slot-id=+12;object=k?module-path=/m.so",
       {.module_path = "/m.so", .slot_id = 12, .object = "k", .key_id = "k"}},
      {"token=ops%20;serial=42;object=k?module-path=/m%20dir/x.so",
       {.module_path = "/m dir/x.so",
        .token = "ops ",
        .serial = "42",
        .object = "k",
        .key_id = "k"}},
      // An id is bytes, and a zero byte is one of them.
      {"id=%00%01?module-path=/m.so",
       {.module_path = "/m.so", .id = std::string("\0\x01", 2), .key_id = "pkcs11:0001"}},
      {"object=a#b+c?module-path=/m.so",
       {.module_path = "/m.so", .object = "a#b+c", .key_id = "a#b+c"}},
      {"object=first;object=second;type=private;model=x;manufacturer=y;library-version=1?module-"
       "path=/a&module-path=/b",
       {.module_path = "/b", .object = "second", .key_id = "second"}},
      // x-key-id states the key id whatever selects the key, so one key has
      // one id however the reference finds it.
      {"id=%01?module-path=/m.so&x-key-id=ops-token-1",
       {.module_path = "/m.so", .id = "\x01", .key_id = "ops-token-1"}},
      {"object=ops%20key?module-path=/m.so&x-key-id=ops-token-1",
       {.module_path = "/m.so", .object = "ops key", .key_id = "ops-token-1"}},
      // RFC 7512 writes a PIN file as a file: URI.
      {"object=k?module-path=/m.so&pin-source=file:/etc/pin",
       {.module_path = "/m.so", .object = "k", .pin_source = "/etc/pin", .key_id = "k"}},
      {"object=k?module-path=/m.so&pin-source=file:///etc/pin",
       {.module_path = "/m.so", .object = "k", .pin_source = "/etc/pin", .key_id = "k"}},
      {"object=k?module-path=/m.so&pin-source=file:pin",
       {.module_path = "/m.so", .object = "k", .pin_source = "pin", .key_id = "k"}},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the trace is what tells which reference was being
    // parsed.
    SCOPED_TRACE(c.text);
    auto u = parseURI(c.text);
    // A fatal check, because the lines below read the value through u->, which a failed result
    // does not have. It also ends the test, so later rows do not run.
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(u->module_path, c.want.module_path);
    EXPECT_EQ(u->token, c.want.token);
    EXPECT_EQ(u->slot_id, c.want.slot_id);
    EXPECT_EQ(u->serial, c.want.serial);
    EXPECT_EQ(u->object, c.want.object);
    EXPECT_EQ(u->id, c.want.id);
    EXPECT_EQ(u->pin_source, c.want.pin_source);
    // Going through keyID() tests the precedence as well: object=k;id=%01 has to give "k", while
    // id=%01%AB alone gives "pkcs11:01ab".
    EXPECT_EQ(u->keyID(), c.want.key_id);
  }
}

// Messages are compared in full, so rewording one in uri.cc, or the whitespace message of
// ValidateKeyID, means changing it here too. Several rows also fix the order of checks: model=%00
// is refused although model is otherwise ignored, and slot-id=0%00 gets the NUL message, because
// splitAttribute looks at the value before a setter sees the name.
TEST(ParseURI, Refuses) {
  // Expected both for a reference with no question mark and for one with nothing after it.
  const std::string kNeedsModule =
      "pkcs11: the reference needs module-path=/path/to/module.so — for example "
      "pkcs11:token=ops;object=ops-yubikey-1?module-path=/usr/lib/opensc-pkcs11.so";
  const std::string kNeedsKey =
      "pkcs11: the reference needs object=<label> or id=<hex> to say which key to sign with; a "
      "token holding one key is not a safe assumption to build into a tool that authorises "
      "reboots";
  // The row that gives pin-value=1234 expects this text, which does not contain the PIN.
  const std::string kPinValue =
      "pkcs11: pin-value is refused. A PIN on a command line is readable from the process list "
      "by every user on the machine; use pin-source=/path/to/file, or let the tool prompt";
  const struct {
    // The long slot-id has twenty digits and exceeds the largest int64_t, 9223372036854775807, so
    // it covers overflow, while "+", "+-1" and the empty value cover the sign handling.
    std::string text;
    // In the row with an escape character in the name, the encoding error is expected and not the
    // unknown name, since the value is decoded first.
    std::string want;
  } cases[] = {
      {"object=k", kNeedsModule},
      {"object=k?", kNeedsModule},
      {"token=ops?module-path=/m.so", kNeedsKey},
      {"object=k?module-path=/m.so&pin-value=1234", kPinValue},
      // The first failure wins, even over a later one.
      {"object=k?pin-value=1&bogus=1", kPinValue},
      {"object=k?module-name=opensc",
       "pkcs11: module-name needs a module registry this build does not consult; give "
       "module-path=/path/to/module.so instead"},
      {"object?module-path=/m.so", "pkcs11: \"object\" is not a name=value attribute"},
      {"Token=ops;object=k?module-path=/m.so",
       "pkcs11: \"Token\" is not a PKCS#11 URI path attribute"},
      {"x-vendor=1;object=k?module-path=/m.so",
       "pkcs11: \"x-vendor\" is not a PKCS#11 URI path attribute"},
      {"object=k?module-path=/m.so&token=ops",
       "pkcs11: \"token\" is not a PKCS#11 URI query attribute"},
      {"slot-id=-1;object=k?module-path=/m.so",
       "pkcs11: slot-id must be a non-negative number, not \"-1\""},
      {"slot-id=x;object=k?module-path=/m.so",
       "pkcs11: slot-id must be a non-negative number, not \"x\""},
      {"slot-id=+;object=k?module-path=/m.so",
       "pkcs11: slot-id must be a non-negative number, not \"+\""},
      {"slot-id=+-1;object=k?module-path=/m.so",
       "pkcs11: slot-id must be a non-negative number, not \"+-1\""},
      {"slot-id=;object=k?module-path=/m.so",
       "pkcs11: slot-id must be a non-negative number, not \"\""},
      {"slot-id=99999999999999999999;object=k?module-path=/m.so",
       "pkcs11: slot-id must be a non-negative number, not \"99999999999999999999\""},
      {"object=a%4?module-path=/m.so",
       "pkcs11: the object attribute is not valid percent-encoding: \"a%4\" ends inside an "
       "escape"},
      {"object=a%zz?module-path=/m.so",
       "pkcs11: the object attribute is not valid percent-encoding: \"%zz\" is not a "
       "hexadecimal escape"},
      {"object=k?module-path=%",
       "pkcs11: the module-path attribute is not valid percent-encoding: \"%\" ends inside an "
       "escape"},
      // A NUL would cut the C string the module or the loader is handed.
      {"object=k?module-path=/usr/lib/softhsm/libsofthsm2.so%00/x",
       "pkcs11: the module-path attribute decodes to a NUL byte (%00), which no path, label or "
       "serial can hold"},
      {"object=k?module-path=/m.so&pin-source=/pin%00",
       "pkcs11: the pin-source attribute decodes to a NUL byte (%00), which no path, label or "
       "serial can hold"},
      {"token=%00;object=k?module-path=/m.so",
       "pkcs11: the token attribute decodes to a NUL byte (%00), which no path, label or serial "
       "can hold"},
      {"serial=1%002;object=k?module-path=/m.so",
       "pkcs11: the serial attribute decodes to a NUL byte (%00), which no path, label or serial "
       "can hold"},
      {"object=k%00?module-path=/m.so",
       "pkcs11: the object attribute decodes to a NUL byte (%00), which no path, label or serial "
       "can hold"},
      {"model=%00;object=k?module-path=/m.so",
       "pkcs11: the model attribute decodes to a NUL byte (%00), which no path, label or serial "
       "can hold"},
      {"slot-id=0%00;object=k?module-path=/m.so",
       "pkcs11: the slot-id attribute decodes to a NUL byte (%00), which no path, label or "
       "serial can hold"},
      // Names from the command line are escaped like everything else shown.
      {"ob\x1bject=%4?module-path=/m.so",
       "pkcs11: the \"ob\\x1bject\" attribute is not valid percent-encoding: \"%4\" ends inside "
       "an escape"},
      {"object=ops%20key?module-path=/m.so",
       "signing: a key id may not contain whitespace: \"ops key\". It is the third field of a "
       "trusted-signers line, and that file is whitespace-separated. Drop object= and address "
       "this key with id=<hex> instead, or relabel it on the token — the label has to stay "
       "byte-exact here because it is what CKA_LABEL is matched against"},
      {"id=%01?module-path=/m.so&x-key-id=",
       "pkcs11: x-key-id= is empty; give the key id hosts list this key under, as in "
       "x-key-id=ops-token-1"},
      {"id=%01?module-path=/m.so&x-key-id=ops%09token",
       "signing: a key id may not contain whitespace: \"ops\\ttoken\". It is the third field of a "
       "trusted-signers line, and that file is whitespace-separated. Give x-key-id= the key id "
       "without whitespace"},
      {"object=k?module-path=/m.so&pin-source=file://pinhost/etc/pin",
       "pkcs11: pin-source \"file://pinhost/etc/pin\" names a host; give a local file as "
       "pin-source=file:/path/to/file or pin-source=/path/to/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURI(c.text);
    // Fatal, since error() is read next and only a refused reference has one to show.
    ASSERT_THAT(u, Not(IsOk()));
    EXPECT_EQ(u.error().Text(), c.want);
    // States the rule apart from the wording: a value refused for its NUL must not carry that byte
    // into the message.
    EXPECT_EQ(u.error().Text().find('\0'), std::string::npos);
  }
}

// The rows cover a reference that names no token and so matches any, a label that differs only in
// case, a serial that differs while the label agrees, a serial given alone, and a trailing blank
// that is not trimmed.
TEST(URI, Matches) {
  const struct {
    // token and serial are what the reference asks for; label and token_serial are what the token
    // reports.
    std::string token, serial, label, token_serial;
    bool want;
  } cases[] = {
      {"", "", "anything", "1", true}, {"ops", "", "ops", "7", true},
      {"ops", "", "Ops", "7", false},  {"ops", "7", "ops", "8", false},
      {"", "7", "work", "7", true},    {"ops ", "", "ops", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + "/" + c.serial + " vs " + c.label + "/" + c.token_serial);
    // Filled in by hand, because parseURI would also demand a module path and a key, which
    // matches() does not look at.
    uri u;
    u.token = c.token;
    u.serial = c.serial;
    EXPECT_EQ(u.matches(c.label, c.token_serial), c.want);
    // Depends only on the reference, so it is checked in each row whether or not the token
    // matched.
    EXPECT_EQ(u.namesAToken(), !c.token.empty() || !c.serial.empty());
  }
}

// What key generate and korvane tokens print reads back as the same token,
// key and key id: every byte a reference treats specially is escaped, a
// label that cannot be a key id is left to the id, and x-key-id appears only
// when the key id differs from the one the reference implies.
TEST(URI, FormattedReferencesParseBack) {
  const struct {
    const char* name;
    // The rows fill this by position: token label, serial, object, id, module path, PIN source,
    // key id. All the fields are strings, so reordering keyAddress would still compile and
    // silently shift the values.
    keyAddress address;
    // Empty where the label cannot be a key id and is expected to be left out of the reference.
    std::string want_object;
    // For the PIV row this is "pkcs11:01", the id byte 01 in hex, since the dropped label can no
    // longer supply the key id.
    std::string want_key_id;
    // Whether the text should contain x-key-id=. In the plain row the key id k1 equals the label,
    // so it should not; in the second row ops-token-1 differs from k1, so it should.
    bool x_key_id;
  } cases[] = {
      {"plain",
       {"ops", "6ce5", "k1", std::string("\x01\xab", 2), "/usr/lib/m.so", "", "k1"},
       "k1",
       "k1",
       false},
      {"a key id of its own",
       {"ops", "6ce5", "k1", "\x02", "/m.so", "/run/pin", "ops-token-1"},
       "k1",
       "ops-token-1",
       true},
      {"reserved bytes everywhere",
       {"a;b?c&d=e%", "s/1", "x=y;z", "\x3b", "/opt/my mod.so", "/p&q", "x=y;z"},
       "x=y;z",
       "x=y;z",
       false},
      {"a label with a blank (PIV)",
       {"PIV_II", "00001", "PIV AUTH key", "\x01", "/m.so", "", "pkcs11:01"},
       "",
       "pkcs11:01",
       false},
      {"a label with a control character",
       {"t", "", "k\x1b[2J", "\x09", "/m.so", "", "ops"},
       "",
       "ops",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = formatReference(c.address);
    ASSERT_TRUE(text.starts_with("pkcs11:")) << text;
    // Seven is the length of "pkcs11:", which parseURI does not accept; the check above makes sure
    // the prefix is there to cut.
    auto u = parseURI(std::string_view(text).substr(7));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_THAT(u, IsOk()) << text << ": " << u.error().Text();
    EXPECT_EQ(u->token, c.address.token_label);
    EXPECT_EQ(u->serial, c.address.serial);
    EXPECT_EQ(u->object, c.want_object);
    // Must survive in every row, above all where the label is dropped and the id is all that
    // selects the key. The id byte 0x3B is a ";" and would split the path if it were not escaped.
    EXPECT_EQ(u->id, c.address.id);
    EXPECT_EQ(u->module_path, c.address.module_path);
    EXPECT_EQ(u->pin_source, c.address.pin_source);
    EXPECT_EQ(u->keyID(), c.want_key_id);
    // Searching the text catches a needless x-key-id, which the keyID() check above would not
    // notice.
    EXPECT_EQ(text.find("x-key-id=") != std::string::npos, c.x_key_id) << text;
    // Blanks and escape characters occur in some of the labels and paths, and must appear only in
    // escaped form, or not at all.
    EXPECT_EQ(text.find_first_of(" \x1b"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvane::signing::backend::pkcs11
