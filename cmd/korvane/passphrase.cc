#include "cmd/korvane/key.h"
#include "internal/prompt/prompt.h"

namespace korvane::cmd {

errors::Result<secret::Bytes> readPassphrase(std::string_view prompt) {
  return prompt::Secret(prompt);
}

}  // namespace korvane::cmd
