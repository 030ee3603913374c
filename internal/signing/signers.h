// Trusted-signers files: the keys a host obeys, and signature checks made
// against them.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing {

// "signing: no trusted signer produced this signature"
extern const errors::Error ErrNoTrustedSigner;
// "signing: no trusted signers configured"
extern const errors::Error ErrNoSignersConfigured;

inline constexpr std::string_view kTrustedSignersPath = "/etc/korvane/trusted-signers";

// Longest line, line feed included.
inline constexpr size_t kMaxSignersLineBytes = 1 << 20;

// The keys of one trusted-signers file, in file order, and where they came
// from. Immutable; copies share the keys. A default-constructed set is the
// absent set: empty, with the source "none".
class SignerSet {
 public:
  SignerSet() = default;

  bool Empty() const { return Len() == 0; }
  size_t Len() const { return data_ ? data_->keys.size() : 0; }
  std::string Source() const { return data_ ? data_->source : "none"; }
  std::span<const PublicKey> Keys() const;

  // The first key, in file order, that verifies signature over message.
  // ErrNoSignersConfigured for an empty set, ErrNoTrustedSigner when no key
  // verifies.
  errors::Result<PublicKey> Verify(std::string_view message, std::string_view signature) const;

 private:
  struct data {
    std::vector<PublicKey> keys;
    std::string source;
  };
  explicit SignerSet(std::shared_ptr<const data> d) : data_(std::move(d)) {}
  friend SignerSet makeSignerSet(std::vector<PublicKey> keys, std::string source);

  std::shared_ptr<const data> data_;
};

// Reads a trusted-signers file: one "<algorithm> <base64 key> <key-id>
// [<backend>]" per line, Unicode white space around lines and between fields,
// blank lines and lines starting with "#" ignored, key ids unique, lines at
// most kMaxSignersLineBytes including the line feed. Messages name source
// and the line number. The first fault ends the parse.
errors::Result<SignerSet> ParseSigners(std::istream& in, std::string_view source);
errors::Result<SignerSet> ParseSigners(std::string_view content, std::string_view source);

// The set of the file at path; an absent file gives an empty set whose
// source is the path followed by " (absent)".
errors::Result<SignerSet> LoadSignersFrom(const std::string& path);

// LoadSignersFrom(kTrustedSignersPath).
errors::Result<SignerSet> LoadTrustedSigners();

// Checks a fresh signature against the signer's own public key, so that a
// signature no host would accept never leaves the process.
errors::Status SelfCheck(const Signer& signer, std::string_view message,
                         std::string_view signature);

}  // namespace korvane::signing
