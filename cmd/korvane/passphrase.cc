#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "cmd/korvane/key.h"
#include "internal/prompt/prompt.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::cmd {
namespace {

// A passphrase file holds one line; the prompt reads no longer a line.
constexpr size_t kMaxPassphraseFile = 4096;

}  // namespace

errors::Result<secret::Bytes> readPassphraseFile(const context::Context& ctx,
                                                 const std::string& path) {
  const std::string shown = text::EscapeControls(path, false);
  // A CI secret written by a umask of 022 is readable by every user of the
  // machine; it still works, but the operator should know.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 044) != 0) {
    warn(fmt::format(
        "--passphrase-file {} is readable by {}; chmod 600 it, or hand the passphrase over "
        "through a pipe (/dev/fd/N)",
        shown, (st.st_mode & 004) != 0 ? "every user" : "its group"));
  }
  auto content = sys::ReadSecretStream(path, kMaxPassphraseFile, ctx.WaitHandle());
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrStopped) && !ctx.Err().ok()) return ctx.Err().error();
    if (errors::Is(content.error(), sys::ErrNotRegular)) {
      return errors::Format(
          "--passphrase-file {}: {}; a passphrase is read from a regular file, a named pipe or a "
          "pipe given as /dev/fd/N",
          shown, content.error());
    }
    return errors::Format("--passphrase-file {}: {}", shown, content.error());
  }
  std::string_view line = content->view();
  const size_t end = line.find('\n');
  std::string_view rest = end == std::string_view::npos ? "" : line.substr(end + 1);
  line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (rest.find_first_not_of("\r\n") != std::string_view::npos) {
    return errors::Format(
        "--passphrase-file {} holds more than one line; the passphrase is the file's only line",
        shown);
  }
  if (line.empty()) return errors::Format("--passphrase-file {} holds no passphrase", shown);
  return secret::Bytes(line);
}

signing::backend::PassphraseFunc readPassphrase(const context::Context& ctx,
                                                const std::string& passphrase_file) {
  // The context outlives every opening that uses the callback.
  if (passphrase_file.empty()) {
    return [&ctx](std::string_view prompt) { return prompt::Secret(ctx, prompt); };
  }
  // The file is read once, at the first question, under the opening's time
  // limit; a PIN asked for by a token is answered from it too.
  auto kept = std::make_shared<secret::Bytes>();
  return
      [&ctx, passphrase_file, kept](std::string_view /*prompt*/) -> errors::Result<secret::Bytes> {
        if (kept->empty()) {
          ASSIGN_OR_RETURN(*kept, readPassphraseFile(ctx, passphrase_file));
        }
        return secret::Bytes(kept->view());
      };
}

std::string keyOrEnvironment(const std::string& text) {
  if (!text.empty()) return text;
  const char* value = std::getenv(kKeyEnvironment);
  return value != nullptr ? value : "";
}

}  // namespace korvane::cmd
