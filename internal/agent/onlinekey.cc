#include "internal/agent/enroll_internal.h"
#include "internal/agent/internal.h"
#include "internal/log/log.h"
#include "internal/signing/signers.h"
#include "internal/sys/sys.h"
#include "internal/text/utf8.h"

namespace korvane::agent {
namespace {

// A few trusted-signers lines; a stored file far beyond that is replaced
// rather than read whole.
constexpr size_t kMaxOnlineKeyFile = 1 << 20;

}  // namespace

errors::Status StoreOnlineKey(std::string_view state_dir, std::string_view online_key) {
  const std::string_view key = text::TrimSpace(online_key);
  if (key.empty()) return errors::Ok();
  if (auto parsed = signing::ParseSigners(key, "the control plane"); !parsed.ok()) {
    return errors::Format("agent: the control plane sent an unusable online key: {}",
                          parsed.error());
  }
  ASSIGN_OR_RETURN(openDir dir, openStateDir(state_dir));
  const std::string path = dir.Path(kOnlineKeyFile);
  // Anything but a regular file there is replaced, never read through.
  auto stored = readFileIn(dir, kOnlineKeyFile, kMaxOnlineKeyFile);
  if (stored.ok() && text::TrimSpace(*stored) == key) return errors::Ok();
  std::string content(key);
  content += '\n';
  RETURN_IF_ERROR(writeFileAtomicIn(dir, kOnlineKeyFile, content, 0640));
  log::Info(
      "the control plane's online key changed; routine jobs will be verified against the new one",
      {{"path", path}});
  return errors::Ok();
}

}  // namespace korvane::agent
