// The provisioning template's side before anything runs: the once-only
// record's format and interlock, and the verification against the host's
// trusted signers.
#include <fmt/format.h>

#include <optional>

#include "internal/agent/bootstrap.h"
#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/member.h"
#include "internal/jsonio/value.h"
#include "internal/log/log.h"
#include "internal/protocol/signed.h"
#include "internal/sys/sys.h"
#include "internal/text/ascii.h"
#include "internal/text/quote.h"

namespace korvane::agent {

const errors::Error ErrNoTrustAnchor("agent: no trusted signers");

namespace {

// The record holds the template body in full; anything far beyond a
// cloud-init user-data size is not a record this tool wrote.
constexpr size_t kMaxBootstrapRecord = 64 << 20;

// The recorded instant to the second, in the offset the record was written
// with; s has already parsed as RFC 3339.
std::string wholeSecondsInOwnOffset(std::string_view s) {
  std::string out(s.substr(0, 19));
  out[10] = text::AsciiToUpper(out[10]);
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && text::AsciiIsDigit(s[i])) ++i;
  }
  std::string offset(s.substr(i));
  if (offset == "z") offset = "Z";
  return out + offset;
}

struct recordedTemplate {
  std::string name;
  std::string applied_at;
};

// Nothing when the text is not a bootstrap record with a name: a record
// whose members have other types does not decode.
std::optional<recordedTemplate> decodeRecord(std::string_view content) {
  auto parsed = jsonio::Parse(content);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const jsonio::Value& v = *parsed;
  // Absent or null, the instant is the zero time.
  recordedTemplate out{.name = "", .applied_at = "0001-01-01T00:00:00Z"};
  std::string unused;
  std::optional<int64_t> version;
  const bool typed = jsonio::ReadString(v, "name", out.name).ok() &&
                     jsonio::ReadString(v, "body", unused).ok() &&
                     jsonio::ReadString(v, "signerKeyId", unused).ok() &&
                     jsonio::ReadString(v, "verifiedAgainst", unused).ok() &&
                     jsonio::ReadString(v, "appliedAt", out.applied_at).ok() &&
                     jsonio::ReadInteger(v, "version", version).ok();
  if (!typed || out.name.empty() || !text::ParseRFC3339(out.applied_at).ok()) return std::nullopt;
  out.applied_at = wholeSecondsInOwnOffset(out.applied_at);
  return out;
}

}  // namespace

std::string bootstrapRecordPath(std::string_view state_dir) {
  return joinPath(state_dir, kBootstrapRecordFile);
}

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
  const std::string path = bootstrapRecordPath(state_dir);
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
  auto key = protocol::VerifyTemplate(bootstrap, *signers);
  if (!key.ok()) {
    const auto* fault = errors::As<protocol::SignatureFault>(key.error());
    switch (fault != nullptr ? fault->step : protocol::SignatureFault::Step::kTrust) {
      case protocol::SignatureFault::Step::kDecode:
        return decodeSignature(bootstrap.signature).error();
      case protocol::SignatureFault::Step::kPayload:
        return errors::Format("agent: canonicalising the bootstrap template: {}", key.error());
      case protocol::SignatureFault::Step::kTrust:
        break;
    }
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

}  // namespace korvane::agent
