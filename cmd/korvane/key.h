// The key commands (`key generate`, `key show`) and the passphrase callback
// that every command hands to the backends.
#pragma once

#include <string>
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
// opening's deadline, or SIGINT/SIGTERM). With a passphrase_file, every
// question is answered from that file instead.
signing::backend::PassphraseFunc readPassphrase(const context::Context& ctx,
                                                const std::string& passphrase_file = {});

// --passphrase-file: the one line of a regular file, a named pipe or
// /dev/fd/N, without its line end; a warning when others may read the file.
errors::Result<secret::Bytes> readPassphraseFile(const context::Context& ctx,
                                                 const std::string& path);

inline constexpr const char* kPassphraseFileHelp =
    "read the passphrase (or a token's PIN) from the one line of this `file`, a named\n"
    "pipe or /dev/fd/N, instead of asking on the terminal";

// The environment variable whose value stands in for an absent --key or --in.
inline constexpr const char* kKeyEnvironment = "KORVANE_KEY";

// text, or when it is empty the value of KORVANE_KEY (possibly empty too).
std::string keyOrEnvironment(const std::string& text);

}  // namespace korvane::cmd
