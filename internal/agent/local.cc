#include <fmt/format.h>

#include "internal/agent/fsutil.h"
#include "internal/agent/internal.h"
#include "internal/log/log.h"
#include "internal/sys/sys.h"

namespace korvane::agent {
namespace {

// Operator files (trusted signers, policy) are small; nothing larger is
// read whole into memory.
constexpr size_t kMaxLocalFile = 16 << 20;

}  // namespace

errors::Status installLocalFile(std::string_view source_view, std::string_view destination_view,
                                const contentCheck& check) {
  const std::string source(source_view), destination(destination_view);
  auto content = sys::ReadFile(source, kMaxLocalFile);
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrNotRegular)) {
      // Process substitution gives a pipe, which this read never waits on.
      return errors::Format("agent: reading {}: {}; give the path of a regular file", source,
                            content.error());
    }
    return errors::Format("agent: reading {}: {}", source, content.error());
  }
  if (check) RETURN_IF_ERROR(check(*content));
  auto existing = sys::ReadFile(destination, kMaxLocalFile);
  // A destination too large to compare can never equal the source: it
  // differs, and is kept.
  const bool too_large = !existing.ok() && errors::Is(existing.error(), sys::ErrTooLarge);
  if (too_large || (existing.ok() && !existing->empty())) {
    if (!too_large && *existing == *content) return errors::Ok();
    return errors::Error(fmt::format(
        "agent: {} already exists and differs from {}; refusing to replace it. Edit it in place "
        "if the change is intended",
        destination, source));
  }
  const std::string dir = sys::DirOf(destination);
  // Operator files are for everyone to read: 0755 less the umask.
  if (auto made = sys::MakeDirs(dir, 0755, sys::DirMode::kUmask); !made.ok()) {
    return errors::Format("agent: creating {}: {}", dir, made.error());
  }
  log::Info("installing local file", {{"source", source}, {"destination", destination}});
  return WriteFileAtomic(destination, *content, 0644);
}

errors::Result<std::string> jsonRecord(const jsonio::Value& record) {
  auto text = jsonio::Write(record, jsonio::Style::kIndented);
  if (!text.ok()) return errors::Format("agent: encoding a record: {}", text.error());
  return *text + "\n";
}

}  // namespace korvane::agent
