#include "internal/agent/enroll_internal.h"

namespace korvane::agent {

// Stands in until the control-plane client lands.
errors::Result<enrollExchange> dialControlPlane(std::string_view, std::string_view) {
  return errors::Error("agent: this build has no control-plane client");
}

}  // namespace korvane::agent
