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
    return fmt::format("is labelled {} with serial {}", text::Quote(u.token), u.serial);
  }
  if (!u.serial.empty()) return fmt::format("has serial {}", u.serial);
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

// ---- signer ----

// Process-wide count of token operations started and not yet finished,
// their teardown included.
std::atomic<int> g_in_flight{0};

// Runs at exit ahead of the module's and the program's own destructors
// (registered after both were set up). While a token call abandoned by a
// cancelled Sign is still running, those destructors would run beside it,
// so the process ends here instead, with its status and flushed streams.
void exitWhileTokenBusy(int status, void* /*unused*/) {
  if (g_in_flight.load() == 0) return;
  std::fflush(nullptr);
  ::_exit(status);
}

struct outcome {
  std::string signature;
  std::optional<errors::Error> err;
};

// The one-slot queue between Sign and its background task: the task stores
// its outcome and signals the eventfd, which never blocks.
class outcomeSlot {
 public:
  outcomeSlot() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~outcomeSlot() {
    if (fd_ >= 0) ::close(fd_);
  }
  outcomeSlot(const outcomeSlot&) = delete;
  outcomeSlot& operator=(const outcomeSlot&) = delete;

  int fd() const { return fd_; }
  void put(outcome o) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(o);
    }
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  std::optional<outcome> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  int fd_;
  std::mutex mu_;
  std::optional<outcome> value_;
};

// What the Signer and its background tasks share; it lives until the last
// of them lets go, so an abandoned task never touches freed memory.
struct token {
  std::mutex mu;     // held for the whole of one token operation
  std::mutex state;  // guards closed and owed_teardown
  bool owed_teardown = false;
  std::unique_ptr<module> mod;
  ckHandle session = 0;
  ckHandle private_key = 0;
  bool closed = false;
};

bool isClosed(token& t) {
  std::lock_guard lock(t.state);
  return t.closed;
}

// Ends a token operation; mu is held on entry and released here. When
// Close ran meanwhile, the session is torn down first. mu is released under
// state when nothing is owed, so a Close cannot slip in between the check
// and the release and leave the session open.
void releaseToken(token& t) {
  std::unique_lock lock(t.state);
  if (!std::exchange(t.owed_teardown, false)) {
    t.mu.unlock();
    return;
  }
  lock.unlock();
  t.mod->closeSession(t.session);
  t.mu.unlock();
}

outcome signOnToken(token& t, const signing::Algorithm& algorithm, std::string_view payload) {
  t.mu.lock();
  struct release {
    token& t;
    ~release() { releaseToken(t); }
  } const releaser{t};

  if (isClosed(t)) return {{}, errors::Error("pkcs11: this signer has been closed")};
  if (algorithm.Text() == kEd25519) {
    auto sig = t.mod->signData(t.session, t.private_key, CKM_EDDSA, payload);
    if (!sig.ok()) return {{}, sig.error()};
    return {std::move(*sig), std::nullopt};
  }
  if (algorithm.Text() == kECDSAP256) {
    const crypto::SHA256Digest digest = crypto::SHA256(payload);
    const std::string_view d(reinterpret_cast<const char*>(digest.data()), digest.size());
    auto rs = t.mod->signData(t.session, t.private_key, CKM_ECDSA, d);
    if (!rs.ok()) return {{}, rs.error()};
    auto der = derFromRS(*rs);
    if (!der.ok()) return {{}, der.error()};
    return {std::move(*der), std::nullopt};
  }
  return {{}, errors::Format("pkcs11: {}: {}", ErrUnknownAlgorithm, text::Quote(algorithm.Text()))};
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
    std::lock_guard lock(token_->state);
    if (token_->closed) return errors::Ok();
    token_->closed = true;
    if (token_->mu.try_lock()) {
      token_->mod->closeSession(token_->session);
      token_->mu.unlock();
    } else {
      token_->owed_teardown = true;
    }
    return errors::Ok();
  }

  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view payload) override {
    RETURN_IF_ERROR(ctx.Err());
    auto slot = std::make_shared<outcomeSlot>();
    if (slot->fd() < 0) {
      return errors::Format("pkcs11: starting the token operation: {}", systemError());
    }
    g_in_flight.fetch_add(1);
    try {
      std::thread([t = token_, slot, algorithm = key_.algorithm,
                   data = std::string(payload)]() mutable {
        slot->put(signOnToken(*t, algorithm, data));
        // Let go of everything before the operation stops counting as in
        // flight: the last reference may unload nothing, but frees memory.
        t.reset();
        slot.reset();
        g_in_flight.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      g_in_flight.fetch_sub(1);
      return errors::Error(fmt::format("pkcs11: starting the token operation: {}", e.what()));
    }

    std::optional<outcome> got;
    while (!got) {
      pollfd fds[2] = {{slot->fd(), POLLIN, 0}, {ctx.WaitHandle(), POLLIN, 0}};
      const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
      const int poll_errno = errno;
      got = slot->take();
      if (got) break;
      if ((n < 0 && poll_errno != EINTR) || ctx.Done()) {
        // The task runs on without a caller.
        ::on_exit(exitWhileTokenBusy, nullptr);
        if (!ctx.Done()) {
          return errors::Format("pkcs11: waiting for the token: {}", sys::ErrnoError(poll_errno));
        }
        return ctx.Err().error();
      }
    }
    if (got->err) return *got->err;
    RETURN_IF_ERROR(SelfCheck(*this, payload, got->signature));
    return std::move(got->signature);
  }

 private:
  std::shared_ptr<token> token_;
  std::string key_id_;
  decodedKey key_;
};

}  // namespace

std::string tokenIdentity::String() const {
  if (serial.empty()) return fmt::format("{} (no serial)", text::Quote(label));
  return fmt::format("{} (serial {})", text::Quote(label), serial);
}

errors::Result<ckULong> findSlot(module& mod, const uri& u) {
  ASSIGN_OR_RETURN(std::vector<ckULong> slots, mod.slots());
  if (slots.empty()) {
    return errors::Error(fmt::format("pkcs11: {} reports no slot with a token in it", mod.path));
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
  if (!u.token.empty()) return "token " + u.token;
  if (!u.serial.empty()) return "the token with serial " + u.serial;
  if (u.slot_id < 0) return "the token";
  return fmt::format("slot {}", u.slot_id);
}

errors::Result<secret::Bytes> readPIN(const PassphraseFunc& passphrase, const uri& u) {
  if (!u.pin_source.empty()) {
    auto content = sys::ReadSecretFile(u.pin_source, kMaxPINFileBytes);
    if (!content.ok()) {
      return errors::Format("pkcs11: reading pin-source {}: {}", u.pin_source, content.error());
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
  ASSIGN_OR_RETURN(std::unique_ptr<module> mod, openModule(u.module_path));
  if (auto init = mod->initialize(); !init.ok()) {
    mod->unload();
    return init.error();
  }
  auto slot = findSlot(*mod, u);
  if (!slot.ok()) {
    mod->finalize();
    return slot.error();
  }
  auto session = mod->openSessionOn(*slot);
  if (!session.ok()) {
    mod->finalize();
    return session.error();
  }
  const auto fail = [&](errors::Error err) -> errors::Error {
    mod->closeSession(*session);
    return err;
  };
  auto pin = readPIN(passphrase, u);
  if (!pin.ok()) return fail(pin.error());
  // The prompt may have outlasted the command's limit or an interrupt.
  if (auto done = ctx.Err(); !done.ok()) return fail(done.error());
  if (auto login = mod->loginUser(*session, pin->view()); !login.ok()) return fail(login.error());
  pin->clear();
  auto key = resolveKey(*mod, *session, u);
  if (!key.ok()) return fail(key.error());

  auto t = std::make_shared<token>();
  t->mod = std::move(mod);
  t->session = *session;
  t->private_key = key->private_key;
  return std::unique_ptr<Signer>(
      std::make_unique<tokenSigner>(std::move(t), u.keyID(), std::move(key->key)));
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
