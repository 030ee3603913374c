// OpenSSH public-key blobs, read through the bounds-checked cursor.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/signing/internal.h"
#include "internal/text/text.h"
#include "internal/wire/wire.h"

namespace korvane::signing {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

errors::Error sshError(std::string_view what) {
  return errors::Error(fmt::format("ssh: {}", what));
}

errors::Error truncated(std::string_view type) {
  return errors::Error(fmt::format("ssh: truncated {} key", type));
}

// An RFC 4251 mpint that must be positive: two's complement, minimal.
bool readPositiveMPInt(wire::Reader& in, std::string* out) {
  std::string_view v;
  // The empty string is the mpint form of zero, which is not positive; refusing it here also makes
  // the look at v[0] below valid.
  if (!in.ReadLengthPrefixed(&v) || v.empty()) return false;
  if (static_cast<uint8_t>(v[0]) & 0x80) return false;  // negative
  if (v[0] == 0) {
    // A leading zero byte may only keep a set top bit from reading as a sign. So 00 80 is 128 and
    // passes, 00 7f fails because 7f alone says the same, and a lone 00 fails on its size before
    // v[1] is touched.
    if (v.size() == 1 || (static_cast<uint8_t>(v[1]) & 0x80) == 0) return false;  // not minimal
    // The caller gets the bare unsigned magnitude: 00 80 is stored as the single byte 80.
    v.remove_prefix(1);
  }
  *out = std::string(v);
  return true;
}

struct sshCurve {
  std::string_view name;   // as in the key type and the blob
  std::string_view curve;  // as messages print it
};

constexpr sshCurve kSSHCurves[] = {
    {"nistp256", "P-256"},
    {"nistp384", "P-384"},
    {"nistp521", "P-521"},
};

// The curve name comes apart from the type because a security key's type does not end in it:
// "ecdsa-sha2-nistp256" yields "nistp256" by cutting the prefix, while the sk- caller passes it
// outright. The type itself serves only the messages.
errors::Result<Key> readECDSA(wire::Reader& in, std::string_view type, std::string_view name) {
  const sshCurve* curve = nullptr;
  for (const sshCurve& c : kSSHCurves) {
    if (c.name == name) curve = &c;
  }
  if (curve == nullptr) return sshError(fmt::format("unknown curve in key type {}", type));
  std::string_view blob_curve, point;
  if (!in.ReadLengthPrefixed(&blob_curve) || !in.ReadLengthPrefixed(&point)) {
    return truncated(type);
  }
  // The blob states its curve twice, in the type and in this field. A "ecdsa-sha2-nistp256" type
  // followed by "nistp384" is refused here, before the point is interpreted on either curve.
  if (blob_curve != curve->name) return sshError("curve name does not match the key type");
  auto key = ECDSAPublicKey::FromPoint(curve->curve, point);
  if (!key.ok()) return errors::Format("ssh: {}", key.error());
  return Key(std::move(key).value());
}

template <class EdKey>
errors::Result<Key> readEdwards(wire::Reader& in, std::string_view type) {
  std::string_view bytes;
  if (!in.ReadLengthPrefixed(&bytes)) return truncated(type);
  EdKey key;
  // The length must match exactly, since the loop below is bounded by the input: a longer string
  // would write past key.bytes and a shorter one would leave its tail unset.
  if (bytes.size() != key.bytes.size()) return sshError(fmt::format("bad {} key length", type));
  for (size_t i = 0; i < bytes.size(); ++i) key.bytes[i] = static_cast<uint8_t>(bytes[i]);
  return Key(key);
}

// The fields that follow the type name of a plain (non-certificate) key.
errors::Result<Key> readKeyFields(wire::Reader& in, std::string_view type) {
  if (type == "ssh-rsa") {
    RSAPublicKey key;
    // The reads follow the wire order, exponent before modulus, and || keeps them in that order;
    // swapping them would silently exchange the two values.
    if (!readPositiveMPInt(in, &key.e) || !readPositiveMPInt(in, &key.n)) {
      return sshError("malformed ssh-rsa key");
    }
    return Key(std::move(key));
  }
  if (type == "ssh-dss") {
    DSAPublicKey key;
    if (!readPositiveMPInt(in, &key.p) || !readPositiveMPInt(in, &key.q) ||
        !readPositiveMPInt(in, &key.g) || !readPositiveMPInt(in, &key.y)) {
      return sshError("malformed ssh-dss key");
    }
    return Key(std::move(key));
  }
  if (type == "ssh-ed25519") return readEdwards<Ed25519PublicKey>(in, type);
  if (type == "ssh-ed448") return readEdwards<Ed448PublicKey>(in, type);
  if (type == "sk-ssh-ed25519@openssh.com") {
    auto key = readEdwards<Ed25519PublicKey>(in, type);
    std::string_view application;
    // The application string is read and dropped, but it has to be consumed or parseBlob would see
    // it as trailing data. Testing key.ok() first lets an earlier, more exact error through.
    if (key.ok() && !in.ReadLengthPrefixed(&application)) return truncated(type);
    return key;
  }
  constexpr std::string_view kECDSAPrefix = "ecdsa-sha2-";
  if (type.starts_with(kECDSAPrefix)) {
    return readECDSA(in, type, type.substr(kECDSAPrefix.size()));
  }
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    auto key = readECDSA(in, type, "nistp256");
    std::string_view application;
    if (key.ok() && !in.ReadLengthPrefixed(&application)) return truncated(type);
    return key;
  }
  return sshError(fmt::format("unknown key type {}", text::QuoteExcerpt(type)));
}

// Declared ahead because parseBlob and readCertificate call each other. The flag bounds that
// recursion: the inner call passes false, so it goes one level deep at most.
errors::Result<Key> parseBlob(std::string_view blob, bool allow_certificate);

// A certificate's body after its type name. It is read in full so that only
// a well-formed certificate is reported as one.
errors::Status readCertificate(wire::Reader& in, std::string_view type) {
  const std::string_view key_type = type.substr(0, type.size() - kCertSuffix.size());
  std::string_view nonce, key_id, principals, critical, extensions, reserved, ca_key;
  wire::Reader signature;
  uint64_t serial = 0, valid_after = 0, valid_before = 0;
  uint32_t cert_type = 0;
  if (!in.ReadLengthPrefixed(&nonce)) return truncated(type);
  // This read also moves the cursor past the key's fields to the serial number. The key itself is
  // not handed on; only its failure matters.
  auto key = readKeyFields(in, key_type);
  if (!key.ok()) return std::move(key).error();
  if (!in.ReadU64(&serial) || !in.ReadU32(&cert_type) || !in.ReadLengthPrefixed(&key_id) ||
      !in.ReadLengthPrefixed(&principals) || !in.ReadU64(&valid_after) ||
      !in.ReadU64(&valid_before) || !in.ReadLengthPrefixed(&critical) ||
      !in.ReadLengthPrefixed(&extensions) || !in.ReadLengthPrefixed(&reserved) ||
      !in.ReadLengthPrefixed(&ca_key) || !in.ReadLengthPrefixed(&signature)) {
    return truncated(type);
  }
  // The signing key is a plain key; a certificate cannot sign a certificate.
  auto signer = parseBlob(ca_key, /*allow_certificate=*/false);
  if (!signer.ok())
    return errors::Format("ssh: certificate signed by a bad key: {}", signer.error());
  // The signature was read as a cursor of its own, so these two strings are bounded by its field
  // and cannot run on into the rest of the blob.
  std::string_view format, sig_blob;
  if (!signature.ReadLengthPrefixed(&format) || !signature.ReadLengthPrefixed(&sig_blob)) {
    return sshError("malformed certificate signature");
  }
  return errors::Ok();
}

errors::Result<Key> parseBlob(std::string_view blob, bool allow_certificate) {
  wire::Reader in(blob);
  std::string_view type;
  if (!in.ReadLengthPrefixed(&type)) return sshError("truncated key type");
  if (type.ends_with(kCertSuffix)) {
    if (!allow_certificate) return sshError("a certificate cannot stand for a key here");
    RETURN_IF_ERROR(readCertificate(in, type));
    if (!in.Empty()) return sshError("trailing data after the certificate");
    // Even a well-formed certificate ends in an error, so a successful result is always a plain
    // key.
    return errors::Error("signing: OpenSSH key does not expose an underlying crypto key");
  }
  auto key = readKeyFields(in, type);
  if (!key.ok()) return key;
  if (!in.Empty()) return sshError("trailing data after the key");
  return key;
}

}  // namespace

errors::Result<Key> parseSSHWireFormat(std::string_view blob) {
  return parseBlob(blob, /*allow_certificate=*/true);
}

// Returns the type name of a key whose blob starts with an "sk-" type, and an empty string for
// other types, bad base64 or a truncated name. The fields after the name are not looked at. The
// result is a copy because type points into raw, which dies on return.
std::string SecurityKeyType(const PublicKey& key) {
  auto raw = crypto::Base64Decode(key.encoded);
  if (!raw.ok()) return "";
  wire::Reader in(*raw);
  std::string_view type;
  if (!in.ReadLengthPrefixed(&type) || !type.starts_with("sk-")) return "";
  return std::string(type);
}

}  // namespace korvane::signing
