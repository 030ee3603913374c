#include <utility>

#include "internal/agent/enroll_internal.h"
#include "internal/agent/internal.h"
#include "internal/crypto/x509.h"
#include "internal/log/log.h"
#include "internal/sys/sys.h"

namespace korvane::agent {
namespace {

// The credential is a key and a certificate chain from a response capped at
// 8 MiB; a file far beyond that is not one this tool wrote.
constexpr size_t kMaxCredentialFile = 16 << 20;

void appendLine(secret::Bytes& out, std::string_view part) {
  out.append(part);
  if (part.empty() || part.back() != '\n') out.push_back('\n');
}

}  // namespace

errors::Result<keyAndCSR> generateKeyAndCSR() {
  auto key = crypto::GenerateP256Key();
  if (!key.ok()) return errors::Format("agent: generating a key: {}", key.error());
  auto csr = crypto::CertificateRequestPEM(key->get(), kCSRCommonName);
  if (!csr.ok()) return errors::Format("agent: creating a certificate request: {}", csr.error());
  return keyAndCSR{std::move(key).value(), std::move(csr).value()};
}

secret::Bytes combineCredential(std::string_view certificate, std::string_view key_pem) {
  secret::Bytes out;
  appendLine(out, key_pem);
  appendLine(out, certificate);
  return out;
}

errors::Status WriteCredential(std::string_view state_dir, std::string_view certificate,
                               std::string_view key_pem) {
  const secret::Bytes combined = combineCredential(certificate, key_pem);
  if (auto matched = crypto::CheckKeyPair(combined.view()); !matched.ok()) {
    return errors::Format(
        "agent: the issued certificate does not match the key it was requested for: {}",
        matched.error());
  }
  ASSIGN_OR_RETURN(openDir dir, openStateDir(state_dir));
  auto previous = readSecretFileIn(dir, kCredentialFile, kMaxCredentialFile);
  if (!previous.ok()) {
    const errors::Error& why = previous.error();
    if (errors::Is(why, sys::ErrNotRegular)) {
      // A link or a FIFO is not a credential this tool wrote, and following
      // it would copy whatever it names into a file the agent's user owns.
      // The new credential replaces the entry itself.
      log::Warn("not keeping the superseded credential, which is not a regular file",
                {{"error", why}});
    } else if (!errors::Is(why, sys::ErrNotExist)) {
      return errors::Format("agent: keeping the superseded credential: {}", why);
    }
  } else if (!previous->empty()) {
    if (auto kept = writeFileAtomicIn(dir, kPreviousCredentialFile, previous->view(), 0600);
        !kept.ok()) {
      return errors::Format("agent: keeping the superseded credential: {}", kept.error());
    }
  }
  return writeFileAtomicIn(dir, kCredentialFile, combined.view(), 0600);
}

}  // namespace korvane::agent
