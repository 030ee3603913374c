// The key commands (`key generate`, `key show`) and the passphrase callback
// that every command hands to the backends.
#pragma once

#include <string_view>

#include "cmd/korvane/commands.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::cmd {

// The arguments after the word key; returns the exit status.
int keyCommand(const Args& args);

// The backends' PassphraseFunc: a secret read without echo, with the
// prompt text the backend chose.
errors::Result<secret::Bytes> readPassphrase(std::string_view prompt);

}  // namespace korvane::cmd
