#include <utility>

#include "internal/agent/enroll_internal.h"
#include "internal/agent/internal.h"
#include "internal/crypto/x509.h"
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
  const std::string path = joinPath(state_dir, kCredentialFile);
  auto previous = sys::ReadSecretFile(path, kMaxCredentialFile);
  if (!previous.ok() && !errors::Is(previous.error(), sys::ErrNotExist)) {
    return errors::Format("agent: keeping the superseded credential: {}", previous.error());
  }
  if (previous.ok() && !previous->empty()) {
    if (auto kept =
            WriteFileAtomic(joinPath(state_dir, kPreviousCredentialFile), previous->view(), 0600);
        !kept.ok()) {
      return errors::Format("agent: keeping the superseded credential: {}", kept.error());
    }
  }
  return WriteFileAtomic(path, combined.view(), 0600);
}

}  // namespace korvane::agent
