// Package backend owns the registry that maps a key reference's scheme to the
// backend holding the key, the key-reference grammar, and the key-id rules
// that every backend shares. Backends are registered explicitly, once, from
// the program's start-up, so a build's set of backends is visible in one
// place.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/signer.h"
#include "internal/signing/signing.h"

namespace korvane::signing::backend {

// Asks for a passphrase or PIN with the prompt the backend chooses.
using PassphraseFunc = std::function<errors::Result<secret::Bytes>(std::string_view prompt)>;

// rest is the reference after the scheme and its colon.
using OpenFunc = std::function<errors::Result<std::unique_ptr<Signer>>(
    const context::Context& ctx, std::string_view rest, const PassphraseFunc& passphrase)>;
using InspectFunc = std::function<errors::Result<PublicKey>(
    const context::Context& ctx, std::string_view rest, const PassphraseFunc& passphrase)>;

// What key generate asks a backend to make, beside the reference.
struct GenerateRequest {
  std::string key_id;     // the key id hosts list it under (--id)
  std::string algorithm;  // "ed25519" or "ecdsa-p256", as the operator wrote it
  // Where a key store offers the choice: "hsm" or "software"; empty for the
  // store's default, hsm.
  std::string protection_level;
};

// A key a backend made: its public half as key show prints it, and the
// reference that opens exactly this key from now on.
struct Generated {
  PublicKey key;
  std::string reference;
};

using GenerateFunc = std::function<errors::Result<Generated>(
    const context::Context& ctx, std::string_view rest, const GenerateRequest& request,
    const PassphraseFunc& passphrase)>;

// One registry entry. inspect and generate may be empty.
struct Backend {
  std::string scheme;
  OpenFunc open;
  InspectFunc inspect;
  GenerateFunc generate;
};

// A table from scheme to backend. The program uses the process-wide one
// behind the free functions below; tests make their own.
class Registry {
 public:
  // A registration without a scheme or an open hook, or a second one for a
  // scheme, is a programming error: the message goes to standard error and
  // the program stops.
  void Register(Backend backend);

  // The registered schemes in ascending byte order.
  std::vector<std::string> Schemes() const;

  // Resolves the reference and hands the rest to the backend's hook; the
  // hook's result is returned unchanged.
  errors::Result<std::unique_ptr<Signer>> Open(const context::Context& ctx,
                                               std::string_view reference,
                                               const PassphraseFunc& passphrase) const;
  errors::Result<PublicKey> Inspect(const context::Context& ctx, std::string_view reference,
                                    const PassphraseFunc& passphrase) const;
  // Makes a new key where the reference points; nothing named may exist.
  errors::Result<Generated> Generate(const context::Context& ctx, std::string_view reference,
                                     const GenerateRequest& request,
                                     const PassphraseFunc& passphrase) const;

 private:
  struct resolved {
    std::string scheme;
    Backend hooks;
    std::string rest;
  };
  errors::Result<resolved> resolve(std::string_view reference) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Backend, std::less<>> table_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// Registers every backend of the build; called once from start-up, before
// the first command runs.
void RegisterAll(std::initializer_list<Backend> backends);

void Register(Backend backend);
std::vector<std::string> Schemes();
errors::Result<std::unique_ptr<Signer>> Open(const context::Context& ctx,
                                             std::string_view reference,
                                             const PassphraseFunc& passphrase);
errors::Result<PublicKey> Inspect(const context::Context& ctx, std::string_view reference,
                                  const PassphraseFunc& passphrase);
errors::Result<Generated> Generate(const context::Context& ctx, std::string_view reference,
                                   const GenerateRequest& request,
                                   const PassphraseFunc& passphrase);

// What Inspect returns for a key already open: its public half encoded, its
// key id and the signer's backend.
errors::Result<PublicKey> PublicKeyOf(const Signer& signer);

struct Reference {
  std::string scheme;
  std::string rest;
};

// A key reference: a path (no colon, or a slash or backslash before the
// first colon), "file:" and a path, or "<scheme>:<rest>" for one of schemes
// exactly. Anything else fails, naming the schemes.
errors::Result<Reference> ParseReference(std::string_view reference,
                                         std::span<const std::string> schemes);

struct SplitID {
  std::string_view rest;
  std::string_view key_id;
};

// Splits at the last "#": "a#b#c" gives "a#b" and "c"; without "#", the
// whole text and an empty key id.
SplitID SplitKeyID(std::string_view text);

// Refuses a key id with Unicode white space: it is a field of a
// whitespace-separated line. Empty passes.
errors::Status ValidateKeyID(std::string_view key_id);

}  // namespace korvane::signing::backend
