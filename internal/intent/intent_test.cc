/*
 * Pins down what callers of the intent catalogue rely on: the result or error text of Decode(),
 * the one-line descriptions, the list of entries and the signature each class needs. The bulk is
 * one table, built by decodeCases() and run by a single loop, whose rows vary the raw JSON and the
 * fault expected to be reported. Smaller tests reach what the table cannot show, such as the typed
 * record behind Params, records built without a decoder, and copies of the catalogue. The last
 * test ties the documented parameters to the decoders, so the two cannot drift apart unnoticed.
 */
#include "internal/intent/intent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::intent {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// s followed by blanks up to n bytes.
std::string padTo(std::string s, size_t n) {
  // resize() would also cut a longer s, so n has to be at least its length. "{}" padded to 8192
  // gets 8190 blanks: an object that is valid in itself and sits exactly on the size limit.
  s.resize(n, ' ');
  return s;
}

// The unit goes in as it stands, with no JSON escaping, so a caller writes escapes itself:
// R"(nginx.service\n)" puts a backslash and an n into the JSON text, and the decoder turns them
// into a real newline. A bare quote in the argument would end the JSON string early.
std::string unitParams(const std::string& unit) { return R"({"unit":")" + unit + R"("})"; }
std::string messageParams(const std::string& message) {
  // Unescaped like unitParams(): R"(-P \"now\")" reaches the decoder as a valid JSON string whose
  // value is -P "now".
  return R"({"message":")" + message + R"("})";
}

// Selects how DecodeCase::text is compared. The prefix form is kept for parse errors, where the
// rest of the sentence comes from the JSON reader and pinning it would tie the test to that
// library's wording.
enum class Want {
  kOk,           // text is the Describe() of the decoded parameters
  kError,        // text is the whole error text
  kErrorPrefix,  // text is how the error begins (the reader's own wording follows)
};

// One call Decode(name, raw) and its expected outcome. The rows are aggregates filled by position,
// so a new field belongs at the end with a default, as unknown_field has.
struct DecodeCase {
  std::string label;
  std::string name;
  std::string raw;
  Want want;
  std::string text;
  // Whether errors::Is() must find ErrUnknownField in the error. It is compared for every error
  // row, so the default also asserts something: a row for trailing data or a wrong type fails if
  // its error claims to be an unknown field. Rows that expect success never reach the check.
  bool unknown_field = false;
};

// Only the pattern's text, as error messages quote it; nothing here runs it as a regular
// expression. It would accept "a..service", with "a." taken by the character class and ".service"
// by the suffix, which is why two dots have a rule and a message of their own.
constexpr char kUnitPattern[] = R"(^[a-zA-Z0-9@._-]+\.(service|socket|timer)$)";
// The character class includes the hyphen, so "-P" fits the pattern and needs its own refusal. The
// upper bound is tested on both sides, with 200 letters accepted and 201 refused.
constexpr char kMessagePattern[] = "^[A-Za-z0-9 .,:_-]{0,200}$";
// Follows the unknown-field text directly, hence the leading full stop. It is expected only where
// packages.applySecurity refuses a member; an array in place of the object gets the plain error.
constexpr char kSecurityRefusal[] =
    ". packages.applySecurity takes no parameters: a reboot is destructive work and needs an "
    "offline signature from a key in the host's own trusted-signers, which is what host.reboot "
    "is for. See docs/SECURITY.md \u00a7"
    "3";

// Ends where the quoted message begins, so each row adds its own offending text. Being a
// std::string, it can stand on the left of + with a literal, which two char arrays cannot.
const std::string kHyphenMessage =
    "intent: host.reboot: message must not begin with a hyphen: it reaches shutdown(8) as a "
    "positional argument, where a leading hyphen is read as an option \u2014 ";

// Builds the table on each call, because several rows contain computed strings. Many raw values
// hold two faults at once, and the expected text records which one wins: the size limit goes
// before all else, broken syntax before refused members and wrong types, and among those two the
// first in the text decides. {"delaySeconds":"5","x":1} therefore reports the string, while the
// same members in reverse order report "x".
std::vector<DecodeCase> decodeCases() {
  // 247 letters plus the 8 bytes of ".service" make 255, the longest unit name accepted.
  const std::string unit255 = std::string(247, 'a') + ".service";
  const std::string unit256 = std::string(248, 'a') + ".service";
  // 1 + 247 + 8 = 256 bytes with a leading hyphen: it breaks two rules, and the length error is
  // the one expected.
  const std::string hyphen256 = "-" + std::string(247, 'a') + ".service";
  const std::string letters200(200, 'a');
  // One past the message limit. Behind a hyphen it also shows that the hyphen refusal comes before
  // the pattern check.
  const std::string letters201(201, 'a');
  // Some literals below are split right after a \x escape. Such an escape takes every hexadecimal
  // digit that follows, so "\xBF" and "age" in one literal would pull the a into the escape; the
  // split keeps the bytes of the long s apart from the letters.
  return {
      // Blank text and null read as {}.
      {"empty", "facts.collect", "", Want::kOk, "facts.collect"},
      {"lone blank", "facts.collect", " ", Want::kOk, "facts.collect"},
      {"lone newline", "packages.listUpgradable", "\n", Want::kOk, "packages.listUpgradable"},
      {"no-break space only", "services.list", "\xC2\xA0", Want::kOk, "services.list"},
      {"mixed Unicode blanks", "reboot.checkRequired", " \t\r\n\xE3\x80\x80", Want::kOk,
       "reboot.checkRequired"},
      {"null", "facts.collect", "null", Want::kOk, "facts.collect"},
      {"null among blanks", "facts.collect", " null\n", Want::kOk, "facts.collect"},
      {"empty object", "facts.collect", "{}", Want::kOk, "facts.collect"},
      {"blanks after object", "facts.collect", "{} \n\t\r\n", Want::kOk, "facts.collect"},
      {"blank apply-all", "packages.applyAll", "", Want::kOk, "packages.applyAll"},
      {"blank apply-security", "packages.applySecurity", " ", Want::kOk, "packages.applySecurity"},
      {"blank reboot", "host.reboot", "\n", Want::kOk, "host.reboot"},
      {"blank unit", "service.restart", "", Want::kError,
       "intent: service.restart: unit is required"},
      {"lone blank unit", "service.start", " ", Want::kError,
       "intent: service.start: unit is required"},
      {"null unit object", "service.stop", "null", Want::kError,
       "intent: service.stop: unit is required"},

      // The size limit comes before anything else.
      {"8192 bytes", "facts.collect", padTo("{}", 8192), Want::kOk, "facts.collect"},
      {"8192 bytes with a unit", "service.restart", padTo(unitParams("nginx.service"), 8192),
       Want::kOk, "service.restart nginx.service"},
      {"8193 bytes of object", "service.restart", padTo(unitParams("nginx.service"), 8193),
       Want::kError, "intent: service.restart: parameters too large: 8193 bytes, limit 8192"},
      {"8193 blanks", "facts.collect", std::string(8193, ' '), Want::kError,
       "intent: facts.collect: parameters too large: 8193 bytes, limit 8192"},
      {"8193 bytes of garbage", "host.reboot", std::string(8193, 'x'), Want::kError,
       "intent: host.reboot: parameters too large: 8193 bytes, limit 8192"},

      // Only white space may follow the object.
      {"second object", "facts.collect", "{}{}", Want::kError,
       "intent: facts.collect: trailing data after parameter object"},
      {"second object after blank", "facts.collect", "{} {}", Want::kError,
       "intent: facts.collect: trailing data after parameter object"},
      {"extra brace", "facts.collect", "{}}", Want::kError,
       "intent: facts.collect: trailing data after parameter object"},
      {"extra bracket", "facts.collect", "{}]", Want::kError,
       "intent: facts.collect: trailing data after parameter object"},
      {"garbage after object", "facts.collect", "{}x", Want::kError,
       "intent: facts.collect: trailing data after parameter object"},
      {"second null", "facts.collect", "null null", Want::kError,
       "intent: facts.collect: trailing data after parameter object"},
      {"unit then second object", "service.restart",
       unitParams("nginx.service") + R"({"unit":"x"})", Want::kError,
       "intent: service.restart: trailing data after parameter object"},
      {"refused member outranks trailing data", "facts.collect", R"({"x":1}})", Want::kError,
       R"(intent: facts.collect: unknown parameter field: json: unknown field "x" (no member is accepted))",
       true},

      // Members that match no field.
      {"member of empty record", "facts.collect", R"({"x":1})", Want::kError,
       R"(intent: facts.collect: unknown parameter field: json: unknown field "x" (no member is accepted))",
       true},
      {"null member of empty record", "facts.collect", R"({"":null})", Want::kError,
       R"(intent: facts.collect: unknown parameter field: json: unknown field "" (no member is accepted))",
       true},
      {"member name is quoted", "facts.collect", R"({"a\nb":1})", Want::kError,
       R"(intent: facts.collect: unknown parameter field: json: unknown field "a\nb" (no member is accepted))",
       true},
      {"unit for a read intent", "services.list", unitParams("nginx.service"), Want::kError,
       R"(intent: services.list: unknown parameter field: json: unknown field "unit" (no member is accepted))",
       true},
      {"near miss for apply-all", "packages.applyAll", R"({"reboot":true})", Want::kError,
       R"(intent: packages.applyAll: unknown parameter field: json: unknown field "reboot" (accepted: "rebootIfRequired"))",
       true},
      {"extra member beside unit", "service.restart", R"({"unit":"nginx.service","force":true})",
       Want::kError,
       R"(intent: service.restart: unknown parameter field: json: unknown field "force" (accepted: "unit"))",
       true},
      {"dotless i does not fold to i", "service.restart", "{\"un\xC4\xB1t\":\"nginx.service\"}",
       Want::kError,
       "intent: service.restart: unknown parameter field: json: unknown field \"un\xC4\xB1t\" "
       "(accepted: \"unit\")",
       true},
      {"first of two refused members", "facts.collect", R"({"a":1,"b":2})", Want::kError,
       R"(intent: facts.collect: unknown parameter field: json: unknown field "a" (no member is accepted))",
       true},
      {"type error before refused member", "host.reboot", R"({"delaySeconds":"5","x":1})",
       Want::kError,
       "intent: host.reboot: json: cannot unmarshal string into field delaySeconds of type int64"},
      {"refused member before type error", "host.reboot", R"({"x":1,"delaySeconds":"5"})",
       Want::kError,
       R"(intent: host.reboot: unknown parameter field: json: unknown field "x" (accepted: "delaySeconds", "message"))",
       true},

      // apply-security refuses every member with the pointer to host.reboot.
      {"apply-security with reboot true", "packages.applySecurity", R"({"rebootIfRequired":true})",
       Want::kError,
       std::string(
           R"(intent: packages.applySecurity: unknown parameter field: json: unknown field "rebootIfRequired" (no member is accepted))") +
           kSecurityRefusal,
       true},
      {"apply-security with reboot false", "packages.applySecurity",
       R"({"rebootIfRequired":false})", Want::kError,
       std::string(
           R"(intent: packages.applySecurity: unknown parameter field: json: unknown field "rebootIfRequired" (no member is accepted))") +
           kSecurityRefusal,
       true},
      {"apply-security with array", "packages.applySecurity", "[]", Want::kError,
       "intent: packages.applySecurity: json: cannot unmarshal array into parameter object"},
      {"apply-security with members inside an array", "packages.applySecurity",
       R"([{"rebootIfRequired":true}])", Want::kError,
       "intent: packages.applySecurity: json: cannot unmarshal array into parameter object"},
      {"apply-security with bad syntax", "packages.applySecurity", R"({"rebootIfRequired":true,)",
       Want::kErrorPrefix, "intent: packages.applySecurity: parse error"},

      // A syntax error anywhere outranks refused members and wrong types.
      {"syntax after refused member", "facts.collect", R"({"x":1,)", Want::kErrorPrefix,
       "intent: facts.collect: parse error"},
      {"syntax after wrong type", "service.restart", R"({"unit":5,)", Want::kErrorPrefix,
       "intent: service.restart: parse error"},
      {"open brace", "facts.collect", "{", Want::kErrorPrefix,
       "intent: facts.collect: parse error"},
      {"key without value", "service.restart", R"({"unit")", Want::kErrorPrefix,
       "intent: service.restart: parse error"},
      {"truncated literal", "facts.collect", "nul", Want::kErrorPrefix,
       "intent: facts.collect: parse error"},
      {"single quotes", "service.restart", "{'unit':'nginx.service'}", Want::kErrorPrefix,
       "intent: service.restart: parse error"},
      {"comment", "facts.collect", "{/* none */}", Want::kErrorPrefix,
       "intent: facts.collect: parse error"},
      {"leading zero", "host.reboot", R"({"delaySeconds":01})", Want::kErrorPrefix,
       "intent: host.reboot: parse error"},
      {"invalid UTF-8 in a string", "service.restart", "{\"unit\":\"\xFF.service\"}",
       Want::kErrorPrefix, "intent: service.restart: parse error"},
      {"byte-order mark", "facts.collect", "\xEF\xBB\xBF{}", Want::kError,
       "intent: facts.collect: syntax error while parsing value - byte order mark before the "
       "value"},

      // Member names match exactly or without regard to case; the later
      // duplicate wins; a null member sets its field to the zero value.
      {"unit in capitals", "service.restart", R"({"UNIT":"nginx.service"})", Want::kOk,
       "service.restart nginx.service"},
      {"unit capitalised", "service.start", R"({"Unit":"apt-daily.timer"})", Want::kOk,
       "service.start apt-daily.timer"},
      {"socket unit", "service.stop", unitParams("docker.socket"), Want::kOk,
       "service.stop docker.socket"},
      {"escaped unit", "service.restart", R"({"unit":"\u0061.service"})", Want::kOk,
       "service.restart a.service"},
      {"later duplicate wins", "service.restart", R"({"unit":"a.service","unit":"b.service"})",
       Want::kOk, "service.restart b.service"},
      {"escaped name is the same name", "service.restart",
       R"({"unit":"a.service","\u0075nit":"b.service"})", Want::kOk, "service.restart b.service"},
      {"later null clears the unit", "service.restart", R"({"unit":"a.service","unit":null})",
       Want::kError, "intent: service.restart: unit is required"},
      {"later null clears the delay", "host.reboot", R"({"delaySeconds":5,"delaySeconds":null})",
       Want::kOk, "host.reboot"},
      {"later null clears the message", "host.reboot",
       R"({"message":"Soon","delaySeconds":5,"message":null})", Want::kOk, "host.reboot in 5s"},
      {"later null clears the flag", "packages.applyAll",
       R"({"rebootIfRequired":true,"rebootIfRequired":null})", Want::kOk, "packages.applyAll"},
      {"value after null counts", "host.reboot", R"({"delaySeconds":null,"delaySeconds":7})",
       Want::kOk, "host.reboot in 7s"},

      // Two spellings of one member are refused, naming both, wherever they stand.
      {"unit twice in two cases", "service.stop",
       R"({"unit":"sshd.service","UNIT":"nginx.service"})", Want::kError,
       R"(intent: service.stop: members "unit" and "UNIT" differ only in letter case; give each )"
       "parameter once"},
      {"capitals first", "service.restart", R"({"UNIT":"a.service","unit":"a.service"})",
       Want::kError,
       R"(intent: service.restart: members "UNIT" and "unit" differ only in letter case; give )"
       "each parameter once"},
      {"two non-exact spellings", "host.reboot", R"({"DelaySeconds":5,"DELAYSECONDS":0})",
       Want::kError,
       R"(intent: host.reboot: members "DelaySeconds" and "DELAYSECONDS" differ only in letter )"
       "case; give each parameter once"},
      {"long s against s", "host.reboot",
       "{\"message\":\"a\",\"delaySeconds\":1,\"me\xC5\xBF\xC5\xBF"
       "age\":\"b\"}",
       Want::kError,
       "intent: host.reboot: members \"message\" and \"me\xC5\xBF\xC5\xBF"
       "age\" differ only in letter case; give each parameter once"},
      {"case pair with null", "packages.applyAll",
       R"({"rebootIfRequired":true,"rebootifrequired":null})", Want::kError,
       R"(intent: packages.applyAll: members "rebootIfRequired" and "rebootifrequired" differ )"
       "only in letter case; give each parameter once"},
      {"unknown member first", "service.restart", R"({"x":1,"unit":"a.service","Unit":"b"})",
       Want::kError,
       R"(intent: service.restart: unknown parameter field: json: unknown field "x" (accepted: "unit"))",
       true},
      {"syntax error outranks case pair", "service.restart", R"({"unit":"a","UNIT":"b",)",
       Want::kErrorPrefix, "intent: service.restart: parse error"},
      {"null unit", "service.restart", R"({"unit":null})", Want::kError,
       "intent: service.restart: unit is required"},
      {"reboot members in other cases", "host.reboot", R"({"DELAYSECONDS":5,"Message":"Soon"})",
       Want::kOk, R"(host.reboot in 5s ("Soon"))"},
      {"long s folds to s", "host.reboot",
       "{\"me\xC5\xBF\xC5\xBF"
       "age\":\"Soon\"}",
       Want::kOk, R"(host.reboot ("Soon"))"},
      {"apply-all flag in lower case", "packages.applyAll", R"({"rebootifrequired":true})",
       Want::kOk, "packages.applyAll (reboot if required)"},

      // apply-all and wrong JSON types.
      {"apply-all reboot", "packages.applyAll", R"({"rebootIfRequired":true})", Want::kOk,
       "packages.applyAll (reboot if required)"},
      {"apply-all no reboot", "packages.applyAll", R"({"rebootIfRequired":false})", Want::kOk,
       "packages.applyAll"},
      {"apply-all null flag", "packages.applyAll", R"({"rebootIfRequired":null})", Want::kOk,
       "packages.applyAll"},
      {"flag as string", "packages.applyAll", R"({"rebootIfRequired":"true"})", Want::kError,
       "intent: packages.applyAll: json: cannot unmarshal string into field rebootIfRequired of "
       "type bool"},
      {"flag as number", "packages.applyAll", R"({"rebootIfRequired":1})", Want::kError,
       "intent: packages.applyAll: json: cannot unmarshal number into field rebootIfRequired of "
       "type bool"},
      {"unit as array", "service.restart", R"({"unit":["nginx.service"]})", Want::kError,
       "intent: service.restart: json: cannot unmarshal array into field unit of type string"},
      {"message as object", "host.reboot", R"({"message":{"x":1}})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal object into field message of type string"},
      {"number for the object", "facts.collect", "1", Want::kError,
       "intent: facts.collect: json: cannot unmarshal number into parameter object"},
      {"string for the object", "host.reboot", R"("now")", Want::kError,
       "intent: host.reboot: json: cannot unmarshal string into parameter object"},
      {"type error outranks trailing data", "facts.collect", "true false", Want::kError,
       "intent: facts.collect: json: cannot unmarshal bool into parameter object"},

      // The reboot delay.
      {"delay and message", "host.reboot", R"({"delaySeconds":60,"message":"Maintenance window"})",
       Want::kOk, R"(host.reboot in 60s ("Maintenance window"))"},
      {"zero delay", "host.reboot", R"({"delaySeconds":0})", Want::kOk, "host.reboot"},
      {"negative zero delay", "host.reboot", R"({"delaySeconds":-0})", Want::kOk, "host.reboot"},
      {"largest delay", "host.reboot", R"({"delaySeconds":3600})", Want::kOk,
       "host.reboot in 3600s"},
      {"negative delay", "host.reboot", R"({"delaySeconds":-1})", Want::kError,
       "intent: host.reboot: delaySeconds -1 out of range 0..3600"},
      {"delay too large", "host.reboot", R"({"delaySeconds":3601})", Want::kError,
       "intent: host.reboot: delaySeconds 3601 out of range 0..3600"},
      {"smallest int64 delay", "host.reboot", R"({"delaySeconds":-9223372036854775808})",
       Want::kError, "intent: host.reboot: delaySeconds -9223372036854775808 out of range 0..3600"},
      {"delay with fraction", "host.reboot", R"({"delaySeconds":1.5})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal number 1.5 into field delaySeconds of type "
       "int64"},
      {"delay with zero fraction", "host.reboot", R"({"delaySeconds":60.0})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal number 60.0 into field delaySeconds of type "
       "int64"},
      {"delay with exponent", "host.reboot", R"({"delaySeconds":1e2})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal number 1e2 into field delaySeconds of type "
       "int64"},
      {"delay above int64", "host.reboot", R"({"delaySeconds":9223372036854775808})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal number 9223372036854775808 into field "
       "delaySeconds of type int64"},
      {"delay below int64", "host.reboot", R"({"delaySeconds":-9223372036854775809})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal number -9223372036854775809 into field "
       "delaySeconds of type int64"},
      {"delay above uint64", "host.reboot", R"({"delaySeconds":100000000000000000000})",
       Want::kError,
       "intent: host.reboot: json: cannot unmarshal number 100000000000000000000 into field "
       "delaySeconds of type int64"},
      {"delay as string", "host.reboot", R"({"delaySeconds":"60"})", Want::kError,
       "intent: host.reboot: json: cannot unmarshal string into field delaySeconds of type int64"},
      {"delay checked before message", "host.reboot", R"({"delaySeconds":3601,"message":"-P"})",
       Want::kError, "intent: host.reboot: delaySeconds 3601 out of range 0..3600"},

      // The reboot message.
      {"200-character message", "host.reboot", messageParams(letters200), Want::kOk,
       "host.reboot (\"" + letters200 + "\")"},
      {"every allowed character", "host.reboot", messageParams("Kernel 6.1: apply, then go_on-now"),
       Want::kOk, R"(host.reboot ("Kernel 6.1: apply, then go_on-now"))"},
      {"201-character message", "host.reboot", messageParams(letters201), Want::kError,
       std::string("intent: host.reboot: message does not match ") + kMessagePattern},
      {"leading hyphen", "host.reboot", messageParams("-P"), Want::kError,
       kHyphenMessage + R"("-P" would power the host off instead of rebooting it)"},
      {"leading hyphen is quoted", "host.reboot", messageParams(R"(-P \"now\")"), Want::kError,
       kHyphenMessage + R"("-P \"now\"" would power the host off instead of rebooting it)"},
      {"hyphen rule before pattern", "host.reboot", messageParams("-" + letters201), Want::kError,
       kHyphenMessage + "\"-" + letters201 + "\" would power the host off instead of rebooting it"},
      {"shell punctuation", "host.reboot", messageParams("Reboot; rm now"), Want::kError,
       std::string("intent: host.reboot: message does not match ") + kMessagePattern},
      {"newline at the end", "host.reboot", messageParams(R"(Reboot\n)"), Want::kError,
       std::string("intent: host.reboot: message does not match ") + kMessagePattern},
      {"letter outside ASCII", "host.reboot", messageParams("Caf\xC3\xA9"), Want::kError,
       std::string("intent: host.reboot: message does not match ") + kMessagePattern},

      // Unit names, first failing rule wins.
      {"nginx", "service.restart", unitParams("nginx.service"), Want::kOk,
       "service.restart nginx.service"},
      {"template instance", "service.restart", unitParams("getty@tty1.service"), Want::kOk,
       "service.restart getty@tty1.service"},
      {"255-byte unit", "service.restart", unitParams(unit255), Want::kOk,
       "service.restart " + unit255},
      {"empty unit", "service.restart", unitParams(""), Want::kError,
       "intent: service.restart: unit is required"},
      {"256-byte unit", "service.restart", unitParams(unit256), Want::kError,
       "intent: service.restart: unit name too long: 256 bytes, limit 255"},
      {"length before hyphen", "service.restart", unitParams(hyphen256), Want::kError,
       "intent: service.restart: unit name too long: 256 bytes, limit 255"},
      {"leading hyphen unit", "service.restart", unitParams("-x.service"), Want::kError,
       "intent: service.restart: unit name may not begin with a hyphen"},
      {"hyphen before two dots", "service.restart", unitParams("-..service"), Want::kError,
       "intent: service.restart: unit name may not begin with a hyphen"},
      {"leading dot", "service.restart", unitParams(".hidden.service"), Want::kError,
       "intent: service.restart: unit name may not begin with a dot"},
      {"two dots the pattern would take", "service.restart", unitParams("a..service"), Want::kError,
       "intent: service.restart: unit name may not contain '..'"},
      {"two dots before pattern", "service.restart", unitParams("a..b"), Want::kError,
       "intent: service.restart: unit name may not contain '..'"},
      {"no suffix", "service.restart", unitParams("nginx"), Want::kError,
       std::string(R"(intent: service.restart: unit name "nginx" does not match )") + kUnitPattern},
      {"mount unit", "service.restart", unitParams("data.mount"), Want::kError,
       std::string(R"(intent: service.restart: unit name "data.mount" does not match )") +
           kUnitPattern},
      {"slash", "service.restart", unitParams("a/b.service"), Want::kError,
       std::string(R"(intent: service.restart: unit name "a/b.service" does not match )") +
           kUnitPattern},
      {"suffix in capitals", "service.restart", unitParams("nginx.SERVICE"), Want::kError,
       std::string(R"(intent: service.restart: unit name "nginx.SERVICE" does not match )") +
           kUnitPattern},
      {"newline after suffix", "service.restart", unitParams(R"(nginx.service\n)"), Want::kError,
       std::string(R"(intent: service.restart: unit name "nginx.service\n" does not match )") +
           kUnitPattern},

      // Names are exact.
      {"unknown name", "x", "", Want::kError, R"(intent: unknown intent "x")"},
      {"empty name", "", "", Want::kError, R"(intent: unknown intent "")"},
      {"name in capitals", "HOST.REBOOT", "", Want::kError,
       R"(intent: unknown intent "HOST.REBOOT")"},
      {"name with trailing blank", "host.reboot ", "", Want::kError,
       R"(intent: unknown intent "host.reboot ")"},
      {"name with invalid UTF-8", "host.\xFF", "", Want::kError,
       R"(intent: unknown intent "host.\xff")"},
  };
}

// Runs every row through the public Decode(), so catalogue lookup, decoder and error wrapping are
// tested together. An ASSERT failure ends the whole test at that row, while an EXPECT failure lets
// later rows run.
TEST(DecodeTest, Cases) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.label);
    errors::Result<Decoded> got = Decode(c.name, c.raw);
    if (c.want == Want::kOk) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->spec.name, c.name);
      // Intent() comes from the decoded record, not from the spec; this catches a decoder bound to
      // the wrong name.
      EXPECT_EQ(got->params.Intent(), c.name);
      EXPECT_EQ(got->params.Describe(), c.text);
      continue;
    }
    // GoogleTest evaluates the streamed part only when the assertion fails, and then got does hold
    // a value, so params can be read. The description shows what was wrongly accepted.
    ASSERT_THAT(got, Not(IsOk())) << got->params.Describe();
    const std::string& text = got.error().Text();
    if (c.want == Want::kError) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
      // The reader's own exception tag must not show through. Rows with kError need no such check,
      // as they compare the full text.
      EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
    }
    // Applies to exact and prefix rows alike, and in both directions: false means ErrUnknownField
    // must be absent.
    EXPECT_EQ(errors::Is(got.error(), ErrUnknownField), c.unknown_field) << text;
  }
}

// The table sees decoded values only through Describe(). This test reads the records themselves,
// one intent per record type and a second for ApplyParams: As<T>() has to return the record that
// was decoded, and null when asked for another type.
TEST(DecodeTest, RecordsCarryTheDecodedFields) {
  auto reboot = Decode("host.reboot", R"({"delaySeconds":30,"message":"Patch"})");
  ASSERT_THAT(reboot, IsOk());
  const RebootParams* r = reboot->params.As<RebootParams>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->intent, "host.reboot");
  EXPECT_EQ(r->delay_seconds, 30);
  EXPECT_EQ(r->message, "Patch");
  // std::get_if returns null for an alternative the variant does not hold, where std::get would
  // throw.
  EXPECT_EQ(reboot->params.As<UnitParams>(), nullptr);

  // As<T>() points into the variant inside the result, so the result is kept in a named variable
  // while its fields are read.
  auto unit = Decode("service.stop", R"({"unit":"cron.timer"})");
  ASSERT_THAT(unit, IsOk());
  ASSERT_NE(unit->params.As<UnitParams>(), nullptr);
  EXPECT_EQ(unit->params.As<UnitParams>()->unit, "cron.timer");
  EXPECT_EQ(unit->params.As<NoParams>(), nullptr);

  auto apply = Decode("packages.applyAll", R"({"rebootIfRequired":true})");
  ASSERT_THAT(apply, IsOk());
  ASSERT_NE(apply->params.As<ApplyParams>(), nullptr);
  EXPECT_TRUE(apply->params.As<ApplyParams>()->reboot_if_required);

  // Empty text is accepted as an object without members. The record is the same ApplyParams as for
  // packages.applyAll, but members are refused for this intent, so the flag can only stay at its
  // default, false.
  auto security = Decode("packages.applySecurity", "");
  ASSERT_THAT(security, IsOk());
  ASSERT_NE(security->params.As<ApplyParams>(), nullptr);
  EXPECT_FALSE(security->params.As<ApplyParams>()->reboot_if_required);

  auto none = Decode("reboot.checkRequired", "{}");
  ASSERT_THAT(none, IsOk());
  ASSERT_NE(none->params.As<NoParams>(), nullptr);
  // The name is the only field of NoParams, and it is what tells one parameterless request from
  // another.
  EXPECT_EQ(none->params.As<NoParams>()->intent, "reboot.checkRequired");
}

// The wording is part of each unknown-field error in the table; checked on its own, a change to it
// shows up here as one plain failure.
TEST(DecodeTest, UnknownFieldErrorText) {
  EXPECT_EQ(ErrUnknownField.Text(), "unknown parameter field");
}

// The records are built by hand, without Decode(), so values that the decoders refuse can be
// described too: a delay of -5, or a message with a quote, a newline and a control byte. The
// description has to stay on one line for them as well.
TEST(DescribeTest, Records) {
  struct Case {
    std::string label;
    Params params;
    std::string want;
  };
  // A delay of 0 or less is left out, so RebootParams with -5 reads just "host.reboot". The
  // message is expected quoted and escaped: the single byte 1 comes out as four characters, a
  // backslash followed by x01.
  const Case cases[] = {
      {"no params", NoParams{"facts.collect"}, "facts.collect"},
      {"apply without reboot", ApplyParams{"packages.applyAll", false}, "packages.applyAll"},
      {"apply with reboot", ApplyParams{"packages.applyAll", true},
       "packages.applyAll (reboot if required)"},
      {"unit", UnitParams{"service.restart", "nginx.service"}, "service.restart nginx.service"},
      {"reboot bare", RebootParams{"host.reboot", 0, ""}, "host.reboot"},
      {"reboot delay", RebootParams{"host.reboot", 60, ""}, "host.reboot in 60s"},
      {"reboot negative delay left out", RebootParams{"host.reboot", -5, ""}, "host.reboot"},
      {"reboot message", RebootParams{"host.reboot", 0, "Bye"}, R"(host.reboot ("Bye"))"},
      {"reboot both", RebootParams{"host.reboot", 60, "Maintenance window"},
       R"(host.reboot in 60s ("Maintenance window"))"},
      {"reboot message escaped", RebootParams{"host.reboot", 1, "a\"b\n\x01"},
       R"(host.reboot in 1s ("a\"b\n\x01"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.params.Describe(), c.want);
  }
}

// The comparable part of a Spec. The decoder is a std::function, and two of those cannot be
// compared for equality, so it is left out here and only tested for presence; parameters have a
// test of their own further down.
struct CatalogueEntry {
  std::string name;
  Class cls;
  std::string summary;
  bool may_not_return;
};

// In byte order of the names.
const CatalogueEntry kWantCatalogue[] = {
    {"facts.collect", Class::kRead, "Collect host inventory", false},
    {"host.reboot", Class::kDestructive, "Reboot the host, subject to the policy's reboot rule",
     true},
    {"packages.applyAll", Class::kDestructive,
     "Apply all available updates, subject to local policy", false},
    {"packages.applySecurity", Class::kRoutine, "Apply security updates, subject to local policy",
     false},
    {"packages.listUpgradable", Class::kRead,
     "List upgradable packages, security separated from regular", false},
    {"reboot.checkRequired", Class::kRead,
     "Check whether a reboot is required and which services need restarting", false},
    {"service.restart", Class::kDestructive,
     "Restart a systemd unit on the policy's restartable list", false},
    {"service.start", Class::kDestructive, "Start a systemd unit on the policy's restartable list",
     false},
    {"service.stop", Class::kDestructive, "Stop a systemd unit on the policy's restartable list",
     false},
    {"services.list", Class::kRead, "List systemd unit state", false},
};

// Names are compared as a whole list first, so a missing, extra or misplaced entry shows up as
// such and not as a string of wrong summaries. Byte order decides close names: "service.stop"
// comes before "services.list" because the dot (0x2E) is lower than s (0x73).
TEST(CatalogueTest, AllIsTheWholeCatalogueInByteOrder) {
  std::vector<std::string> want_names;
  for (const CatalogueEntry& e : kWantCatalogue) want_names.push_back(e.name);
  std::vector<std::string> got_names;
  const std::vector<Spec> all = All();
  for (const Spec& s : all) got_names.push_back(s.name);
  // ASSERT, because equal lists mean equal lengths, and the loop below indexes kWantCatalogue with
  // positions from all.
  ASSERT_EQ(got_names, want_names);

  for (size_t i = 0; i < all.size(); ++i) {
    const CatalogueEntry& want = kWantCatalogue[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(all[i].cls, want.cls);
    EXPECT_EQ(all[i].summary, want.summary);
    EXPECT_TRUE(all[i].implemented);
    EXPECT_EQ(all[i].may_not_return, want.may_not_return);
    ASSERT_TRUE(all[i].decode);
  }
}

// The catalogue is shared by its readers without a lock, so no caller may reach the original
// through All(). The test changes a summary, a class and the length of one result and expects a
// second call to show none of it.
TEST(CatalogueTest, AllReturnsACopy) {
  std::vector<Spec> first = All();
  first.front().summary = "changed";
  // facts.collect is a read intent; if this change got through, the entry would suddenly need an
  // offline signature.
  first.front().cls = Class::kDestructive;
  first.pop_back();
  const std::vector<Spec> second = All();
  EXPECT_EQ(second.front().summary, "Collect host inventory");
  EXPECT_EQ(second.front().cls, Class::kRead);
  EXPECT_EQ(second.back().name, "services.list");
}

// Works in both directions: every catalogue name is found, and names that are close to one are
// not.
TEST(CatalogueTest, LookupIsExact) {
  for (const CatalogueEntry& e : kWantCatalogue) {
    SCOPED_TRACE(e.name);
    std::optional<Spec> got = Lookup(e.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, e.name);
    EXPECT_EQ(got->cls, e.cls);
  }
  // Near misses that a lookup would find if it folded case, trimmed blanks or matched prefixes:
  // "host" is the start of a real name, and "services.lis" lacks one letter.
  for (std::string_view name : {"HOST.REBOOT", "Host.reboot", "host.reboot ", " host.reboot",
                                "host.reboot\n", "host", "", "services.lis"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Lookup(name).has_value());
  }
}

// The three service intents share unitDecoder(), which is given the intent's name when the
// catalogue is built. One JSON text for all three leaves that bound name as the only difference,
// so a decoder registered under the wrong name is caught.
TEST(CatalogueTest, BoundDecodersNameTheirOwnIntent) {
  const std::string unit = unitParams("nginx.service");
  for (std::string_view name : {"service.start", "service.stop", "service.restart"}) {
    SCOPED_TRACE(name);
    std::optional<Spec> spec = Lookup(name);
    ASSERT_TRUE(spec.has_value());
    // Calls the decoder held in the copied Spec instead of going through Decode(), so the name
    // checked below comes from the decoder alone.
    errors::Result<Params> params = spec->decode(unit);
    ASSERT_THAT(params, IsOk());
    EXPECT_EQ(params->Intent(), name);
  }
}

// Checks the four predicates for the three classes and for texts that are not one. Comparison is
// exact, so a capital or a trailing blank makes a class invalid, and an invalid class answers
// false to all four.
TEST(ClassTest, Predicates) {
  struct Case {
    Class cls;
    // Rows fill these by position: kRoutine is true, false, true, true, meaning valid, no offline
    // signature, an online one, and privileged.
    bool valid, offline, online, privileged;
  };
  const Case cases[] = {
      {Class::kRead, true, false, false, false},
      {Class::kRoutine, true, false, true, true},
      {Class::kDestructive, true, true, false, true},
      {Class(""), false, false, false, false},
      {Class("Destructive"), false, false, false, false},
      {Class("destructive "), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls.String()));
    EXPECT_EQ(c.cls.Valid(), c.valid);
    EXPECT_EQ(c.cls.RequiresOfflineSignature(), c.offline);
    EXPECT_EQ(c.cls.RequiresOnlineSignature(), c.online);
    EXPECT_EQ(c.cls.Privileged(), c.privileged);
  }
  // The rows above compare against the constants themselves and would still pass if a text
  // changed. These lines fix the texts.
  EXPECT_EQ(Class::kRead.String(), "read");
  EXPECT_EQ(Class::kRoutine.String(), "routine");
  EXPECT_EQ(Class::kDestructive.String(), "destructive");
}

// Guards the assignment of classes to intents: moving an entry out of the destructive class would
// drop its need for an offline signature. With ten entries, five destructive and one routine, the
// other four are read.
TEST(ClassTest, OnlyDestructiveIntentsNeedAnOfflineSignature) {
  std::set<std::string> offline, routine;
  for (const Spec& s : All()) {
    if (s.cls.RequiresOfflineSignature()) offline.insert(s.name);
    if (s.cls == Class::kRoutine) routine.insert(s.name);
  }
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas between the names would split the macro's arguments. The next check has a single name
  // and needs none.
  EXPECT_EQ(offline, (std::set<std::string>{"host.reboot", "packages.applyAll", "service.restart",
                                            "service.start", "service.stop"}));
  EXPECT_EQ(routine, std::set<std::string>{"packages.applySecurity"});
}

// The parameters help shows are the ones the decoders take: each example
// decodes, alone and all together, and a refused member is told exactly the
// documented names, which the refusal takes from the decoder's own fields.
TEST(ParametersTest, DocumentationMatchesTheDecoders) {
  for (const Spec& spec : All()) {
    SCOPED_TRACE(spec.name);
    // Sends all examples at once. An intent without parameters sends {}, which has to be accepted
    // too.
    auto whole = Decode(spec.name, Example(spec));
    EXPECT_THAT(whole, IsOk()) << Example(spec) << ": " << whole.error().Text();
    // Collects the list that the refusal has to print, in the order of spec.parameters.
    std::string accepted;
    for (const Parameter& p : spec.parameters) {
      SCOPED_TRACE(p.name);
      EXPECT_FALSE(p.rule.empty());
      EXPECT_TRUE(p.type == "string" || p.type == "boolean" || p.type == "integer") << p.type;
      // One member on its own, for example {"delaySeconds":60}. This works only as long as no
      // parameter requires another; an intent with two required parameters would need a different
      // check.
      auto alone = Decode(spec.name, "{\"" + p.name + "\":" + p.example + "}");
      EXPECT_THAT(alone, IsOk());
      // For host.reboot the first pass gives accepted: "delaySeconds" and the second appends ,
      // "message" to it. The quotes belong to the text being matched.
      accepted += (accepted.empty() ? "accepted: \"" : ", \"") + p.name + "\"";
    }
    // The refusal has a separate wording when there is nothing to list.
    if (accepted.empty()) accepted = "no member is accepted";
    auto refused = Decode(spec.name, R"({"notAParameter":1})");
    ASSERT_THAT(refused, Not(IsOk()));
    EXPECT_TRUE(errors::Is(refused.error(), ErrUnknownField));
    // The closing bracket is part of the search, so a list that is too short, too long or in
    // another order does not match.
    EXPECT_NE(refused.error().Text().find("unknown field \"notAParameter\" (" + accepted + ")"),
              std::string::npos)
        << refused.error().Text();
  }
  const Spec reboot = *Lookup("host.reboot");
  // The exact text fixes the format: no blanks between members, the number without quotes and the
  // string with them.
  EXPECT_EQ(Example(reboot), R"({"delaySeconds":60,"message":"Kernel update, back in 5 minutes"})");
  EXPECT_EQ(Example(*Lookup("facts.collect")), "{}");
}

}  // namespace
}  // namespace korvane::intent
