/*
 * Runs the wrapped function and hands back its value or error unchanged.
 */
#include "internal/collect/collect.h"

#include "internal/jsonio/value.h"

namespace korvane::collect {

errors::Result<jsonio::Value> CollectorFunc::Collect(const context::Context& ctx) const {
  return collect_(ctx);
}

}  // namespace korvane::collect
