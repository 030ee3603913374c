/*
 * Hands out the path table in force, which is the newest live Override's or else a default table
 * built on first use.
 */
#include "internal/hostpaths/hostpaths.h"

namespace korvane::hostpaths {
namespace {

const Table* current = nullptr;

}  // namespace

const Table& Get() {
  static const Table* defaults = new Table;
  return current != nullptr ? *current : *defaults;
}

Override::Override(Table t) : previous_(current), table_(std::move(t)) { current = &table_; }

// Puts back what was in force before, so overrides must end in reverse order of creation.
Override::~Override() { current = previous_; }

}  // namespace korvane::hostpaths
