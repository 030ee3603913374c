// `korvane verify`: checks signed job requests and templates offline, rule
// by rule, against a trusted-signers file, with the payload rebuilt from the
// record's own members as a host rebuilds it.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cmd/korvane/commands.h"
#include "cmd/korvane/sign.h"
#include "internal/context/context.h"
#include "internal/crypto/crypto.h"
#include "internal/flags/flags.h"
#include "internal/intent/intent.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/raw.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/signed.h"
#include "internal/protocol/stream.h"
#include "internal/signing/signers.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::cmd {
namespace {

// A template of 64 KiB with every byte written as a six-byte escape still
// fits; items are streamed, so there is no limit on the whole input.
constexpr size_t kMaxItemBytes = 1 << 20;

// A trusted-signers file named on the command line is read whole first.
constexpr size_t kMaxSignersBytes = 16 << 20;

constexpr std::string_view kFiles =
    "\n"
    "Each file is read in turn, as cat reads them; - or no file at all reads\n"
    "standard input. --in names one more file, read before the others.\n";

constexpr std::string_view kRules =
    "\n"
    "Each JSON object of the input is one item, checked on its own. A job request\n"
    "is valid when:\n"
    "  - it has exactly the ten members sign prints (params an object, the others\n"
    "    strings);\n"
    "  - its intent is in this build's catalogue, its params pass that intent's\n"
    "    strict decoder, and its class is destructive;\n"
    "  - its id is letters and digits only, at most 64 of them;\n"
    "  - notBefore and notAfter are RFC3339 instants to the second in UTC and\n"
    "    notBefore <= --at <= notAfter (no clock-skew allowance is added);\n"
    "  - its hostId is --host, or without --host a valid host id;\n"
    "  - signerKeyId names a key of the trusted-signers file whose algorithm is\n"
    "    signerAlgorithm;\n"
    "  - its signature is standard padded base64 and verifies over the payload\n"
    "    rebuilt from its members (params as written) under a key of the file.\n"
    "A template (as sign-template prints it, or with version and without\n"
    "signerAlgorithm as the control plane hands it out) is valid when its members\n"
    "are those and strings (version a signed 64-bit integer), its name is not\n"
    "empty, its body is 1 to 65536 bytes, and its signature verifies over\n"
    "{body, name} under a key of the file; signerKeyId and signerAlgorithm are\n"
    "not consulted.\n"
    "The signer is the first key of the file that verifies the signature, as on a\n"
    "host; a verdict adds the key id the item names when that is another.\n"
    "Whether a nonce was seen before is not checked: only a host knows that.\n"
    "Invalid UTF-8 and unpaired surrogate escapes are read as U+FFFD, as a host\n"
    "reads them. An item nested deeper than 64 levels or with an object of more\n"
    "than 1024 members is refused and the next one checked.\n"
    "An item may be at most 1 MiB; the input as a whole is not limited.\n"
    "\n"
    "Exit status: 0 every item is valid, 4 at least one was refused, 1 the input\n"
    "or the trusted-signers file could not be read or is not JSON, 2 the command\n"
    "line was wrong. Without --signers, an absent file is no error: every item is\n"
    "refused, as on a host without one.\n";

enum class memberKind { kString, kObject, kInteger };

struct member {
  std::string_view name;
  memberKind kind;
  bool required;
};

constexpr member kJobMembers[] = {
    {"hostId", memberKind::kString, true},          {"id", memberKind::kString, true},
    {"intent", memberKind::kString, true},          {"nonce", memberKind::kString, true},
    {"notAfter", memberKind::kString, true},        {"notBefore", memberKind::kString, true},
    {"params", memberKind::kObject, true},          {"signature", memberKind::kString, true},
    {"signerAlgorithm", memberKind::kString, true}, {"signerKeyId", memberKind::kString, true},
};

// Both forms: sign-template's (with signerAlgorithm) and the control
// plane's (with version); never both.
constexpr member kTemplateMembers[] = {
    {"body", memberKind::kString, true},        {"name", memberKind::kString, true},
    {"signature", memberKind::kString, true},   {"signerAlgorithm", memberKind::kString, false},
    {"signerKeyId", memberKind::kString, true}, {"version", memberKind::kInteger, false},
};

bool hasKind(const jsonio::Value& v, memberKind kind) {
  switch (kind) {
    case memberKind::kString:
      return v.is_string();
    case memberKind::kObject:
      return v.is_object();
    case memberKind::kInteger:
      return v.is_number_integer();
  }
  return false;
}

std::string_view kindName(memberKind kind) {
  switch (kind) {
    case memberKind::kString:
      return "a string";
    case memberKind::kObject:
      return "an object";
    case memberKind::kInteger:
      return "an integer";
  }
  return "";
}

errors::Status checkMembers(const jsonio::Value& item, std::span<const member> members,
                            std::string_view what) {
  for (const member& m : members) {
    auto it = item.find(m.name);
    if (it == item.end()) {
      if (!m.required) continue;
      return errors::Error(fmt::format("the member {} is missing", m.name));
    }
    if (!hasKind(*it, m.kind)) {
      return errors::Error(
          fmt::format("the member {} is {}, not {}", m.name, it->type_name(), kindName(m.kind)));
    }
  }
  for (const auto& [key, value] : item.items()) {
    const bool known =
        std::any_of(members.begin(), members.end(), [&](const member& m) { return m.name == key; });
    if (!known) {
      return errors::Error(
          fmt::format("the member {} is not part of a signed {}", text::Quote(key), what));
    }
  }
  return errors::Ok();
}

const std::string& stringMember(const jsonio::Value& item, std::string_view name) {
  return item.find(name)->get_ref<const std::string&>();
}

// What a line shows of a text from the item: as it stands when quoting
// would change nothing, else (the empty text too) quoted and cut.
std::string shown(std::string_view s) {
  if (!s.empty() && s.size() <= text::kExcerptBytes) {
    std::string quoted = text::Quote(s);
    if (quoted.size() == s.size() + 2) return std::string(s);
  }
  return text::QuoteExcerpt(s);
}

// A payload instant as sign writes it: parsed, it must print back the same.
errors::Result<protocol::Time> payloadInstant(const jsonio::Value& item, std::string_view name) {
  const std::string& s = stringMember(item, name);
  auto t = text::ParseRFC3339(s);
  if (!t.ok() || protocol::FormatInstant(*t) != s) {
    return errors::Error(fmt::format(
        "{} {} is not an RFC3339 instant to the second in UTC, such as 2026-08-29T07:06:24Z", name,
        text::QuoteExcerpt(s)));
  }
  return *t;
}

struct verdict {
  const char* kind = nullptr;  // "job" or "template"; none when the item is no object
  std::optional<std::string> reason;
  std::optional<std::string> id, name, host_id, intent, key_id, algorithm, not_before, not_after;
  // The record's signerKeyId when another trusted key verified it.
  std::optional<std::string> named_key_id;
};

// The checks of one trusted-signers file, --host and --at, item by item.
class verifier {
 public:
  verifier(signing::SignerSet signers, std::optional<std::string> host, protocol::Time at)
      : signers_(std::move(signers)), host_(std::move(host)), at_(at) {
    for (const signing::PublicKey& key : signers_.Keys()) by_id_.emplace(key.key_id, &key);
  }

  // item is text parsed; text is what a host reads, its encoding repaired.
  verdict Check(const jsonio::Value& item, std::string_view text) const {
    verdict out;
    if (!item.is_object()) {
      out.reason = fmt::format("the item is {}, not a JSON object", item.type_name());
      return out;
    }
    const bool job = item.contains("intent") || !(item.contains("body") || item.contains("name"));
    out.kind = job ? "job" : "template";
    auto text_of = [&](std::string_view name) -> std::optional<std::string> {
      auto it = item.find(name);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    out.id = job ? text_of("id") : std::nullopt;
    out.name = job ? std::nullopt : text_of("name");
    if (job) {
      out.host_id = text_of("hostId");
      out.intent = text_of("intent");
      out.not_before = text_of("notBefore");
      out.not_after = text_of("notAfter");
    }
    out.key_id = text_of("signerKeyId");
    out.algorithm = text_of("signerAlgorithm");

    auto key = job ? checkJob(item, text) : checkTemplate(item);
    if (!key.ok()) {
      out.reason = key.error().Text();
      return out;
    }
    if (out.key_id != key->key_id) out.named_key_id = out.key_id;
    out.key_id = key->key_id;
    out.algorithm = key->algorithm.Text();
    return out;
  }

 private:
  errors::Result<signing::PublicKey> checkJob(const jsonio::Value& item,
                                              std::string_view text) const {
    RETURN_IF_ERROR(checkMembers(item, kJobMembers, "job request"));
    // The member's own bytes, as a host decodes and canonicalises them: a
    // value rebuilt by a reader would hide how its numbers were written.
    const std::optional<std::string_view> params_text = jsonio::RawMember(text, "params");
    if (!params_text) return errors::Error("the member params cannot be read as written");
    ASSIGN_OR_RETURN(intent::Decoded decoded,
                     intent::Decode(stringMember(item, "intent"), *params_text));
    RETURN_IF_ERROR(requireOfflineSignature(decoded.spec));

    protocol::Job job;
    job.id = stringMember(item, "id");
    RETURN_IF_ERROR(checkJobID(job.id));
    ASSIGN_OR_RETURN(job.not_before, payloadInstant(item, "notBefore"));
    ASSIGN_OR_RETURN(job.not_after, payloadInstant(item, "notAfter"));
    if (job.not_after < job.not_before) {
      return errors::Error("the validity window ends before it begins");
    }
    if (at_ < job.not_before) {
      return errors::Error(fmt::format("not valid before {} (checked at {})",
                                       protocol::FormatInstant(job.not_before),
                                       text::FormatRFC3339NanoLocal(at_)));
    }
    if (at_ > job.not_after) {
      return errors::Error(fmt::format("expired at {} (checked at {})",
                                       protocol::FormatInstant(job.not_after),
                                       text::FormatRFC3339NanoLocal(at_)));
    }

    const std::string& host_id = stringMember(item, "hostId");
    if (host_ && host_id != *host_) {
      return errors::Error(
          fmt::format("bound to the host {}, not to {}", text::QuoteExcerpt(host_id), *host_));
    }
    if (!host_ && !protocol::ValidHostID(host_id)) {
      return errors::Error(fmt::format(
          "the host id {} is not letters and digits only, at most 64 of them, so no host has it",
          text::QuoteExcerpt(host_id)));
    }

    job.intent = decoded.spec.name;
    job.cls = decoded.spec.cls;
    job.nonce = stringMember(item, "nonce");
    auto payload = protocol::JobPayload(job, host_id, *params_text);
    if (!payload.ok()) {
      return errors::Format("could not canonicalise the payload: {}", payload.error());
    }
    if (signers_.Empty()) return noSigners();
    const std::string& named = stringMember(item, "signerKeyId");
    auto key =
        protocol::VerifySignature(*payload, stringMember(item, "signature"), signers_, named);
    // A signature that cannot be decoded is named before the key it claims.
    const auto* fault = key.ok() ? nullptr : errors::As<protocol::SignatureFault>(key.error());
    if (fault == nullptr || fault->step != protocol::SignatureFault::Step::kDecode) {
      RETURN_IF_ERROR(checkNamedSigner(item));
    }
    return signedBy(std::move(key), named);
  }

  errors::Result<signing::PublicKey> checkTemplate(const jsonio::Value& item) const {
    RETURN_IF_ERROR(checkMembers(item, kTemplateMembers, "template"));
    const bool named_algorithm = item.contains("signerAlgorithm");
    if (named_algorithm && item.contains("version")) {
      return errors::Error(
          "the template has both signerAlgorithm, as sign-template prints it, and version, as "
          "the control plane hands it out");
    }
    // Enrolment's own reader, so a version it refuses is refused here.
    ASSIGN_OR_RETURN(protocol::Bootstrap bootstrap, protocol::BootstrapFromJSON(item));
    if (bootstrap.name.empty()) return errors::Error("the template has no name");
    if (bootstrap.body.empty() || bootstrap.body.size() > kMaxTemplateBody) {
      return errors::Error(fmt::format("the body must be between 1 byte and {} bytes; it has {}",
                                       kMaxTemplateBody, bootstrap.body.size()));
    }
    if (signers_.Empty()) return noSigners();
    return signedBy(protocol::VerifyTemplate(bootstrap, signers_), bootstrap.signer_key_id);
  }

  errors::Error noSigners() const {
    return errors::Error(
        fmt::format("{}: {}", signing::ErrNoSignersConfigured.Text(), signers_.Source()));
  }

  // A host acts on a job request only when the key it names is one it
  // trusts, of the algorithm it names.
  errors::Status checkNamedSigner(const jsonio::Value& item) const {
    const std::string& key_id = stringMember(item, "signerKeyId");
    auto found = by_id_.find(key_id);
    if (found == by_id_.end()) {
      return errors::Error(
          fmt::format("no key {} in {}", text::QuoteExcerpt(key_id), signers_.Source()));
    }
    const std::string& algorithm = stringMember(item, "signerAlgorithm");
    if (algorithm != found->second->algorithm.Text()) {
      return errors::Error(fmt::format("signerAlgorithm is {}, but the key {} is {}",
                                       text::QuoteExcerpt(algorithm), text::Quote(key_id),
                                       found->second->algorithm.Text()));
    }
    return errors::Ok();
  }

  // The verdict of the trusted set, in this command's words: any key of it
  // may have signed, whichever key the record names.
  errors::Result<signing::PublicKey> signedBy(errors::Result<signing::PublicKey> key,
                                              std::string_view named) const {
    if (key.ok()) return key;
    const auto* fault = errors::As<protocol::SignatureFault>(key.error());
    if (fault != nullptr && fault->step == protocol::SignatureFault::Step::kPayload) {
      return errors::Format("could not canonicalise the template: {}", key.error());
    }
    if (fault != nullptr && fault->step == protocol::SignatureFault::Step::kDecode) {
      return key.error();
    }
    if (signers_.Empty()) return noSigners();
    if (by_id_.contains(named)) {
      return errors::Error(
          fmt::format("the signature does not verify under the key {} or any other key of {}",
                      text::Quote(named), signers_.Source()));
    }
    return errors::Error(
        fmt::format("the signature does not verify under any key of {}", signers_.Source()));
  }

  signing::SignerSet signers_;
  std::optional<std::string> host_;
  protocol::Time at_;
  std::unordered_map<std::string_view, const signing::PublicKey*> by_id_;
};

jsonio::Value orNull(const std::optional<std::string>& s) {
  return s ? jsonio::Value(*s) : jsonio::Value(nullptr);
}

// One compact object, members always the same and in this order, but for
// signerKeyIdNamed, added at the end when another trusted key verified.
errors::Result<std::string> jsonLine(size_t n, const verdict& v) {
  jsonio::Value out = jsonio::Value::object();
  out["item"] = n;
  out["kind"] = v.kind != nullptr ? jsonio::Value(v.kind) : jsonio::Value(nullptr);
  out["valid"] = !v.reason.has_value();
  out["reason"] = orNull(v.reason);
  out["id"] = orNull(v.id);
  out["name"] = orNull(v.name);
  out["hostId"] = orNull(v.host_id);
  out["intent"] = orNull(v.intent);
  out["signerKeyId"] = orNull(v.key_id);
  out["signerAlgorithm"] = orNull(v.algorithm);
  out["notBefore"] = orNull(v.not_before);
  out["notAfter"] = orNull(v.not_after);
  if (v.named_key_id) out["signerKeyIdNamed"] = *v.named_key_id;
  ASSIGN_OR_RETURN(std::string line, jsonio::Write(out));
  return line + "\n";
}

std::string textLine(size_t n, const verdict& v) {
  std::string line;
  const bool job = v.kind != nullptr && std::string_view(v.kind) == "job";
  if (!v.reason) {
    if (job) {
      line =
          fmt::format("OK job {} for {}: {}, signed by {} ({}), valid {} to {}", *v.id, *v.host_id,
                      *v.intent, shown(*v.key_id), *v.algorithm, *v.not_before, *v.not_after);
    } else {
      line = fmt::format("OK template {}: signed by {} ({})", shown(*v.name), shown(*v.key_id),
                         *v.algorithm);
    }
    if (v.named_key_id)
      line += fmt::format(", though its signerKeyId names {}", shown(*v.named_key_id));
  } else {
    const std::optional<std::string>& label = job ? v.id : v.name;
    const std::string what = v.kind != nullptr && label && !label->empty()
                                 ? fmt::format("{} {}", v.kind, shown(*label))
                                 : fmt::format("item {}", n);
    line = fmt::format("REFUSED {}: {}", what, *v.reason);
  }
  // Reasons quote what they name, but a decoder's message could still carry
  // a line break from the item.
  std::string out;
  for (char c : text::EscapeControls(line)) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

errors::Result<size_t> readSome(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return sys::ErrnoError(errno);
  }
}

struct verifyOptions {
  std::string signers_path;
  bool signers_named = false;       // --signers given: it must be there
  std::vector<std::string> inputs;  // files one after another; - standard input
  bool inputs_named = false;
  std::optional<std::string> bound_host;
  protocol::Time at;
  bool json = false;
};

// The options, or the status to exit with when the command line is wrong or
// only asked for help.
std::variant<verifyOptions, int> parseVerifyFlags(const Args& args) {
  flags::FlagSet fs("verify");
  std::string* signers_path =
      fs.String("signers", std::string(signing::kTrustedSignersPath),
                "the trusted-signers `file` to check against, the one a host reads");
  std::string* in = fs.String("in", "-",
                              "the signed requests and templates to check, one after another; - "
                              "for standard input");
  std::string* host = fs.String(
      "host", "", "the host id a job request must be bound to; by default the request's own");
  std::string* at_text =
      fs.String("at", "", "RFC3339 instant at which validity windows are judged; defaults to now");
  bool* json = fs.Bool("json", false, "print one JSON verdict per item instead of a line of text");
  fs.SetUsage([&fs] {
    fs.Output() << "Usage of " << fs.Name() << ":\n";
    fs.PrintDefaults();
    fs.Output() << kFiles << kRules;
  });
  if (!fs.Parse(args).ok()) return kExitUsage;

  verifyOptions options{*signers_path, fs.IsSet("signers"), {},   false,
                        std::nullopt,  text::Time::Now(),   *json};
  if (fs.IsSet("in")) options.inputs.push_back(*in);
  options.inputs.insert(options.inputs.end(), fs.Args().begin(), fs.Args().end());
  options.inputs_named = !options.inputs.empty();
  if (options.inputs.empty()) options.inputs.emplace_back("-");
  if (fs.IsSet("host")) {
    if (!protocol::ValidHostID(*host)) {
      fmt::print(stderr, "korvane: --host must be letters and digits only, at most 64 of them\n");
      return kExitUsage;
    }
    options.bound_host = *host;
  }
  if (fs.IsSet("at")) {
    auto parsed = text::ParseRFC3339(*at_text);
    if (!parsed.ok()) {
      fmt::print(stderr, "korvane: --at is not RFC3339: {}\n", parsed.error());
      return kExitUsage;
    }
    options.at = *parsed;
  }
  return options;
}

// Verdicts wait until the input is read again: a file is answered in a few
// large writes, and a pipe that brings items slowly still sees each verdict
// before korvane waits for the next item. What waits is bounded by the
// verdicts of one read.
class verdictOutput {
 public:
  void Add(std::string_view line) { pending_ += line; }

  errors::Status Flush() {
    if (pending_.empty()) return errors::Ok();
    errors::Status out = writeOut(pending_);
    pending_.clear();
    if (!out.ok()) write_failed_ = out.error();
    return out;
  }

  // The verdicts so far, then the reason the input cannot be read on.
  int Unreadable(std::string_view source, std::string_view why) {
    if (!write_failed_) static_cast<void>(Flush());
    if (write_failed_) {
      fmt::print(stderr, "korvane: writing the verdict: {}\n", *write_failed_);
    } else {
      fmt::print(stderr, "korvane: reading {}: {}\n", source, why);
    }
    return kExitFailed;
  }

 private:
  std::string pending_;
  std::optional<errors::Error> write_failed_;
};

// What the files of one run share: the item count runs on from file to file
// and one refusal anywhere makes the status 4.
struct itemCount {
  size_t n = 0;
  bool refused = false;
};

// One verdict per item of fd, in order; kExitOK unless an item could not be
// read or a verdict not written.
int checkItems(const verifier& check, int fd, std::string_view source, bool json,
               itemCount& count) {
  verdictOutput output;
  protocol::ItemReader reader(
      [&](std::span<char> buffer) -> errors::Result<size_t> {
        RETURN_IF_ERROR(output.Flush());
        return readSome(fd, buffer);
      },
      kMaxItemBytes);
  size_t& n = count.n;
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return output.Unreadable(source, next.error().Text());
    if (!next->has_value()) break;
    const protocol::StreamItem& item = **next;
    ++n;
    verdict v;
    if (!item.complete) {
      return output.Unreadable(source, fmt::format("the input ends inside item {}", n));
    }
    if (item.oversized) {
      v.reason =
          fmt::format("the item is {} bytes long; at most {} are read", item.bytes, kMaxItemBytes);
    } else {
      // Read as a host reads it: invalid UTF-8 and unpaired surrogates are
      // replaced, not refused.
      const std::string text = jsonio::Repaired(item.text);
      auto parsed = jsonio::Parse(text);
      if (!parsed.ok() && errors::As<jsonio::SyntaxFault>(parsed.error()) != nullptr) {
        return output.Unreadable(source, fmt::format("item {} is not JSON: {}", n,
                                                     text::EscapeControls(parsed.error().Text())));
      }
      if (parsed.ok()) {
        v = check.Check(*parsed, text);
      } else {
        // Too deep, too many members, too costly: no host reads it either,
        // and the items after it are still checked.
        v.reason = fmt::format("the item is not read: {}", parsed.error());
      }
    }
    count.refused = count.refused || v.reason.has_value();
    if (json) {
      auto written = jsonLine(n, v);
      if (!written.ok()) {
        fmt::print(stderr, "korvane: writing the verdict: {}\n", written.error());
        return kExitFailed;
      }
      output.Add(*written);
    } else {
      output.Add(textLine(n, v));
    }
  }
  if (auto out = output.Flush(); !out.ok()) {
    fmt::print(stderr, "korvane: writing the verdict: {}\n", out.error());
    return kExitFailed;
  }
  return kExitOK;
}

// The set --signers names, which must be there and may be a pipe; without
// --signers the host's own file, whose absence a host meets by refusing
// everything.
errors::Result<signing::SignerSet> loadSigners(const verifyOptions& options) {
  if (!options.signers_named) return signing::LoadSignersFrom(options.signers_path);
  ASSIGN_OR_RETURN(auto signals, context::SignalContext::Install(context::Context::Background()));
  auto content = sys::ReadSecretStream(options.signers_path, kMaxSignersBytes,
                                       signals->context().WaitHandle());
  if (!content.ok()) {
    const errors::Error why = errors::Is(content.error(), sys::ErrStopped)
                                  ? signals->context().Err().error()
                                  : content.error();
    return errors::Format("reading {}: {}", text::EscapeControls(options.signers_path), why);
  }
  return signing::ParseSigners(content->view(), options.signers_path);
}

// A security key listed as a trusted signer authorises nothing, on a host or
// here; the operator who listed it should hear so once.
void warnSecurityKeys(const signing::SignerSet& signers) {
  for (const signing::PublicKey& key : signers.Keys()) {
    const std::string type = signing::SecurityKeyType(key);
    if (type.empty()) continue;
    fmt::print(stderr,
               "korvane: warning: {}: {} is a security key ({}): it signs a structure of its own "
               "around the data, never a request itself, so nothing can ever verify under it\n",
               text::EscapeControls(signers.Source()), text::QuoteExcerpt(key.key_id), type);
  }
}

}  // namespace

int verifyCommand(const Args& args) {
  auto parsed = parseVerifyFlags(args);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  verifyOptions& options = std::get<verifyOptions>(parsed);

  auto signers = loadSigners(options);
  if (!signers.ok()) {
    fmt::print(stderr, "korvane: {}\n", signers.error());
    return kExitFailed;
  }
  warnSecurityKeys(*signers);
  const verifier check(std::move(*signers), options.bound_host, options.at);
  if (!options.inputs_named && ::isatty(STDIN_FILENO) == 1) {
    fmt::print(stderr, "korvane: reading the items to check from standard input\n");
  }
  itemCount count;
  for (const std::string& in : options.inputs) {
    const std::string source = in == "-" ? "standard input" : text::EscapeControls(in);
    sys::Fd file;
    int fd = STDIN_FILENO;
    if (in != "-") {
      auto opened = sys::Open(in, O_RDONLY);
      if (!opened.ok()) {
        fmt::print(stderr, "korvane: reading {}: {}\n", source, opened.error());
        return kExitFailed;
      }
      file = std::move(*opened);
      fd = file.get();
    }
    if (int status = checkItems(check, fd, source, options.json, count); status != kExitOK) {
      return status;
    }
  }
  if (count.n == 0) {
    const std::string source = options.inputs.size() == 1 && options.inputs[0] != "-"
                                   ? text::EscapeControls(options.inputs[0])
                               : options.inputs.size() == 1 ? "standard input"
                                                            : "the input";
    fmt::print(stderr, "korvane: reading {}: it holds no item to check\n", source);
    return kExitFailed;
  }
  return count.refused ? kExitRefused : kExitOK;
}

}  // namespace korvane::cmd
