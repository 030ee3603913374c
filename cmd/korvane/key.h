// The key commands (`key generate`, `key show`) and the passphrase callback
// that every command hands to the backends.
#pragma once

#include <string_view>

#include "cmd/korvane/commands.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"
#include "internal/signing/backend/backend.h"

namespace korvane::cmd {

// The words after key, in the usage text's order.
inline constexpr Word kKeyCommands[] = {
    {"generate", "create a signing key and print its trusted-signers line"},
    {"show", "print the trusted-signers line for an existing key"},
};

// The arguments after the word key; returns the exit status.
int keyCommand(const Args& args);

// The backends' PassphraseFunc for one opening: a secret read without echo,
// with the prompt text the backend chose, that gives up when ctx ends (the
// opening's deadline, or SIGINT/SIGTERM).
signing::backend::PassphraseFunc readPassphrase(const context::Context& ctx);

}  // namespace korvane::cmd
