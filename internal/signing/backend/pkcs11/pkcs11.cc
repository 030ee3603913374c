// The signer: every token call on the token's worker thread, which the
// caller's context can walk away from, the opening in two such operations around the PIN,
// and the backend's entry points.
#include "internal/signing/backend/pkcs11/pkcs11.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/pkcs11/internal.h"
#include "internal/signing/signers.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

constexpr std::string_view kBackendName = "pkcs11";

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

// How long a caller waits for a token operation before it makes itself a
// descriptor to poll alongside its context's: most token calls answer well
// within it, and then the wait costs no descriptor at all. A context that
// ends meanwhile (a signal) is seen at its end, a deadline exactly.
constexpr auto kQuickWait = std::chrono::milliseconds(10);

// The one-slot queue between a caller and its token operation: the worker
// stores the outcome and wakes the caller, through the eventfd once the
// caller has made one to poll.
template <class T>
class outcomeSlot {
 public:
  // The caller is woken after the lock is let go, so it does not wake only
  // to wait for the lock.
  void put(errors::Result<T> o) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(o);
      if (fd_.valid()) {
        const uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
      }
    }
    ready_.notify_all();
  }
  // The outcome once stored, waiting for it no later than until.
  std::optional<errors::Result<T>> takeBy(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    ready_.wait_until(lock, until, [this] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }
  std::optional<errors::Result<T>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }
  // The eventfd that polls readable once the outcome is stored; -1 with
  // errno set when none could be made.
  int handle() {
    std::lock_guard lock(mu_);
    if (!fd_.valid()) {
      fd_ = sys::Fd(::eventfd(value_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    return fd_.get();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<errors::Result<T>> value_;
  sys::Fd fd_;
};

// The thread a token's operations run on, one after the other in the order
// they were handed over: a signature costs a hand-over, not a thread. The
// thread ends once the queue is empty and the token is closed, and a later
// operation (which then finds the token closed) starts it again.
class tokenWorker : public std::enable_shared_from_this<tokenWorker> {
 public:
  errors::Status submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (running_) {
      lock.unlock();
      wake_.notify_one();
      return errors::Ok();
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error& e) {
      queue_.pop_back();
      return errors::Error(fmt::format("pkcs11: starting the token operation: {}", e.what()));
    }
    running_ = true;
    return errors::Ok();
  }

  // Lets the thread end once the queue is empty.
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it held goes before the next one starts
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool stopping_ = false;
};

// The module and session, shared by the Signer (or the open under way) and
// the operations handed to the worker; it lives until the last of them lets
// go, so an abandoned operation never touches freed memory. Between token
// operations the flags say how far the opening got, and so how to release
// it.
struct token {
  token() = default;
  token(const token&) = delete;
  token& operator=(const token&) = delete;
  ~token() { worker->stop(); }

  std::mutex mu;     // held for the whole of one token operation
  std::mutex state;  // guards closed and owed_teardown
  bool owed_teardown = false;
  bool closed = false;
  std::unique_ptr<module> mod;
  bool initialized = false;
  bool session_open = false;
  ckULong slot = 0;
  ckHandle session = 0;
  ckHandle private_key = 0;
  const std::shared_ptr<tokenWorker> worker = std::make_shared<tokenWorker>();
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
  {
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
  t.worker->stop();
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

// Runs op as one token operation on the token's worker and returns its
// result, or the context's error as soon as the context ends. An operation
// left behind runs on alone and still releases the token at its end; the
// process then exits through exitWhileTokenBusy.
template <class T, class Op>
errors::Result<T> onToken(const context::Context& ctx, const std::shared_ptr<token>& t, Op op) {
  RETURN_IF_ERROR(ctx.Err());
  auto slot = std::make_shared<outcomeSlot<T>>();
  g_in_flight.fetch_add(1);
  auto task = [held = std::shared_ptr<token>(t), slot,
               op = std::make_shared<Op>(std::move(op))]() mutable {
    {
      Op run = std::move(*op);  // what it holds (a PIN) goes with it
      op.reset();
      slot->put(runOnToken<T>(*held, run));
    }
    // Let go of everything before the operation stops counting as in
    // flight: the last reference may unload nothing, but frees memory.
    held.reset();
    slot.reset();
    g_in_flight.fetch_sub(1);
  };
  if (auto started = t->worker->submit(std::move(task)); !started.ok()) {
    g_in_flight.fetch_sub(1);
    return started.error();
  }

  auto quick = context::Clock::now() + kQuickWait;
  if (auto deadline = ctx.Deadline()) quick = std::min(quick, *deadline);
  if (auto got = slot->takeBy(quick)) return std::move(*got);
  const int fd = slot->handle();
  if (fd < 0) {
    ::on_exit(exitWhileTokenBusy, nullptr);
    return errors::Format("pkcs11: waiting for the token: {}", sys::ErrnoError(errno));
  }
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.WaitHandle(), POLLIN, 0}};
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    const int poll_errno = errno;
    if (auto got = slot->take()) return std::move(*got);
    if ((n < 0 && poll_errno != EINTR) || ctx.Done()) {
      // The operation runs on without a caller.
      ::on_exit(exitWhileTokenBusy, nullptr);
      if (!ctx.Done()) {
        return errors::Format("pkcs11: waiting for the token: {}", sys::ErrnoError(poll_errno));
      }
      return ctx.Err().error();
    }
  }
}

// Loads the module, initialises it, chooses the slot and opens a session,
// a writable one when a key is to be made.
errors::Status openSession(token& t, const uri& u, bool writable = false) {
  ASSIGN_OR_RETURN(t.mod, openModule(u.module_path));
  RETURN_IF_ERROR(stillOpen(t));
  RETURN_IF_ERROR(t.mod->initialize());
  t.initialized = true;
  RETURN_IF_ERROR(stillOpen(t));
  ASSIGN_OR_RETURN(t.slot, findSlot(*t.mod, u));
  RETURN_IF_ERROR(stillOpen(t));
  ASSIGN_OR_RETURN(t.session, t.mod->openSessionOn(t.slot, writable));
  t.session_open = true;
  return errors::Ok();
}

// Logs in with the PIN.
errors::Status logInWith(token& t, const uri& u, secret::Bytes& pin) {
  if (auto logged = t.mod->loginUser(t.session, pin.view()); !logged.ok()) {
    if (pin.empty() && !u.pin_source.empty()) {
      // What the module says about an empty PIN (CKR_ARGUMENTS_BAD, a
      // length error) does not say where it came from.
      return errors::Format(
          "pkcs11: pin-source {} holds no PIN (it is empty once trailing blanks and line ends "
          "are dropped), and the token refused an empty one; write the token's user PIN into "
          "that file: {}",
          shownText(u.pin_source), logged.error());
    }
    return std::move(logged).error();
  }
  pin.clear();
  return stillOpen(t);
}

// Logs in with the PIN and finds the key.
errors::Result<decodedKey> logIn(token& t, const uri& u, secret::Bytes& pin) {
  RETURN_IF_ERROR(logInWith(t, u, pin));
  ASSIGN_OR_RETURN(resolved found, resolveKey(*t.mod, t.session, u));
  t.private_key = found.private_key;
  return std::move(found.key);
}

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
  // One session signs one operation at a time.
  size_t MaxInFlight() const override { return 1; }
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
  return PublicKeyOf(*signer);
}

errors::Result<Generated> generate(const context::Context& ctx, std::string_view rest,
                                   const GenerateRequest& request,
                                   const PassphraseFunc& passphrase) {
  ASSIGN_OR_RETURN(uri u, parseURI(rest));
  ASSIGN_OR_RETURN(keyPlan plan, planKey(u, request));
  auto t = std::make_shared<token>();
  struct releaseAlways {
    token& t;
    ~releaseAlways() { closeToken(t); }
  } const release{*t};
  RETURN_IF_ERROR(onToken<void>(ctx, t, [u](token& tok) { return openSession(tok, u, true); }));
  ASSIGN_OR_RETURN(secret::Bytes pin, readPIN(ctx, passphrase, u));
  return onToken<Generated>(
      ctx, t, [u, plan, pin = std::move(pin)](token& tok) mutable -> errors::Result<Generated> {
        RETURN_IF_ERROR(logInWith(tok, u, pin));
        return makeKeyPair(*tok.mod, tok.session, tok.slot, u, plan);
      });
}

namespace {

TokenListing listingOf(ckULong slot, const tokenFields& f) {
  TokenListing l;
  l.slot = slot;
  l.label = f.label;
  l.manufacturer = f.manufacturer;
  l.model = f.model;
  l.serial = f.serial;
  l.initialized = (f.flags & CKF_TOKEN_INITIALIZED) != 0;
  l.pin_locked = (f.flags & CKF_USER_PIN_LOCKED) != 0;
  l.pin_final_try = (f.flags & CKF_USER_PIN_FINAL_TRY) != 0;
  l.pin_count_low = (f.flags & CKF_USER_PIN_COUNT_LOW) != 0;
  return l;
}

// Loads and initialises the module and reads every token present.
errors::Result<std::vector<TokenListing>> readTokens(token& t, const std::string& module_path) {
  ASSIGN_OR_RETURN(t.mod, openModule(module_path));
  RETURN_IF_ERROR(t.mod->initialize());
  t.initialized = true;
  ASSIGN_OR_RETURN(std::vector<ckULong> slots, t.mod->slots());
  std::vector<TokenListing> out;
  for (ckULong slot : slots) {
    RETURN_IF_ERROR(stillOpen(t));
    ASSIGN_OR_RETURN(tokenFields f, t.mod->tokenInfo(slot));
    out.push_back(listingOf(slot, f));
  }
  return out;
}

// One token's keys on a session of its own, logged in when a PIN is given;
// a refused login is the listing's problem, and the public keys still show.
errors::Result<TokenListing> readKeys(token& t, TokenListing listing,
                                      std::optional<secret::Bytes>& pin,
                                      const std::string& module_path) {
  module& mod = *t.mod;
  ASSIGN_OR_RETURN(ckHandle session, mod.openSessionOn(listing.slot));
  struct closer {
    module& mod;
    ckHandle session;
    bool logged_in = false;
    ~closer() {
      if (logged_in) (void)mod.c_logout(session);
      (void)mod.c_close_session(session);
    }
  } close{mod, session};
  if (pin) {
    auto logged = mod.loginUser(session, pin->view());
    pin.reset();
    if (logged.ok()) {
      close.logged_in = listing.logged_in = true;
    } else {
      listing.problem = logged.error().Text();
    }
  }
  const tokenFields fields{listing.label, listing.serial, listing.manufacturer, listing.model};
  ASSIGN_OR_RETURN(listing.keys, listKeyPairs(mod, session, fields, module_path));
  return listing;
}

}  // namespace

errors::Result<std::vector<TokenListing>> ListTokens(const context::Context& ctx,
                                                     const std::string& module_path, bool login,
                                                     const PassphraseFunc& passphrase) {
  auto t = std::make_shared<token>();
  struct releaseAlways {
    token& t;
    ~releaseAlways() { closeToken(t); }
  } const release{*t};
  ASSIGN_OR_RETURN(std::vector<TokenListing> tokens,
                   onToken<std::vector<TokenListing>>(
                       ctx, t, [module_path](token& tok) { return readTokens(tok, module_path); }));
  for (TokenListing& listing : tokens) {
    if (!listing.initialized) continue;
    std::optional<secret::Bytes> pin;
    if (login && listing.pin_locked) {
      listing.problem = "not logged in: the token has locked this PIN";
    } else if (login && listing.pin_final_try) {
      listing.problem =
          "not logged in: the PIN is on its final try, which listing keys should not spend";
    } else if (login && !passphrase) {
      listing.problem = "not logged in: no PIN and no way to ask for one";
    } else if (login) {
      auto got = passphrase(fmt::format("PIN for token {}: ", shownText(listing.label)));
      if (!got.ok()) {
        RETURN_IF_ERROR(ctx.Err());
        return got.error();
      }
      pin = std::move(*got);
    }
    auto read = onToken<TokenListing>(
        ctx, t, [listing, pin = std::move(pin), module_path](token& tok) mutable {
          return readKeys(tok, listing, pin, module_path);
        });
    // One token that cannot be read does not hide the others.
    if (!read.ok()) {
      RETURN_IF_ERROR(ctx.Err());
      listing.problem += (listing.problem.empty() ? "" : "; ") + read.error().Text();
      continue;
    }
    listing = std::move(*read);
  }
  return tokens;
}

std::optional<std::string> DefaultModule() {
  // Debian and Ubuntu (p11-kit-modules), then Fedora and others.
  constexpr const char* kProxies[] = {"/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so",
                                      "/usr/lib64/p11-kit-proxy.so", "/usr/lib/p11-kit-proxy.so"};
  for (const char* path : kProxies) {
    if (::access(path, R_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

int tokenOperationsInFlight() { return g_in_flight.load(); }

Backend NewBackend() {
  Backend b;
  b.scheme = std::string(kScheme);
  b.open = open;
  b.inspect = inspect;
  b.generate = generate;
  return b;
}

}  // namespace korvane::signing::backend::pkcs11
