#include "internal/agent/bootstrap.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "internal/agent/fsutil.h"
#include "internal/agent/internal.h"
#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/jsonio/jsonio.h"
#include "internal/log/log.h"
#include "internal/sys/sys.h"
#include "internal/text/quote.h"

namespace korvane::agent {

const errors::Error ErrNoTrustAnchor("agent: no trusted signers");

namespace {

// The record holds the template body in full; anything far beyond a
// cloud-init user-data size is not a record this tool wrote.
constexpr size_t kMaxBootstrapRecord = 64 << 20;

std::string recordPath(std::string_view state_dir) {
  return joinPath(state_dir, kBootstrapRecordFile);
}

// The recorded instant to the second, in the offset the record was written
// with; s has already parsed as RFC 3339.
std::string wholeSecondsInOwnOffset(std::string_view s) {
  std::string out(s.substr(0, 19));
  out[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[10])));
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) ++i;
  }
  std::string offset(s.substr(i));
  if (offset == "z") offset = "Z";
  return out + offset;
}

// Informational output once the token is spent: a failed write is logged
// and changes nothing else, neither what is written nor the outcome.
void printBestEffort(std::FILE* out, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0) {
    return;
  }
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(out);
  log::Warn("could not write to standard output", {{"error", sys::ErrnoError(err)}});
}

struct recordedTemplate {
  std::string name;
  std::string applied_at;
};

// Whether member key of v, when present and not null, holds what is(v)
// accepts: a record whose members have other types does not decode.
template <class Pred>
bool memberIs(const jsonio::Value& v, std::string_view key, Pred is) {
  auto it = v.find(key);
  return it == v.end() || it->is_null() || is(*it);
}

bool isString(const jsonio::Value& v) { return v.is_string(); }

// Nothing when the text is not a bootstrap record with a name.
std::optional<recordedTemplate> decodeRecord(std::string_view content) {
  auto parsed = jsonio::Parse(content);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const jsonio::Value& v = *parsed;
  const bool typed =
      memberIs(v, "name", isString) && memberIs(v, "body", isString) &&
      memberIs(v, "signerKeyId", isString) && memberIs(v, "verifiedAgainst", isString) &&
      memberIs(v, "appliedAt", isString) && memberIs(v, "version", [](const jsonio::Value& n) {
        return n.is_number_integer() &&
               (!n.is_number_unsigned() || n.get<uint64_t>() <= uint64_t{INT64_MAX});
      });
  if (!typed) return std::nullopt;
  recordedTemplate out{.name = "", .applied_at = "0001-01-01T00:00:00Z"};
  if (auto it = v.find("name"); it != v.end() && !it->is_null()) out.name = it->get<std::string>();
  if (auto it = v.find("appliedAt"); it != v.end() && !it->is_null()) {
    const std::string s = it->get<std::string>();
    if (!text::ParseRFC3339(s).ok()) return std::nullopt;
    out.applied_at = wholeSecondsInOwnOffset(s);
  }
  if (out.name.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string formatAppliedAt(text::Time t) {
  std::string out = text::FormatRFC3339UTC(t.Truncate());
  out.pop_back();  // the "Z", put back after the fraction
  if (t.Nanos() != 0) {
    std::string fraction = fmt::format("{:09d}", t.Nanos());
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

errors::Result<std::string> encodeBootstrapRecord(const bootstrapRecord& record) {
  jsonio::Value v = jsonio::Value::object();
  v["name"] = record.name;
  if (record.version != 0) v["version"] = record.version;
  v["body"] = record.body;
  v["signerKeyId"] = record.signer_key_id;
  v["verifiedAgainst"] = record.verified_against;
  v["appliedAt"] = formatAppliedAt(record.applied_at);
  return jsonRecord(v);
}

errors::Status checkBootstrapInterlock(std::string_view state_dir) {
  const std::string path = recordPath(state_dir);
  const auto unknown = [&path](const errors::Error& why) {
    return errors::Format(
        "agent: cannot read the bootstrap record at {}, so whether a template has already been "
        "applied here is unknown; refusing rather than risking a second application: {}",
        path, why);
  };
  auto dir = openDir::Open(state_dir);
  if (!dir.ok()) {
    if (errors::Is(dir.error(), sys::ErrNotExist)) return errors::Ok();
    return unknown(dir.error());
  }
  // Read without following a link: a name there in any form, a dangling
  // link included, is a record that stops the template.
  auto content = sys::ReadFileAt(dir->fd(), std::string(kBootstrapRecordFile), kMaxBootstrapRecord);
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrNotExist)) return errors::Ok();
    return unknown(content.error());
  }
  auto recorded = decodeRecord(*content);
  if (!recorded) {
    return errors::Error(fmt::format(
        "agent: a bootstrap template has already been applied on this host (see {}); templates "
        "are applied at most once",
        path));
  }
  return errors::Error(fmt::format(
      "agent: the template {} was already applied on this host at {} (see {}); templates are "
      "applied at most once",
      text::Quote(recorded->name), recorded->applied_at, path));
}

errors::Result<std::string> decodeSignature(std::string_view signature) {
  if (signature.empty()) return errors::Error("agent: the signed payload carries no signature");
  auto decoded = crypto::Base64Decode(signature);
  if (!decoded.ok()) {
    return errors::Format("agent: the signature is not valid base64: {}", decoded.error());
  }
  return std::move(decoded).value();
}

errors::Result<signing::PublicKey> verifyBootstrap(std::string_view state_dir,
                                                   const signing::SignerSet* signers,
                                                   const protocol::Bootstrap& bootstrap,
                                                   std::FILE* out) {
  RETURN_IF_ERROR(checkBootstrapInterlock(state_dir));
  if (signers == nullptr || signers->Empty()) {
    return errors::Format("{}: refusing to apply a template with no trust anchor",
                          ErrNoTrustAnchor);
  }
  ASSIGN_OR_RETURN(std::string signature, decodeSignature(bootstrap.signature));
  auto payload = canonical::Marshal(bootstrap.SignedPayload());
  if (!payload.ok()) {
    return errors::Format("agent: canonicalising the bootstrap template: {}", payload.error());
  }
  auto key = signers->Verify(*payload, signature);
  if (!key.ok()) {
    return errors::Format("agent: the bootstrap template is not signed by any key in {}: {}",
                          signing::kTrustedSignersPath, key.error());
  }
  const std::string signer = key->String();
  const std::string shown =
      fmt::format("\n--- bootstrap template {}, signed by {} ---\n{}\n--- end of template ---\n\n",
                  text::Quote(bootstrap.name), signer, text::Quote(bootstrap.body));
  // The token is spent by now: a print that fails changes nothing.
  printBestEffort(out, shown);
  log::Info("bootstrap template verified", {{"name", bootstrap.name},
                                            {"version", bootstrap.version},
                                            {"signer", signer},
                                            {"bytes", bootstrap.body.size()},
                                            {"digest", canonical::DigestBytes(bootstrap.body)}});
  return std::move(key).value();
}

namespace {

bool writeAll(std::FILE* f, std::string_view data) {
  if (data.empty()) return true;
  return std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0;
}

}  // namespace

errors::Status writeSeed(std::string_view seed_dir, std::string_view host_id,
                         std::string_view body) {
  if (!protocol::ValidHostID(host_id)) {
    return errors::Error(fmt::format(
        "agent: refusing to write a cloud-init seed for the host id {}, which is not {}",
        text::Quote(host_id), "letters and digits only, at most 64 of them"));
  }
  const std::string dir(seed_dir);
  if (auto made = sys::MakeDirs(dir, 0700, sys::DirMode::kUmask); !made.ok()) {
    return errors::Format("agent: creating {}: {}", dir, made.error());
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return errors::Format("agent: tightening {}: {}", dir, pathError("chmod", dir, errno));
  }
  RETURN_IF_ERROR(WriteFileAtomic(joinPath(dir, "user-data"), body, 0600));
  return WriteFileAtomic(joinPath(dir, "meta-data"),
                         fmt::format("instance-id: korvane-bootstrap-{}\n", host_id), 0600);
}

void removeSeed(std::string_view seed_dir) {
  for (const char* name : {"user-data", "meta-data"}) {
    const std::string path = joinPath(seed_dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Warn(
          "could not remove the cloud-init seed; it will outrank this host's real datasource on "
          "the next boot",
          {{"path", path}, {"error", pathError("remove", path, errno)}});
    }
  }
}

errors::Status runCloudInitWith(const context::Context& ctx, const commandRunner& command,
                                run::Program program, std::FILE* out, std::FILE* err) {
  const std::vector<std::vector<std::string>> stages = {
      {"init", "--local"}, {"init"}, {"modules", "--mode=config"}, {"modules", "--mode=final"}};
  for (const auto& args : stages) {
    const std::string shown = fmt::format("[{}]", fmt::join(args, " "));
    // A cancelled enrolment starts no further stage.
    if (auto done = ctx.Err(); !done.ok()) {
      return errors::Format("cloud-init {}: {}", shown, done.error());
    }
    run::Outcome outcome = command(ctx, kCloudInitStageLimit, std::nullopt, "", program, args);
    if (outcome.result) {
      // Best effort: the stage's own output is informative, its status decides.
      writeAll(out, outcome.result->Stdout);
      writeAll(err, outcome.result->Stderr);
    }
    if (outcome.status.ok()) continue;
    if (outcome.result && outcome.result->ExitCode == 2) {
      log::Warn("cloud-init reported recoverable errors", {{"stage", args.front()}});
      continue;
    }
    return errors::Format("cloud-init {}: {}", shown, outcome.status.error());
  }
  return errors::Ok();
}

errors::Status runCloudInit(const context::Context& ctx) {
  return runCloudInitWith(ctx, run::CommandWith, hostpaths::Get().CloudInit, stdout, stderr);
}

errors::Status applyBootstrap(const context::Context& ctx, std::string_view host_id,
                              const EnrollOptions& options, const protocol::Bootstrap& bootstrap,
                              const signing::PublicKey& key, std::FILE* out, std::FILE* err) {
  const bootstrapRecord record{.name = bootstrap.name,
                               .version = bootstrap.version,
                               .body = bootstrap.body,
                               .signer_key_id = key.key_id,
                               .verified_against = std::string(signing::kTrustedSignersPath),
                               .applied_at = text::Time::Now()};
  ASSIGN_OR_RETURN(std::string encoded, encodeBootstrapRecord(record));
  const std::string path = recordPath(options.state_dir);
  errors::Status created = errors::Ok();
  if (auto dir = openStateDir(options.state_dir); !dir.ok()) {
    created = dir.error();
  } else {
    created = writeFileExclusiveIn(*dir, kBootstrapRecordFile, encoded, 0600);
  }
  if (!created.ok()) {
    if (errors::Is(created.error(), sys::ErrExist)) {
      return errors::Format(
          "agent: another enrolment recorded a bootstrap at {} first; this host applies a "
          "template at most once and nothing has executed here: {}",
          path, created.error());
    }
    return errors::Format("agent: recording the bootstrap before applying it: {}", created.error());
  }
  printBestEffort(
      out, fmt::format("Recorded the template in {}; applying it via cloud-init now.\n", path));
  log::Info("bootstrap recorded before execution",
            {{"template", bootstrap.name}, {"version", bootstrap.version}, {"record", path}});

  const std::string seed_dir =
      options.seed_dir.empty() ? hostpaths::Get().SeedDir : options.seed_dir;
  struct seedRemover {
    const std::string& dir;
    ~seedRemover() { removeSeed(dir); }
  } remover{seed_dir};

  if (auto seeded = writeSeed(seed_dir, host_id, bootstrap.body); !seeded.ok()) {
    return errors::Format(
        "{}\nThe record at {} stands: nothing has executed, and this host will not accept another "
        "bootstrap",
        seeded.error(), path);
  }
  const errors::Status ran =
      options.run_cloud_init
          ? options.run_cloud_init(ctx)
          : runCloudInitWith(ctx, run::CommandWith, hostpaths::Get().CloudInit, out, err);
  if (!ran.ok()) {
    return errors::Format(
        "agent: cloud-init did not complete: {}\nThe record at {} is the statement of what was "
        "attempted; the machine may be partially configured, and this host will not accept another "
        "bootstrap",
        ran.error(), path);
  }
  printBestEffort(out,
                  fmt::format("Bootstrap template {} applied.\n", text::Quote(bootstrap.name)));
  log::Info("bootstrap applied", {{"template", bootstrap.name}, {"version", bootstrap.version}});
  return errors::Ok();
}

}  // namespace korvane::agent
