#include "internal/collect/collect.h"

namespace korvane::collect {

const RE2 kAptInstLine(R"(^Inst\s+(\S+)(?:\s+\[([^\]]*)\])?\s+\(([^)]*)\))");

}  // namespace korvane::collect
