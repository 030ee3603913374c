#include "internal/signing/backend/pkcs11/pkcs11.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/signing/signers.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"
#include "internal/wire/wire.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

constexpr std::string_view kBackendName = "pkcs11";

constexpr std::string_view kP256Params("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
constexpr std::string_view kEd25519OIDParams("\x06\x03\x2b\x65\x70", 5);
constexpr std::string_view kEd25519NameParams(
    "\x13\x0c"
    "edwards25519",
    14);

constexpr size_t kRSHalf = 32;

std::string hexLower(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}

// ---- token selection ----

std::string describeTokenMatch(const uri& u) {
  if (!u.token.empty() && !u.serial.empty()) {
    return fmt::format("is labelled {} with serial {}", text::Quote(u.token), shownText(u.serial));
  }
  if (!u.serial.empty()) return fmt::format("has serial {}", shownText(u.serial));
  return fmt::format("is labelled {}", text::Quote(u.token));
}

std::string renderTokens(const std::vector<tokenIdentity>& tokens) {
  if (tokens.empty()) return "none";
  std::string out;
  for (const tokenIdentity& t : tokens) {
    if (!out.empty()) out += ", ";
    out += t.String();
  }
  return out;
}

errors::Result<tokenIdentity> identityOf(module& mod, ckULong slot) {
  ASSIGN_OR_RETURN(tokenFields f, mod.tokenInfo(slot));
  return tokenIdentity{std::move(f.label), std::move(f.serial)};
}

errors::Status confirmSlotHoldsTheTokenNamed(module& mod, ckULong slot, const uri& u) {
  if (!u.namesAToken()) return errors::Ok();
  ASSIGN_OR_RETURN(tokenIdentity found, identityOf(mod, slot));
  if (u.matches(found.label, found.serial)) return errors::Ok();
  return errors::Error(fmt::format(
      "pkcs11: slot {} holds {}, which is not the token this reference names — it {}. Slot "
      "numbering is not stable across a replug on every module, so the number is the half of "
      "this reference most likely to have gone stale: drop slot-id= and let the label and "
      "serial find the token",
      slot, found.String(), describeTokenMatch(u)));
}

// ---- PIN ----

errors::Error systemError() { return sys::ErrnoError(errno); }

// ---- key ----

std::string_view className(ckULong cls) {
  return cls == CKO_PRIVATE_KEY ? "private key" : "public key";
}

errors::Result<ckHandle> findOne(module& mod, ckHandle session, ckULong cls, const uri& u) {
  ckULong class_value = cls;
  std::string label = u.object;
  std::string id = u.id;
  std::vector<ckAttribute> tmpl{{CKA_CLASS, &class_value, sizeof class_value}};
  if (!label.empty()) tmpl.push_back({CKA_LABEL, label.data(), label.size()});
  if (!id.empty()) tmpl.push_back({CKA_ID, id.data(), id.size()});
  ASSIGN_OR_RETURN(std::vector<ckHandle> found, mod.find(session, std::move(tmpl), 2));
  if (found.empty()) {
    return errors::Error(
        fmt::format("pkcs11: the token holds no {} matching this reference", className(cls)));
  }
  if (found.size() > 1) {
    return errors::Error(fmt::format(
        "pkcs11: more than one {} matches this reference; narrow it with object=<label> or "
        "id=<hex>",
        className(cls)));
  }
  return found.front();
}

struct resolved {
  ckHandle private_key = 0;
  decodedKey key;
};

errors::Result<resolved> resolveKey(module& mod, ckHandle session, const uri& u) {
  ASSIGN_OR_RETURN(ckHandle private_key, findOne(mod, session, CKO_PRIVATE_KEY, u));
  auto public_key = findOne(mod, session, CKO_PUBLIC_KEY, u);
  if (!public_key.ok()) {
    return errors::Format(
        "{}\nThe private key was found; its public half is what a host verifies against, so it "
        "has to be readable too",
        public_key.error());
  }
  ASSIGN_OR_RETURN(ckULong key_type, mod.attributeULong(session, *public_key, CKA_KEY_TYPE));
  if (key_type == CKK_RSA) {
    return errors::Error(
        "pkcs11: this key is RSA, and Korvane's wire format carries ed25519 and ecdsa-p256 only. "
        "A YubiKey PIV slot holding an RSA key needs a new key pair generated as ECCP256 before "
        "it can authorise anything here");
  }
  if (key_type != CKK_EC && key_type != CKK_EC_EDWARDS) {
    return errors::Error(fmt::format(
        "pkcs11: this key's CKA_KEY_TYPE is 0x{:X}, which is neither CKK_EC nor CKK_EC_EDWARDS; "
        "Korvane carries ed25519 and ecdsa-p256 only",
        key_type));
  }
  ASSIGN_OR_RETURN(std::string params, mod.attribute(session, *public_key, CKA_EC_PARAMS));
  ASSIGN_OR_RETURN(std::string point, mod.attribute(session, *public_key, CKA_EC_POINT));
  ASSIGN_OR_RETURN(decodedKey key, decodeKey(key_type, params, point));
  return resolved{private_key, std::move(key)};
}

// ---- token operations in the background ----

// Process-wide count of token operations started and not yet finished,
// their teardown included.
std::atomic<int> g_in_flight{0};

// Runs at exit ahead of the module's and the program's own destructors
// (registered after both were set up). While a token call abandoned by a
// cancelled command is still running, those destructors would run beside
// it, so the process ends here instead, with its status and flushed streams.
void exitWhileTokenBusy(int status, void* /*unused*/) {
  if (g_in_flight.load() == 0) return;
  std::fflush(nullptr);
  ::_exit(status);
}

// The one-slot queue between a caller and its background task: the task
// stores its outcome and signals the eventfd, which never blocks.
template <class T>
class outcomeSlot {
 public:
  outcomeSlot() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~outcomeSlot() {
    if (fd_ >= 0) ::close(fd_);
  }
  outcomeSlot(const outcomeSlot&) = delete;
  outcomeSlot& operator=(const outcomeSlot&) = delete;

  int fd() const { return fd_; }
  void put(errors::Result<T> o) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(o);
    }
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  std::optional<errors::Result<T>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  int fd_;
  std::mutex mu_;
  std::optional<errors::Result<T>> value_;
};

// The module and session, shared by the Signer (or the open under way) and
// the background tasks; it lives until the last of them lets go, so an
// abandoned task never touches freed memory. Between token operations the
// flags say how far the opening got, and so how to release it.
struct token {
  std::mutex mu;     // held for the whole of one token operation
  std::mutex state;  // guards closed and owed_teardown
  bool owed_teardown = false;
  bool closed = false;
  std::unique_ptr<module> mod;
  bool initialized = false;
  bool session_open = false;
  ckHandle session = 0;
  ckHandle private_key = 0;
};

bool isClosed(token& t) {
  std::lock_guard lock(t.state);
  return t.closed;
}

// Releases what the opening reached: the session (logout, close, finalise,
// unload), an initialised module (finalise, unload) or a loaded one (unload
// without C_Finalize). mu is held.
void teardown(token& t) {
  if (!t.mod) return;
  if (t.session_open) {
    t.mod->closeSession(t.session);
  } else if (t.initialized) {
    t.mod->finalize();
  } else {
    t.mod->unload();
  }
  t.session_open = t.initialized = false;
}

// Ends a token operation; mu is held on entry and released here. When
// closeToken ran meanwhile, the token is torn down first. mu is released
// under state when nothing is owed, so a closeToken cannot slip in between
// the check and the release and leave the session open.
void releaseToken(token& t) {
  std::unique_lock lock(t.state);
  if (!std::exchange(t.owed_teardown, false)) {
    t.mu.unlock();
    return;
  }
  lock.unlock();
  teardown(t);
  t.mu.unlock();
}

// Closes the token once: at once when no operation runs, otherwise at the
// end of the running one. Never waits for the token.
void closeToken(token& t) {
  std::lock_guard lock(t.state);
  if (t.closed) return;
  t.closed = true;
  if (t.mu.try_lock()) {
    teardown(t);
    t.mu.unlock();
  } else {
    t.owed_teardown = true;
  }
}

// Ok until the token is closed. Checked between the steps of a long token
// operation, so one whose caller has gone stops at the next step.
errors::Status stillOpen(token& t) {
  if (isClosed(t)) return errors::Error("pkcs11: this signer has been closed");
  return errors::Ok();
}

// One token operation: mu held throughout, refused once the token is closed.
template <class T, class Op>
errors::Result<T> runOnToken(token& t, Op& op) {
  t.mu.lock();
  struct release {
    token& t;
    ~release() { releaseToken(t); }
  } const releaser{t};
  RETURN_IF_ERROR(stillOpen(t));
  return op(t);
}

// Runs op as one token operation on a background thread and returns its
// result, or the context's error as soon as the context ends. An operation
// left behind runs on alone and still releases the token at its end; the
// process then exits through exitWhileTokenBusy.
template <class T, class Op>
errors::Result<T> onToken(const context::Context& ctx, const std::shared_ptr<token>& t, Op op) {
  RETURN_IF_ERROR(ctx.Err());
  auto slot = std::make_shared<outcomeSlot<T>>();
  if (slot->fd() < 0) {
    return errors::Format("pkcs11: starting the token operation: {}", systemError());
  }
  g_in_flight.fetch_add(1);
  try {
    std::thread([held = std::shared_ptr<token>(t), slot, op = std::move(op)]() mutable {
      {
        Op run = std::move(op);  // what it holds (a PIN) goes with it
        slot->put(runOnToken<T>(*held, run));
      }
      // Let go of everything before the operation stops counting as in
      // flight: the last reference may unload nothing, but frees memory.
      held.reset();
      slot.reset();
      g_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_in_flight.fetch_sub(1);
    return errors::Error(fmt::format("pkcs11: starting the token operation: {}", e.what()));
  }

  for (;;) {
    pollfd fds[2] = {{slot->fd(), POLLIN, 0}, {ctx.WaitHandle(), POLLIN, 0}};
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    const int poll_errno = errno;
    if (auto got = slot->take()) return std::move(*got);
    if ((n < 0 && poll_errno != EINTR) || ctx.Done()) {
      // The task runs on without a caller.
      ::on_exit(exitWhileTokenBusy, nullptr);
      if (!ctx.Done()) {
        return errors::Format("pkcs11: waiting for the token: {}", sys::ErrnoError(poll_errno));
      }
      return ctx.Err().error();
    }
  }
}

// ---- opening ----

// Loads the module, initialises it, chooses the slot and opens a session.
errors::Status openSession(token& t, const uri& u) {
  ASSIGN_OR_RETURN(t.mod, openModule(u.module_path));
  RETURN_IF_ERROR(stillOpen(t));
  RETURN_IF_ERROR(t.mod->initialize());
  t.initialized = true;
  RETURN_IF_ERROR(stillOpen(t));
  ASSIGN_OR_RETURN(ckULong slot, findSlot(*t.mod, u));
  RETURN_IF_ERROR(stillOpen(t));
  ASSIGN_OR_RETURN(t.session, t.mod->openSessionOn(slot));
  t.session_open = true;
  return errors::Ok();
}

// Logs in with the PIN and finds the key.
errors::Result<decodedKey> logIn(token& t, const uri& u, secret::Bytes& pin) {
  RETURN_IF_ERROR(t.mod->loginUser(t.session, pin.view()));
  pin.clear();
  RETURN_IF_ERROR(stillOpen(t));
  ASSIGN_OR_RETURN(resolved found, resolveKey(*t.mod, t.session, u));
  t.private_key = found.private_key;
  return std::move(found.key);
}

// ---- signer ----

errors::Result<std::string> signOnToken(token& t, const signing::Algorithm& algorithm,
                                        std::string_view payload) {
  if (algorithm.Text() == kEd25519) {
    // The token's 64-byte signature, passed through.
    return t.mod->signData(t.session, t.private_key, CKM_EDDSA, payload);
  }
  if (algorithm.Text() == kECDSAP256) {
    const crypto::SHA256Digest digest = crypto::SHA256(payload);
    const std::string_view d(reinterpret_cast<const char*>(digest.data()), digest.size());
    ASSIGN_OR_RETURN(std::string rs, t.mod->signData(t.session, t.private_key, CKM_ECDSA, d));
    return derFromRS(rs);
  }
  return errors::Format("pkcs11: {}: {}", ErrUnknownAlgorithm, text::Quote(algorithm.Text()));
}

class tokenSigner final : public signing::Signer {
 public:
  tokenSigner(std::shared_ptr<token> t, std::string key_id, decodedKey key)
      : token_(std::move(t)), key_id_(std::move(key_id)), key_(std::move(key)) {}
  ~tokenSigner() override { (void)Close(); }
  tokenSigner(const tokenSigner&) = delete;
  tokenSigner& operator=(const tokenSigner&) = delete;

  signing::Algorithm Algorithm() const override { return key_.algorithm; }
  std::string Backend() const override { return std::string(kBackendName); }
  std::string KeyID() const override { return key_id_; }
  Key Public() const override { return key_.key; }

  errors::Status Close() override {
    closeToken(*token_);
    return errors::Ok();
  }

  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    ASSIGN_OR_RETURN(
        std::string signature,
        onToken<std::string>(ctx, token_,
                             [algorithm = key_.algorithm, data = std::string(payload)](token& t) {
                               return signOnToken(t, algorithm, data);
                             }));
    RETURN_IF_ERROR(SelfCheck(*this, payload, signature));
    return signature;
  }

 private:
  std::shared_ptr<token> token_;
  std::string key_id_;
  decodedKey key_;
};

}  // namespace

std::string tokenIdentity::String() const {
  if (serial.empty()) return fmt::format("{} (no serial)", text::Quote(label));
  return fmt::format("{} (serial {})", text::Quote(label), shownText(serial));
}

errors::Result<ckULong> findSlot(module& mod, const uri& u) {
  ASSIGN_OR_RETURN(std::vector<ckULong> slots, mod.slots());
  if (slots.empty()) {
    return errors::Error(
        fmt::format("pkcs11: {} reports no slot with a token in it", shownText(mod.path)));
  }
  if (u.slot_id >= 0) {
    const auto wanted = static_cast<ckULong>(u.slot_id);
    for (ckULong s : slots) {
      if (s != wanted) continue;
      RETURN_IF_ERROR(confirmSlotHoldsTheTokenNamed(mod, s, u));
      return s;
    }
    return errors::Error(fmt::format("pkcs11: slot {} holds no token; the slots with one are [{}]",
                                     u.slot_id, fmt::join(slots, " ")));
  }
  if (u.namesAToken()) {
    std::vector<tokenIdentity> present;
    std::vector<tokenIdentity> matching;
    std::optional<ckULong> first;
    for (ckULong s : slots) {
      ASSIGN_OR_RETURN(tokenIdentity id, identityOf(mod, s));
      if (u.matches(id.label, id.serial)) {
        if (!first) first = s;
        matching.push_back(id);
      }
      present.push_back(std::move(id));
    }
    if (matching.empty()) {
      return errors::Error(fmt::format("pkcs11: no token {}; the tokens present are {}",
                                       describeTokenMatch(u), renderTokens(present)));
    }
    for (const tokenIdentity& m : matching) {
      if (m.serial == matching.front().serial) continue;
      return errors::Error(fmt::format(
          "pkcs11: {} tokens match this reference and they are not the same token: {}. Add "
          "serial=<serial> to say which one you mean, or slot-id=<n> for one that reports no "
          "serial; signing with whichever the module enumerated first would produce a signature "
          "under a key id you did not choose",
          matching.size(), renderTokens(matching)));
    }
    return *first;
  }
  if (slots.size() == 1) return slots.front();
  return errors::Error(
      fmt::format("pkcs11: {} tokens are present and the reference names none; add token=<label>, "
                  "serial=<serial> or slot-id=<n>",
                  slots.size()));
}

std::string describeToken(const uri& u) {
  if (!u.token.empty()) return "token " + shownText(u.token);
  if (!u.serial.empty()) return "the token with serial " + shownText(u.serial);
  if (u.slot_id < 0) return "the token";
  return fmt::format("slot {}", u.slot_id);
}

errors::Result<secret::Bytes> readPIN(const context::Context& ctx, const PassphraseFunc& passphrase,
                                      const uri& u) {
  if (!u.pin_source.empty()) {
    // A pipe (a named one, or /dev/fd/N from a secret manager) hands the PIN
    // over without it touching the disk; its writer may take its time, but
    // not longer than the command.
    auto content = sys::ReadSecretStream(u.pin_source, kMaxPINFileBytes, ctx.WaitHandle());
    if (!content.ok()) {
      if (errors::Is(content.error(), sys::ErrStopped) && !ctx.Err().ok()) {
        return ctx.Err().error();
      }
      // A socket named as /dev/fd/N cannot be opened at all (ENXIO).
      const sys::Errno* code = errors::As<sys::Errno>(content.error());
      if (errors::Is(content.error(), sys::ErrNotRegular) ||
          (code != nullptr && code->value == ENXIO)) {
        return errors::Format(
            "pkcs11: reading pin-source {}: {}; a PIN is read from a regular file, a named pipe "
            "or a pipe given as /dev/fd/N",
            shownText(u.pin_source), content.error());
      }
      return errors::Format("pkcs11: reading pin-source {}: {}", shownText(u.pin_source),
                            content.error());
    }
    secret::Bytes pin = std::move(*content);
    while (!pin.empty()) {
      const char last = pin.view().back();
      if (last != ' ' && last != '\t' && last != '\r' && last != '\n') break;
      pin.pop_back();
    }
    return pin;
  }
  if (passphrase) return passphrase(fmt::format("PIN for {}: ", describeToken(u)));
  return errors::Error(
      "pkcs11: no PIN and no way to ask for one; add pin-source=/path/to/file to the reference");
}

errors::Result<std::string> unwrapECPoint(std::string_view point) {
  if (point.empty())
    return errors::Error("pkcs11: the token returned no CKA_EC_POINT for this key");
  wire::Reader r(point);
  std::string_view inner;
  if (r.ReadDerElement(wire::kDerOctetString, &inner) && r.Empty()) return std::string(inner);
  return std::string(point);
}

errors::Result<decodedKey> decodeKey(ckULong key_type, std::string_view params,
                                     std::string_view point) {
  ASSIGN_OR_RETURN(std::string raw, unwrapECPoint(point));
  if (key_type == CKK_EC) {
    if (params != kP256Params) {
      return errors::Error(fmt::format(
          "pkcs11: this key is on an elliptic curve Korvane does not carry (CKA_EC_PARAMS {}). "
          "The wire format is ed25519 and ecdsa-p256; generate a P-256 key on the token, or use "
          "an Ed25519 one",
          hexLower(params)));
    }
    auto key = ECDSAPublicKey::FromPoint("P-256", raw);
    if (!key.ok()) {
      return errors::Format("pkcs11: the token's CKA_EC_POINT is not a P-256 point: {}",
                            key.error());
    }
    return decodedKey{signing::Algorithm(kECDSAP256), Key(std::move(*key))};
  }
  if (key_type == CKK_EC_EDWARDS) {
    if (params != kEd25519OIDParams && params != kEd25519NameParams) {
      return errors::Error(fmt::format(
          "pkcs11: this Edwards key names a curve Korvane does not carry (CKA_EC_PARAMS {}); "
          "only Ed25519 is on the wire",
          hexLower(params)));
    }
    Ed25519PublicKey key;
    if (raw.size() != key.bytes.size()) {
      return errors::Error(fmt::format("pkcs11: the token's Ed25519 point is {} bytes, expected {}",
                                       raw.size(), key.bytes.size()));
    }
    std::memcpy(key.bytes.data(), raw.data(), raw.size());
    return decodedKey{signing::Algorithm(kEd25519), Key(key)};
  }
  return errors::Error(fmt::format(
      "pkcs11: this key's CKA_KEY_TYPE is 0x{:X}, which is neither CKK_EC nor CKK_EC_EDWARDS; "
      "Korvane carries ed25519 and ecdsa-p256 only",
      key_type));
}

errors::Result<std::string> derFromRS(std::string_view rs) {
  if (rs.size() != 2 * kRSHalf) {
    return errors::Error(fmt::format(
        "pkcs11: the token returned a {}-byte ECDSA signature, expected {} (a P-256 r‖s pair)",
        rs.size(), 2 * kRSHalf));
  }
  const auto integer = [](std::string_view magnitude) {
    while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
    std::string out;
    const bool pad = !magnitude.empty() && (static_cast<uint8_t>(magnitude.front()) & 0x80) != 0;
    out += static_cast<char>(wire::kDerInteger);
    out += static_cast<char>(magnitude.size() + (pad ? 1 : 0));
    if (pad) out += '\0';
    out += magnitude;
    return out;
  };
  const std::string_view r = rs.substr(0, kRSHalf);
  const std::string_view s = rs.substr(kRSHalf);
  const auto zero = [](std::string_view v) { return v.find_first_not_of('\0') == v.npos; };
  if (zero(r) || zero(s)) {
    return errors::Error("pkcs11: the token returned an ECDSA signature with a zero component");
  }
  // At most 2 × (2 + 33) content bytes: the short length form always fits.
  const std::string body = integer(r) + integer(s);
  std::string der;
  der += static_cast<char>(wire::kDerSequence);
  der += static_cast<char>(body.size());
  der += body;
  return der;
}

errors::Result<std::unique_ptr<Signer>> open(const context::Context& ctx, std::string_view rest,
                                             const PassphraseFunc& passphrase) {
  ASSIGN_OR_RETURN(uri u, parseURI(rest));
  // Every module call runs in the background, so a module that hangs (a PIN
  // pad waiting for a finger, a dead daemon) cannot outlast the context.
  auto t = std::make_shared<token>();
  struct releaseOnFailure {
    token& t;
    bool keep = false;
    ~releaseOnFailure() {
      if (!keep) closeToken(t);
    }
  } release{*t};

  RETURN_IF_ERROR(onToken<void>(ctx, t, [u](token& tok) { return openSession(tok, u); }));
  ASSIGN_OR_RETURN(secret::Bytes pin, readPIN(ctx, passphrase, u));
  ASSIGN_OR_RETURN(decodedKey key,
                   onToken<decodedKey>(ctx, t, [u, pin = std::move(pin)](token& tok) mutable {
                     return logIn(tok, u, pin);
                   }));
  release.keep = true;
  return std::unique_ptr<Signer>(
      std::make_unique<tokenSigner>(std::move(t), u.keyID(), std::move(key)));
}

errors::Result<PublicKey> inspect(const context::Context& ctx, std::string_view rest,
                                  const PassphraseFunc& passphrase) {
  ASSIGN_OR_RETURN(std::unique_ptr<Signer> signer, open(ctx, rest, passphrase));
  struct closer {
    Signer& s;
    ~closer() { (void)s.Close(); }
  } const closing{*signer};
  ASSIGN_OR_RETURN(EncodedPublicKey encoded, EncodePublicKey(signer->Public()));
  return PublicKey{.algorithm = encoded.algorithm,
                   .key_id = signer->KeyID(),
                   .backend = std::string(kBackendName),
                   .key = signer->Public(),
                   .encoded = std::move(encoded.base64)};
}

int tokenOperationsInFlight() { return g_in_flight.load(); }

Backend NewBackend() {
  Backend b;
  b.scheme = std::string(kScheme);
  b.open = open;
  b.inspect = inspect;
  return b;
}

}  // namespace korvane::signing::backend::pkcs11
