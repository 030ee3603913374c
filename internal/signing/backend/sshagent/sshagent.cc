/*
 * Turns the text after "ssh-agent:" into a Signer whose private key stays in the agent. open
 * checks the reference and SSH_AUTH_SOCK before it dials, lists the agent's keys, classifies them,
 * lets choose pick one and settles the key id, then hands the same connection to an agentSigner.
 * Each signature the agent returns is unpacked by hostSignature into the form hosts verify and
 * self-checked before the caller sees it. A mutex keeps the exchanges on that connection apart.
 * inspect takes the same path as open, so a reference resolves to the same key, or fails with the
 * same error, for both.
 */
#include "internal/signing/backend/sshagent/sshagent.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/sshagent/agent.h"
#include "internal/signing/signers.h"
#include "internal/text/quote.h"
#include "internal/wire/wire.h"

namespace korvane::signing::backend::sshagent {
namespace {

constexpr std::string_view kBackendName = "ssh-agent";
constexpr std::string_view kFingerprintPrefix = "SHA256:";
// Each of these two names serves both as the key type at the head of a public-key blob and as the
// format name at the head of a signature, so one constant is compared in both places.
constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::string_view kP256Type = "ecdsa-sha2-nistp256";
constexpr size_t kP256ComponentBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;

// The text goes in as an argument and not as a format string, so braces in a key's comment or type
// stay literal.
errors::Error agentError(std::string_view what) {
  return errors::Error(fmt::format("ssh-agent: {}", what));
}

// One key the agent listed, as the reference and messages speak of it.
struct listedKey {
  Identity identity;
  std::string type;                             // the blob's key type, as the agent wrote it
  std::string fingerprint;                      // SHA256:...
  std::optional<signing::Algorithm> algorithm;  // set when korvane can sign with it
};

// A blob without a readable type gives an empty one, which matches neither supported name: the key
// then counts as unusable, and the listing as a whole still succeeds.
std::string blobType(std::string_view blob) {
  wire::Reader in(blob);
  std::string_view type;
  if (!in.ReadLengthPrefixed(&type)) return "";
  return std::string(type);
}

listedKey classify(Identity identity) {
  listedKey k;
  // Type and fingerprint are both read from the blob before identity is moved into the result
  // below.
  k.type = blobType(identity.blob);
  k.fingerprint = Fingerprint(identity.blob);
  // For other types algorithm stays unset, and that is the one test of usability that choose and
  // usableList apply.
  if (k.type == kEd25519Type) k.algorithm = signing::Algorithm(kEd25519);
  if (k.type == kP256Type) k.algorithm = signing::Algorithm(kECDSAP256);
  k.identity = std::move(identity);
  return k;
}

// Why korvane cannot sign with a key of this type, in one clause.
std::string whyUnusable(const listedKey& k) {
  const std::string type = text::Quote(k.type);
  // A security-key certificate would match this test and the next. This one comes first because
  // naming the plain key it certifies would not help there.
  if (k.type.starts_with("sk-")) {
    return fmt::format(
        "is a security-key key ({}): the authenticator signs a structure of its own around the "
        "data (its flags and counter), never the payload itself, so no host could verify it",
        type);
  }
  if (k.type.ends_with("-cert-v01@openssh.com")) {
    return fmt::format("is a certificate ({}); name the plain key it certifies instead", type);
  }
  return fmt::format(
      "is a {} key; korvane signs with Ed25519 (ssh-ed25519) and ECDSA P-256 "
      "(ecdsa-sha2-nistp256) only",
      type);
}

std::string referenceOf(const listedKey& k) {
  // The fingerprint already carries "SHA256:", so with the scheme in front the text can be given
  // back to open as a reference. The quoted comment after it only helps a reader tell keys apart.
  std::string ref = fmt::format("{}:{}", kScheme, k.fingerprint);
  if (!k.identity.comment.empty()) ref += " (" + text::Quote(k.identity.comment) + ")";
  return ref;
}

std::string usableList(const std::vector<listedKey>& keys) {
  std::vector<std::string> refs;
  for (const listedKey& k : keys) {
    if (k.algorithm) refs.push_back(referenceOf(k));
  }
  if (refs.empty()) return "it holds no Ed25519 or ECDSA P-256 key";
  return fmt::format("its usable keys: {}", fmt::join(refs, ", "));
}

// With a fingerprint, only the key that matches it will do; without one, the agent must hold
// exactly one usable key. A key that is returned has its algorithm set, which open and agentSigner
// rely on when they dereference it.
errors::Result<listedKey> choose(std::vector<listedKey> keys, std::string_view fingerprint) {
  if (!fingerprint.empty()) {
    for (listedKey& k : keys) {
      if (k.fingerprint != fingerprint) continue;
      // A match that cannot sign ends the search here, so the user learns why that key is refused
      // and is not told that it is missing.
      if (!k.algorithm)
        return agentError(fmt::format("the key {} {}", k.fingerprint, whyUnusable(k)));
      return std::move(k);
    }
    return agentError(fmt::format("no key in the agent has the fingerprint {}; {}",
                                  text::Quote(fingerprint), usableList(keys)));
  }
  std::vector<listedKey> usable;
  std::vector<std::string> others;
  for (listedKey& k : keys) {
    if (k.algorithm) {
      // Usable keys are moved out and the others are reduced to text, so the messages below read
      // usable and others and no longer touch keys.
      usable.push_back(std::move(k));
    } else {
      others.push_back(fmt::format("{} {}", k.fingerprint, text::Quote(k.type)));
    }
  }
  // Unusable keys do not make the choice ambiguous: an agent with one RSA and one Ed25519 key
  // gives the Ed25519 key.
  if (usable.size() == 1) return std::move(usable.front());
  if (usable.empty()) {
    return agentError(
        fmt::format("the agent holds no Ed25519 or ECDSA P-256 key{}; add one with ssh-add",
                    others.empty() ? std::string(" (it holds no key at all)")
                                   : fmt::format(" (it holds {})", fmt::join(others, ", "))));
  }
  std::vector<std::string> refs;
  for (const listedKey& k : usable) refs.push_back(referenceOf(k));
  return agentError(fmt::format("the agent holds {} usable keys; name one in the reference: {}",
                                usable.size(), fmt::join(refs, ", ")));
}

errors::Result<std::string> keyIDFor(const listedKey& k, std::string_view given) {
  if (!given.empty()) {
    // open has checked a given id before dialling; the check here lets this function keep the rule
    // whoever calls it.
    RETURN_IF_ERROR(ValidateKeyID(given));
    return std::string(given);
  }
  const std::string& comment = k.identity.comment;
  const std::string example = fmt::format("{}:{}#ops-agent-1", kScheme, k.fingerprint);
  if (comment.empty()) {
    return agentError(fmt::format(
        "the key {} has no comment to serve as its key id; add #<key id> to the reference: {}",
        k.fingerprint, example));
  }
  // A comment that is one printable word is the key id hosts list it under.
  bool printable = true;
  for (char ch : comment) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
    // 0x20. The cast lets them through to ValidateKeyID, while a space, as in "ops p256", still
    // fails.
    const auto c = static_cast<unsigned char>(ch);
    printable = printable && c > 0x20 && c != 0x7f;
  }
  if (!printable || !ValidateKeyID(comment).ok()) {
    return agentError(fmt::format(
        "the key {} has the comment {}, which is not a key id (one word, no white space); add "
        "#<key id> to the reference: {}",
        k.fingerprint, text::Quote(comment), example));
  }
  return comment;
}

// An SSH mpint of at most size bytes of magnitude, left-padded to size.
bool readComponent(wire::Reader& in, size_t size, std::string* out) {
  std::string_view v;
  if (!in.ReadLengthPrefixed(&v) || v.empty()) return false;
  // The top bit of the first byte is an mpint's sign, and neither half of a signature can be
  // negative.
  if (static_cast<uint8_t>(v[0]) & 0x80) return false;  // negative
  // A magnitude whose top bit is set gets a zero byte in front to keep it positive, so a 32-byte
  // value may arrive as 33 bytes. That one byte is dropped before the length is judged.
  if (v[0] == 0 && v.size() > 1) v.remove_prefix(1);
  // This must come before the padding, whose count size - v.size() is unsigned and would wrap. A
  // 31-byte value passes and gains one zero byte in front.
  if (v.size() > size) return false;
  *out = std::string(size - v.size(), '\0') + std::string(v);
  return true;
}

// The agent's signature blob as the bytes hosts verify: the raw 64 bytes of
// Ed25519, or the DER form of an ECDSA signature.
errors::Result<std::string> hostSignature(std::string_view key_type, std::string_view blob) {
  wire::Reader in(blob);
  std::string_view format, signature;
  // The blob is exactly two strings, format and signature; bytes left over make it malformed just
  // as a short read does.
  if (!in.ReadLengthPrefixed(&format) || !in.ReadLengthPrefixed(&signature) || !in.Empty()) {
    return agentError("the agent's signature is malformed");
  }
  // For both supported types the signature's format has the same name as the key type, so plain
  // equality is enough.
  if (format != key_type) {
    return agentError(fmt::format("the agent signed with {}, not with the key's own {}",
                                  text::Quote(format), key_type));
  }
  if (key_type == kEd25519Type) {
    if (signature.size() != kEd25519SignatureBytes) {
      return agentError(
          fmt::format("the agent's Ed25519 signature is {} bytes, not 64", signature.size()));
    }
    return std::string(signature);
  }
  // For ECDSA the signature string is a container of its own, holding the mpints r and s, and so
  // needs a second reader.
  wire::Reader parts(signature);
  std::string r, s;
  if (!readComponent(parts, kP256ComponentBytes, &r) ||
      !readComponent(parts, kP256ComponentBytes, &s) || !parts.Empty()) {
    return agentError("the agent's ECDSA signature is malformed");
  }
  // Both halves are padded to 32 bytes, so r + s is 64 bytes and s starts at byte 32 however short
  // the mpints were.
  auto der = crypto::ECDSASignatureFromRS(r + s, kP256ComponentBytes);
  if (!der.ok()) return errors::Format("ssh-agent: the agent's ECDSA signature: {}", der.error());
  return std::move(der).value();
}

class agentSigner final : public Signer {
 public:
  agentSigner(Connection conn, listedKey key, std::string key_id, Key public_key,
              std::string socket)
      : conn_(std::move(conn)),
        key_(std::move(key)),
        key_id_(std::move(key_id)),
        public_(std::move(public_key)),
        socket_(std::move(socket)) {}

  signing::Algorithm Algorithm() const override { return *key_.algorithm; }
  std::string Backend() const override { return std::string(kBackendName); }
  // One connection to the agent carries one request and its answer at a time.
  size_t MaxInFlight() const override { return 1; }
  errors::Status Close() override {
    // Taking the lock makes Close wait for an exchange in progress, so the descriptor is not
    // dropped while Sign is using it.
    std::lock_guard lock(mu_);
    conn_.Close();
    return errors::Ok();
  }
  std::string KeyID() const override { return key_id_; }
  Key Public() const override { return public_; }
  std::optional<std::string> Reference() const override {
    return fmt::format(
        "the SSH agent at {}, key {}; a key added with ssh-add -c asks for confirmation at "
        "every signature",
        socket_, key_.fingerprint);
  }

  // An agent is one device: one signature at a time over the one connection.
  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    RETURN_IF_ERROR(ctx.Err());
    std::string blob;
    {
      // The lock covers the exchange alone; unpacking and self-checking work on the local blob and
      // need no connection.
      std::lock_guard lock(mu_);
      auto answer = conn_.Sign(ctx, key_.identity.blob, payload);
      if (!answer.ok()) {
        // A refusal means the agent is there but would not sign, so the likely causes are added.
        // Other errors, such as an ended context, go back as they came.
        if (errors::Is(answer.error(), ErrAgentRefused)) {
          return errors::Format(
              "{} with {}: a key added with ssh-add -c needs a confirmation that was declined or "
              "could not be asked (no SSH_ASKPASS), or the agent is locked",
              answer.error(), key_.fingerprint);
        }
        return std::move(answer).error();
      }
      blob = std::move(answer).value();
    }
    ASSIGN_OR_RETURN(std::string signature, hostSignature(key_.type, blob));
    // An agent that signs with another key must not produce a request every
    // host would refuse.
    RETURN_IF_ERROR(SelfCheck(*this, payload, signature));
    return signature;
  }

 private:
  // Guards conn_. The fields after it are set in the constructor and not changed later, so the
  // accessors read them without the lock.
  std::mutex mu_;
  Connection conn_;
  listedKey key_;
  std::string key_id_;
  Key public_;
  std::string socket_;
};

errors::Result<std::unique_ptr<Signer>> open(const context::Context& ctx, std::string_view rest,
                                             const PassphraseFunc&) {
  // "SHA256:AAAA#x" splits into the selector "SHA256:AAAA" and the key id "x"; "#fleet-1" leaves
  // the selector empty, which later means the agent's only usable key.
  const SplitID split = SplitKeyID(rest);
  const std::string_view selector = split.rest;
  if (!selector.empty() &&
      (!selector.starts_with(kFingerprintPrefix) || selector.size() == kFingerprintPrefix.size())) {
    return agentError(fmt::format(
        "{} is not a key fingerprint; write ssh-agent:SHA256:<fingerprint> as ssh-add -l prints "
        "it, or ssh-agent: alone for the agent's only Ed25519 or ECDSA P-256 key",
        text::Quote(selector)));
  }
  if (!split.key_id.empty()) RETURN_IF_ERROR(ValidateKeyID(split.key_id));
  const char* env = std::getenv("SSH_AUTH_SOCK");
  if (env == nullptr || *env == '\0') {
    return agentError(
        "SSH_AUTH_SOCK is not set, so there is no agent to ask: start one (eval \"$(ssh-agent)\") "
        "and add the key with ssh-add");
  }
  // Copied because a later change to the environment may invalidate getenv's pointer, and the
  // signer keeps the path for Reference.
  const std::string socket = env;
  ASSIGN_OR_RETURN(Connection conn, Connection::Dial(ctx, socket));
  ASSIGN_OR_RETURN(std::vector<Identity> identities, conn.ListIdentities(ctx));
  std::vector<listedKey> keys;
  for (Identity& id : identities) keys.push_back(classify(std::move(id)));
  ASSIGN_OR_RETURN(listedKey chosen, choose(std::move(keys), selector));
  ASSIGN_OR_RETURN(std::string key_id, keyIDFor(chosen, split.key_id));
  // Parsing the agent's blob here makes a malformed key fail the opening and not the first
  // signature.
  auto parsed =
      ParsePublicKey(chosen.algorithm->Text(), crypto::Base64Encode(chosen.identity.blob));
  if (!parsed.ok()) {
    return errors::Format("ssh-agent: the key {}: {}", chosen.fingerprint, parsed.error());
  }
  return std::unique_ptr<Signer>(std::make_unique<agentSigner>(
      std::move(conn), std::move(chosen), std::move(key_id), std::move(parsed).value(), socket));
}

errors::Result<PublicKey> inspect(const context::Context& ctx, std::string_view rest,
                                  const PassphraseFunc& passphrase) {
  ASSIGN_OR_RETURN(std::unique_ptr<Signer> signer, open(ctx, rest, passphrase));
  // The key is taken while the signer is still open. The status of Close can be dropped below
  // because agentSigner's Close returns Ok in every case.
  auto key = PublicKeyOf(*signer);
  (void)signer->Close();
  return key;
}

}  // namespace

std::string Fingerprint(std::string_view blob) {
  const crypto::SHA256Digest digest = crypto::SHA256(blob);
  // The 32-byte digest encodes to 44 characters, the last of them '='; the loop below strips it
  // and leaves 43.
  std::string b64 = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return std::string(kFingerprintPrefix) + b64;
}

Backend NewBackend() { return Backend{std::string(kScheme), open, inspect, {}}; }

}  // namespace korvane::signing::backend::sshagent
