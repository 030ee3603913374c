/*
 * Keeps a table from scheme to backend hooks under a reader-writer lock and sends each key
 * reference to the hook it names. Opening, inspecting and generating all start in resolve, which
 * parses the reference against the registered schemes and copies the entry out, so the hook runs
 * with the lock released. The free functions do the same on one process-wide table. A scheme has
 * to be registered before a reference can reach it, and a bad registration ends the process.
 */
#include "internal/signing/backend/backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/text/text.h"

namespace korvane::signing::backend {
namespace {

// Aborts instead of returning an error, so no caller can carry on with a half-filled table. The
// flush comes first because abort need not write out stdio buffers.
[[noreturn]] void misregistered(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Only scheme and open are required; empty inspect and generate hooks are accepted here and
// refused when called for. The exclusive lock spans the lookup and the insert, so two threads
// cannot both register one scheme.
void Registry::Register(Backend backend) {
  if (backend.scheme.empty() || !backend.open) {
    misregistered("backend: a backend needs a scheme and an Open function");
  }
  std::unique_lock lock(mu_);
  if (table_.contains(backend.scheme)) {
    misregistered("backend: two backends are registered as " + backend.scheme);
  }
  std::string scheme = backend.scheme;
  table_.emplace(std::move(scheme), std::move(backend));
}

std::vector<std::string> Registry::Schemes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& entry : table_) out.push_back(entry.first);  // a std::map is already sorted
  return out;
}

// Schemes() takes and releases the shared lock by itself before this function locks, because a
// thread may not lock a shared_mutex it already holds. The lookup can still miss after a
// successful parse: "ops.key" parses as scheme "file" even when no file backend is registered.
errors::Result<Registry::resolved> Registry::resolve(std::string_view reference) const {
  ASSIGN_OR_RETURN(Reference ref, ParseReference(reference, Schemes()));
  std::shared_lock lock(mu_);
  auto entry = table_.find(ref.scheme);
  if (entry == table_.end()) {
    // Built from table_ directly, since calling Schemes() here would lock mu_ a second time on
    // this thread.
    std::vector<std::string> schemes;
    for (const auto& e : table_) schemes.push_back(e.first);
    return errors::Error(
        fmt::format("signing: no backend is registered for {}; the registered ones are {}",
                    text::Quote(ref.scheme), fmt::join(schemes, ", ")));
  }
  // The hooks are copied out so that none runs under the lock.
  return resolved{std::move(ref.scheme), entry->second, std::move(ref.rest)};
}

errors::Result<std::unique_ptr<Signer>> Registry::Open(const context::Context& ctx,
                                                       std::string_view reference,
                                                       const PassphraseFunc& passphrase) const {
  ASSIGN_OR_RETURN(resolved r, resolve(reference));
  // The hook gets a view into the local r, valid only until it returns; a signer that needs the
  // text later must hold its own copy.
  return r.hooks.open(ctx, r.rest, passphrase);
}

errors::Result<PublicKey> Registry::Inspect(const context::Context& ctx, std::string_view reference,
                                            const PassphraseFunc& passphrase) const {
  ASSIGN_OR_RETURN(resolved r, resolve(reference));
  // Calling an empty std::function would throw, so a missing hook is turned into an error first.
  if (!r.hooks.inspect) {
    return errors::Error(fmt::format(
        "signing: the {} backend cannot show a public key without opening the key first",
        r.scheme));
  }
  return r.hooks.inspect(ctx, r.rest, passphrase);
}

errors::Result<Generated> Registry::Generate(const context::Context& ctx,
                                             std::string_view reference,
                                             const GenerateRequest& request,
                                             const PassphraseFunc& passphrase) const {
  ASSIGN_OR_RETURN(resolved r, resolve(reference));
  if (!r.hooks.generate) {
    return errors::Error(
        fmt::format("signing: the {} backend cannot make a key where a reference points{}",
                    r.scheme, r.scheme == "file" ? "; a new key file is written with --out" : ""));
  }
  // Checked before the hook runs, so a refused id leaves no new key behind.
  RETURN_IF_ERROR(ValidateKeyID(request.key_id));
  return r.hooks.generate(ctx, r.rest, request, passphrase);
}

Registry& DefaultRegistry() {
  // Built on first use, and the language makes that thread-safe, so callers do not depend on the
  // initialisation order of other globals.
  static Registry registry;
  return registry;
}

void RegisterAll(std::initializer_list<Backend> backends) {
  // Elements of an initializer_list are const, so each backend is copied in.
  for (const Backend& b : backends) DefaultRegistry().Register(b);
}

void Register(Backend backend) { DefaultRegistry().Register(std::move(backend)); }

std::vector<std::string> Schemes() { return DefaultRegistry().Schemes(); }

errors::Result<std::unique_ptr<Signer>> Open(const context::Context& ctx,
                                             std::string_view reference,
                                             const PassphraseFunc& passphrase) {
  return DefaultRegistry().Open(ctx, reference, passphrase);
}

errors::Result<PublicKey> Inspect(const context::Context& ctx, std::string_view reference,
                                  const PassphraseFunc& passphrase) {
  return DefaultRegistry().Inspect(ctx, reference, passphrase);
}

errors::Result<Generated> Generate(const context::Context& ctx, std::string_view reference,
                                   const GenerateRequest& request,
                                   const PassphraseFunc& passphrase) {
  return DefaultRegistry().Generate(ctx, reference, request, passphrase);
}

errors::Result<PublicKey> PublicKeyOf(const Signer& signer) {
  // The algorithm name is taken from the encoding, so it agrees with the encoded text beside it.
  ASSIGN_OR_RETURN(EncodedPublicKey encoded, EncodePublicKey(signer.Public()));
  return PublicKey{.algorithm = encoded.algorithm,
                   .key_id = signer.KeyID(),
                   .backend = signer.Backend(),
                   .key = signer.Public(),
                   .encoded = std::move(encoded.base64)};
}

}  // namespace korvane::signing::backend
