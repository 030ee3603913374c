// Package sshagent owns the backend whose keys live in an SSH agent: the
// "ssh-agent:" reference, the choice of one Ed25519 or P-256 key among the
// agent's, and a Signer that asks the agent for each signature over one
// connection and checks what comes back.
#pragma once

#include <string>
#include <string_view>

#include "internal/signing/backend/backend.h"

namespace korvane::signing::backend::sshagent {

inline constexpr std::string_view kScheme = "ssh-agent";

// The registry entry for "ssh-agent:" references. The agent's socket is the
// one SSH_AUTH_SOCK names.
Backend NewBackend();

// "SHA256:" and the unpadded base64 of the blob's SHA-256: the text
// ssh-add -l and ssh-keygen -l print for a key.
std::string Fingerprint(std::string_view blob);

}  // namespace korvane::signing::backend::sshagent
