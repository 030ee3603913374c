// Package policy is the host agent's local policy; the tool itself keeps
// nothing in it.
#pragma once

namespace korvane::policy {}  // namespace korvane::policy
