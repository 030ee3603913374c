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
#include <variant>
#include <vector>

#include "cmd/korvane/commands.h"
#include "internal/context/context.h"
#include "internal/flags/flags.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/stream.h"
#include "internal/protocol/verdict.h"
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

// Printable ASCII only: text that neither quoting nor escaping changes,
// but for quotes and backslashes inside quotes.
bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// What a line shows of a text from the item: as it stands when quoting
// would change nothing, else (the empty text too) quoted and cut.
std::string shown(std::string_view s) {
  if (!s.empty() && s.size() <= text::kExcerptBytes && printableASCII(s) &&
      s.find_first_of("\"\\") == std::string_view::npos) {
    return std::string(s);
  }
  if (!s.empty() && s.size() <= text::kExcerptBytes) {
    std::string quoted = text::Quote(s);
    if (quoted.size() == s.size() + 2) return std::string(s);
  }
  return text::QuoteExcerpt(s);
}

jsonio::Value orNull(const std::optional<std::string>& s) {
  return s ? jsonio::Value(*s) : jsonio::Value(nullptr);
}

// One compact object, members always the same and in this order, but for
// signerKeyIdNamed, added at the end when another trusted key verified.
errors::Result<std::string> jsonLine(size_t n, const protocol::Verdict& v) {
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

std::string textLine(size_t n, const protocol::Verdict& v) {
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
  if (printableASCII(line)) return line + '\n';  // nothing to escape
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
int checkItems(const protocol::ItemChecker& check, int fd, std::string_view source, bool json,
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
    protocol::Verdict v;
    if (!item.complete) {
      return output.Unreadable(source, fmt::format("the input ends inside item {}", n));
    }
    if (item.oversized) {
      v.reason =
          fmt::format("the item is {} bytes long; at most {} are read", item.bytes, kMaxItemBytes);
    } else {
      // Read as a host reads it: invalid UTF-8 and unpaired surrogates are
      // replaced, not refused. Text that needs no repair is read in place.
      std::string repaired;
      std::string_view text = item.text;
      if (!text::ValidUTF8(text) || text.find("\\u") != std::string_view::npos) {
        repaired = jsonio::Repaired(text);
        text = repaired;
      }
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
  const protocol::ItemChecker check(std::move(*signers), options.bound_host, options.at);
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
