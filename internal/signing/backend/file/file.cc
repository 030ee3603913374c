#include "internal/signing/backend/file/file.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/file/internal.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::file {
namespace {

constexpr std::string_view kBackendName = "file";

errors::Error unknownAlgorithm(std::string_view algorithm) {
  return errors::Format("file: {}: {}", ErrUnknownAlgorithm, text::QuoteExcerpt(algorithm));
}

errors::Status randomBytes(std::string& out, size_t n) {
  out.assign(n, '\0');
  if (auto status = crypto::RandomBytes(std::span<char>(out)); !status.ok()) {
    return errors::Format("file: reading randomness: {}", status.error());
  }
  return errors::Ok();
}

errors::Result<Key> publicKeyOf(const EVP_PKEY* key) {
  ASSIGN_OR_RETURN(std::string der, crypto::MarshalPKIXPublicKey(key));
  return ParsePKIXPublicKey(der);
}

// The members outside the box are not authenticated. A key id that is not
// one field of a trusted-signers line, or an algorithm or public key that is
// not the boxed key's, would make a signer no host can check, or a line from
// key show that names something else.
errors::Status checkKeyID(std::string_view path, const envelope& env) {
  if (env.key_id.empty()) {
    return errors::Error(fmt::format(
        "file: {} has no keyId; it is the name hosts list the key under in their trusted-signers",
        path));
  }
  auto valid = ValidateKeyID(env.key_id);
  if (!valid.ok()) return errors::Format("file: {}: {}", path, valid.error());
  return errors::Ok();
}

errors::Status checkMembers(std::string_view path, const envelope& env, const Key& held) {
  constexpr std::string_view kTail = "; refusing a file whose members disagree with its key";
  auto encoded = EncodePublicKey(held);
  if (!encoded.ok()) {
    return errors::Format(
        "file: {} holds a key no host can check ({}), while its algorithm says {}{}", path,
        encoded.error(), text::QuoteExcerpt(env.algorithm), kTail);
  }
  if (encoded->algorithm.Text() != env.algorithm) {
    return errors::Error(fmt::format("file: {} holds an {} key, while its algorithm says {}{}",
                                     path, encoded->algorithm.Text(),
                                     text::QuoteExcerpt(env.algorithm), kTail));
  }
  auto stated = ParsePublicKey(env.algorithm, env.public_key);
  if (!stated.ok() || *stated != held) {
    return errors::Error(
        fmt::format("file: {} holds a key whose public half is not its publicKey{}", path, kTail));
  }
  return errors::Ok();
}

// Holds SIGINT and SIGTERM back while the key file is written and put in
// place: an interrupt there would end the process with the temporary file
// left behind. One that arrives meanwhile is delivered when this ends.
class holdInterrupts {
 public:
  holdInterrupts() {
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGTERM);
    held_ = pthread_sigmask(SIG_BLOCK, &hold, &previous_) == 0;
  }
  ~holdInterrupts() {
    if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  holdInterrupts(const holdInterrupts&) = delete;
  holdInterrupts& operator=(const holdInterrupts&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
};

// A path whose last part is empty, "." or ".." names a directory, never a
// file that could be created; refused before any directory is made.
bool namesADirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

class fileSigner final : public Signer {
 public:
  fileSigner(std::string key_id, signing::Algorithm algorithm, crypto::PKey key, Key public_key)
      : key_id_(std::move(key_id)),
        algorithm_(std::move(algorithm)),
        private_(std::move(key)),
        public_(std::move(public_key)) {
    // A batch signs thousands of times with one key; libsodium's expanded
    // form signs in about half of OpenSSL's time. Without it (never expected
    // for a key Open checked), OpenSSL signs.
    if (crypto::IsEd25519(private_.get())) {
      if (auto fast = crypto::Ed25519SigningKey::FromPKey(private_.get()); fast.ok()) {
        ed25519_.emplace(std::move(fast).value());
      }
    }
  }

  signing::Algorithm Algorithm() const override { return algorithm_; }
  std::string Backend() const override { return std::string(kBackendName); }
  // Signing here is CPU work in this process: overlapping calls gain nothing.
  size_t MaxInFlight() const override { return 1; }
  errors::Status Close() override {
    private_.reset();
    ed25519_.reset();
    return errors::Ok();
  }
  std::string KeyID() const override { return key_id_; }
  Key Public() const override { return public_; }

  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    RETURN_IF_ERROR(ctx.Err());
    if (private_ == nullptr) return errors::Error("file: the key has been closed");
    if (algorithm_.Text() == kEd25519) return signEd25519(payload);
    if (algorithm_.Text() == kECDSAP256) return signECDSA(payload);
    return unknownAlgorithm(algorithm_.Text());
  }

 private:
  // Open has compared the file's algorithm with the key; checked again so a
  // signature is never made with a key of the other kind.
  errors::Status expectKind(bool (*is_kind)(const EVP_PKEY*)) const {
    if (is_kind(private_.get())) return errors::Ok();
    return errors::Error(fmt::format("file: the key is a {}, which cannot make {} signatures",
                                     crypto::PrivateKeyKindName(private_.get()),
                                     algorithm_.Text()));
  }

  errors::Result<std::string> signEd25519(std::string_view payload) const {
    RETURN_IF_ERROR(expectKind(crypto::IsEd25519));
    if (ed25519_) return ed25519_->Sign(payload);
    auto sig = crypto::SignEd25519(private_.get(), payload);
    if (!sig.ok()) return errors::Format("file: {}", sig.error());
    return sig;
  }

  errors::Result<std::string> signECDSA(std::string_view payload) const {
    RETURN_IF_ERROR(expectKind(crypto::IsEC));
    auto sig = crypto::SignECDSADigest(private_.get(), crypto::SHA256(payload));
    if (!sig.ok()) return errors::Format("file: {}", sig.error());
    return sig;
  }

  std::string key_id_;
  signing::Algorithm algorithm_;
  crypto::PKey private_;
  std::optional<crypto::Ed25519SigningKey> ed25519_;
  Key public_;
};

}  // namespace

errors::Result<crypto::PKey> generateKey(std::string_view algorithm) {
  errors::Result<crypto::PKey> (*generate)() = nullptr;
  if (algorithm == kEd25519) {
    generate = crypto::GenerateEd25519Key;
  } else if (algorithm == kECDSAP256) {
    generate = crypto::GenerateECP256Key;
  } else {
    return unknownAlgorithm(algorithm);
  }
  auto key = generate();
  if (!key.ok()) return errors::Format("file: generating key: {}", key.error());
  return key;
}

errors::Result<envelope> seal(std::string_view key_id, std::string_view algorithm,
                              const EVP_PKEY* key, std::string_view passphrase,
                              const scryptParams& params) {
  auto der = crypto::MarshalPKCS8PrivateKey(key);
  if (!der.ok()) return errors::Format("file: encoding private key: {}", der.error());
  auto public_key = publicKeyOf(key);
  if (!public_key.ok()) return errors::Format("file: encoding private key: {}", public_key.error());
  ASSIGN_OR_RETURN(EncodedPublicKey encoded, EncodePublicKey(*public_key));

  envelope env;
  RETURN_IF_ERROR(randomBytes(env.salt, kSaltSize));
  ASSIGN_OR_RETURN(secret::Bytes box_key,
                   derive(passphrase, env.salt, params.n, params.r, params.p));
  RETURN_IF_ERROR(randomBytes(env.nonce, kNonceSize));
  env.ciphertext = sealBox(box_key, env.nonce, der->view());
  env.version = kVersion;
  env.key_id = std::string(key_id);
  env.algorithm = std::string(algorithm);
  env.public_key = std::move(encoded.base64);
  env.kdf = std::string(kKDF);
  env.n = params.n;
  env.r = params.r;
  env.p = params.p;
  return env;
}

errors::Result<secret::Bytes> unseal(std::string_view path, const envelope& env,
                                     std::string_view passphrase) {
  if (env.version != kVersion) {
    return errors::Error(fmt::format("file: {} is version {}, this build understands {}", path,
                                     env.version, kVersion));
  }
  ASSIGN_OR_RETURN(secret::Bytes box_key, derive(passphrase, env.salt, env.n, env.r, env.p));
  if (env.nonce.size() != kNonceSize) {
    return errors::Error(fmt::format("file: {} has a {}-byte nonce, expected {}", path,
                                     env.nonce.size(), kNonceSize));
  }
  secret::Bytes plaintext;
  if (!openBox(box_key, env.nonce, env.ciphertext, plaintext)) {
    return errors::Error(fmt::format(
        "file: cannot unlock {}: wrong passphrase, or the file has been altered", path));
  }
  return plaintext;
}

errors::Result<std::unique_ptr<Signer>> Generate(std::string_view path, std::string_view key_id,
                                                 std::string_view algorithm,
                                                 const secret::Bytes& passphrase) {
  if (key_id.empty()) {
    return errors::Error("file: a key id is required; it is what the audit log records");
  }
  RETURN_IF_ERROR(ValidateKeyID(key_id));
  // The file and the trusted-signers line carry the id as text, where an
  // invalid byte would be repaired: the line printed now would not be the
  // name the key signs under.
  if (!text::ValidUTF8(key_id)) {
    return errors::Error(fmt::format(
        "file: a key id must be valid UTF-8, not {}; it is written into the key file and the "
        "trusted-signers line as text",
        text::QuoteExcerpt(key_id)));
  }
  if (passphrase.empty()) {
    return errors::Error("file: a passphrase is required for a file-backed key");
  }
  if (namesADirectory(path)) {
    std::string dir(path);
    if (!dir.ends_with('/')) dir += '/';
    return errors::Error(fmt::format(
        "file: {} names a directory, not a key file; give the path of the file to create, for "
        "example {}ops.key",
        path, dir));
  }
  // lstat: a dangling symbolic link is something there too.
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) == 0) return alreadyExists(path);
  if (errno != ENOENT) {
    return errors::Format("file: checking {}: {}", path, sys::ErrnoError(errno));
  }
  ASSIGN_OR_RETURN(crypto::PKey key, generateKey(algorithm));
  ASSIGN_OR_RETURN(envelope env, seal(key_id, algorithm, key.get(), passphrase.view()));
  // Everything that can fail comes before the file is written.
  auto public_key = publicKeyOf(key.get());
  if (!public_key.ok()) return errors::Format("file: encoding private key: {}", public_key.error());
  {
    holdInterrupts held;
    RETURN_IF_ERROR(writeAtomic(path, env));
  }
  return std::unique_ptr<Signer>(std::make_unique<fileSigner>(
      std::string(key_id), signing::Algorithm(algorithm), std::move(key), std::move(*public_key)));
}

errors::Result<std::unique_ptr<Signer>> Open(std::string_view path,
                                             const secret::Bytes& passphrase) {
  ASSIGN_OR_RETURN(envelope env, readEnvelope(path));
  RETURN_IF_ERROR(checkKeyID(path, env));
  ASSIGN_OR_RETURN(secret::Bytes der, unseal(path, env, passphrase.view()));
  auto key = crypto::ParsePKCS8PrivateKey(der.view());
  if (!key.ok()) {
    return errors::Format("file: {} holds an unreadable private key: {}", path, key.error());
  }
  if (!crypto::CanSign(key->get())) {
    return errors::Error(fmt::format("file: {} holds a {}, which cannot sign", path,
                                     crypto::PrivateKeyKindName(key->get())));
  }
  auto public_key = publicKeyOf(key->get());
  if (!public_key.ok()) {
    return errors::Format("file: {} holds an unreadable private key: {}", path, public_key.error());
  }
  RETURN_IF_ERROR(checkMembers(path, env, *public_key));
  return std::unique_ptr<Signer>(
      std::make_unique<fileSigner>(std::move(env.key_id), signing::Algorithm(env.algorithm),
                                   std::move(*key), std::move(*public_key)));
}

errors::Result<PublicKey> Inspect(std::string_view path) {
  ASSIGN_OR_RETURN(envelope env, readEnvelope(path));
  RETURN_IF_ERROR(checkKeyID(path, env));
  ASSIGN_OR_RETURN(Key key, ParsePublicKey(env.algorithm, env.public_key));
  PublicKey out;
  out.algorithm = signing::Algorithm(env.algorithm);
  out.key_id = std::move(env.key_id);
  out.backend = std::string(kBackendName);
  out.key = std::move(key);
  out.encoded = std::move(env.public_key);
  return out;
}

Backend NewBackend() {
  Backend b;
  b.scheme = std::string(kScheme);
  // Neither hook looks at the context: reading a small file and one
  // derivation are not interruptible steps.
  b.open = [](const context::Context& /*ctx*/, std::string_view path,
              const PassphraseFunc& passphrase) -> errors::Result<std::unique_ptr<Signer>> {
    if (!passphrase) {
      return errors::Error(fmt::format(
          "file: opening {} needs a passphrase, and nothing was given to ask for it", path));
    }
    ASSIGN_OR_RETURN(secret::Bytes answer, passphrase(fmt::format("Passphrase for {}: ", path)));
    return Open(path, answer);
  };
  b.inspect = [](const context::Context& /*ctx*/, std::string_view path,
                 const PassphraseFunc& /*passphrase*/) { return Inspect(path); };
  return b;
}

}  // namespace korvane::signing::backend::file
