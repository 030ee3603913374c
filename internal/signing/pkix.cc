// DER SubjectPublicKeyInfo (RFC 5280 4.1, RFC 5480, RFC 8410), read through
// the bounds-checked cursor and written from fixed prefixes.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/signing/internal.h"
#include "internal/wire/wire.h"

namespace korvane::signing {
namespace {

using namespace std::string_view_literals;

// Object identifiers, as the contents of their DER encoding.
constexpr std::string_view kOIDEd25519 = "\x2b\x65\x70"sv;
constexpr std::string_view kOIDEd448 = "\x2b\x65\x71"sv;
constexpr std::string_view kOIDECPublicKey = "\x2a\x86\x48\xce\x3d\x02\x01"sv;
constexpr std::string_view kOIDRSA = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"sv;
constexpr std::string_view kOIDDSA = "\x2a\x86\x48\xce\x38\x04\x01"sv;

// Ties the contents of a curve's OID to the name that ECDSAPublicKey::FromPoint is given for it.
struct namedCurve {
  std::string_view oid;
  std::string_view name;
};

// ecKey compares whole OIDs with these rows, so a new curve for reading needs just another row
// here. Writing is separate: marshalPKIX has an EC header for P-256 alone.
constexpr namedCurve kNamedCurves[] = {
    {"\x2a\x86\x48\xce\x3d\x03\x01\x07"sv, "P-256"},
    {"\x2b\x81\x04\x00\x22"sv, "P-384"},
    {"\x2b\x81\x04\x00\x23"sv, "P-521"},
    {"\x2b\x81\x04\x00\x21"sv, "P-224"},
};

// The header of each DER form the system writes, up to the key bytes.
constexpr std::string_view kEd25519Prefix = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00"sv;
// The DER lengths are part of these bytes, so the header is right only in front of an uncompressed
// P-256 point. A point of another size would leave the lengths disagreeing with the data.
constexpr std::string_view kP256Prefix =
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00"sv;

errors::Error malformed(std::string_view what) {
  return errors::Error(fmt::format("pkix: {}", what));
}

// One body serves both Edwards key types because the expected length comes from EdKey's own bytes
// array. The parameters must be absent, as RFC 8410 requires, so even an explicit NULL is refused.
template <class EdKey>
errors::Result<Key> edwardsKey(bool has_params, std::string_view bits) {
  EdKey key;
  if (has_params) return malformed("Edwards-curve key with parameters");
  if (bits.size() != key.bytes.size()) return malformed("Edwards-curve key of the wrong length");
  for (size_t i = 0; i < bits.size(); ++i) key.bytes[i] = static_cast<uint8_t>(bits[i]);
  return Key(key);
}

// The parameters must be a single OID and nothing more, which rules out curves spelled out field
// by field as well as trailing bytes.
errors::Result<Key> ecKey(wire::Reader& params, std::string_view bits) {
  std::string_view oid;
  if (!params.ReadDerElement(wire::kDerObjectIdentifier, &oid) || !params.Empty()) {
    return malformed("EC key without a named curve");
  }
  for (const namedCurve& c : kNamedCurves) {
    if (c.oid != oid) continue;
    // Judging the point itself is left to FromPoint; its error is passed on under the same "pkix:
    // " prefix that malformed adds.
    auto key = ECDSAPublicKey::FromPoint(c.name, bits);
    if (!key.ok()) return errors::Format("pkix: {}", key.error());
    return Key(std::move(key).value());
  }
  return malformed("EC key on an unsupported curve");
}

errors::Result<Key> rsaKey(wire::Reader& params, std::string_view bits) {
  std::string_view null;
  // The NULL has to be there and be empty: the parameter bytes 05 00 pass, while missing
  // parameters fail at the read.
  if (!params.ReadDerElement(wire::kDerNull, &null) || !null.empty() || !params.Empty()) {
    return malformed("RSA key without NULL parameters");
  }
  // For RSA the bit string wraps a second DER structure, a SEQUENCE of modulus and exponent, so it
  // gets a reader of its own. A zero in either place is refused; the sv suffix matters there,
  // since a plain "\0" would turn into an empty view.
  wire::Reader in(bits), seq;
  std::string_view n, e;
  if (!in.ReadDerElement(wire::kDerSequence, &seq) || !in.Empty() ||
      !seq.ReadDerUnsignedInteger(&n) || !seq.ReadDerUnsignedInteger(&e) || !seq.Empty() ||
      n == "\0"sv || e == "\0"sv) {
    return malformed("RSA key");
  }
  return Key(RSAPublicKey{std::string(n), std::string(e)});
}

// The values are split between two places: p, q and g come from the algorithm parameters, and y
// alone is in the bit string.
errors::Result<Key> dsaKey(wire::Reader& params, std::string_view bits) {
  wire::Reader seq, in(bits);
  std::string_view p, q, g, y;
  if (!params.ReadDerElement(wire::kDerSequence, &seq) || !params.Empty() ||
      !seq.ReadDerUnsignedInteger(&p) || !seq.ReadDerUnsignedInteger(&q) ||
      !seq.ReadDerUnsignedInteger(&g) || !seq.Empty() || !in.ReadDerUnsignedInteger(&y) ||
      !in.Empty()) {
    return malformed("DSA key");
  }
  return Key(DSAPublicKey{std::string(p), std::string(q), std::string(g), std::string(y)});
}

}  // namespace

// Unwraps SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING } and hands the parameters and key
// bytes to the reader for that OID. The || chain must keep its order, because a later read uses a
// cursor that an earlier one filled. Bytes left over after the key or inside the outer SEQUENCE
// are errors.
errors::Result<Key> ParsePKIXPublicKey(std::string_view der) {
  wire::Reader in(der), spki, algorithm, params;
  std::string_view oid, bit_string;
  if (!in.ReadDerElement(wire::kDerSequence, &spki) || !in.Empty() ||
      !spki.ReadDerElement(wire::kDerSequence, &algorithm) ||
      !spki.ReadDerElement(wire::kDerBitString, &bit_string) || !spki.Empty() ||
      !algorithm.ReadDerElement(wire::kDerObjectIdentifier, &oid)) {
    return malformed("not a DER SubjectPublicKeyInfo");
  }
  const bool has_params = !algorithm.Empty();
  // The OID has been consumed by now, so this cursor starts at the parameters. What may stand
  // there differs by algorithm and is checked by the per-key functions.
  params = algorithm;
  // Every key kind here is a whole number of bytes.
  if (bit_string.empty() || bit_string[0] != 0) return malformed("bit string with unused bits");
  // The first content byte of a BIT STRING counts its unused bits and is not key data: a 32-byte
  // Ed25519 key arrives as 33 bytes, a zero and then the key.
  const std::string_view bits = bit_string.substr(1);
  if (oid == kOIDEd25519) return edwardsKey<Ed25519PublicKey>(has_params, bits);
  if (oid == kOIDEd448) return edwardsKey<Ed448PublicKey>(has_params, bits);
  if (oid == kOIDECPublicKey) return ecKey(params, bits);
  if (oid == kOIDRSA) return rsaKey(params, bits);
  if (oid == kOIDDSA) return dsaKey(params, bits);
  return malformed("unknown public-key algorithm");
}

// Takes an Ed25519 or a P-256 key, the two kinds with a prefix above, though parsing accepts more.
// For a variant that holds neither Ed25519 nor ECDSA, std::get throws std::bad_variant_access.
std::string marshalPKIX(const Key& key) {
  if (const auto* ed = std::get_if<Ed25519PublicKey>(&key)) {
    std::string out(kEd25519Prefix);
    out.append(ed->bytes.begin(), ed->bytes.end());
    return out;
  }
  const auto& ec = std::get<ECDSAPublicKey>(key);
  return std::string(kP256Prefix).append(ec.Point());
}

}  // namespace korvane::signing
