#include "cmd/korvane/key.h"
#include "internal/prompt/prompt.h"

namespace korvane::cmd {

signing::backend::PassphraseFunc readPassphrase(const context::Context& ctx) {
  // The context outlives every opening that uses the callback.
  return [&ctx](std::string_view prompt) { return prompt::Secret(ctx, prompt); };
}

}  // namespace korvane::cmd
