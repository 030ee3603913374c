// Feeds arbitrary bytes, as the bootstrap record a state directory holds, to
// the once-only interlock. Whatever the record holds, a template is refused,
// the refusal names the record's path, and the record's text never reaches
// the message raw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/util.h"
#include "internal/agent/bootstrap.h"

namespace agent = korvane::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = korvane::fuzz::ScratchDir();
  const std::string path = dir + "/" + std::string(agent::kBootstrapRecordFile);
  korvane::fuzz::WriteFile(path, data, size);

  const auto status = agent::checkBootstrapInterlock(dir);
  if (status.ok()) std::abort();
  const std::string& message = status.error().Text();
  if (message.find(path) == std::string::npos) std::abort();
  korvane::fuzz::AbortOnControl(message);
  return 0;
}
