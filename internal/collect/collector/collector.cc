/*
 * Keeps one process-wide table of collectors by name, which Register fills and Lookup and Names
 * read. A shared mutex lets readers run together while a registration excludes them.
 * RegisterBuiltins may run only once, as a repeated name aborts the program.
 */
#include "internal/collect/collector/collector.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/collect/collector/internal.h"
#include "internal/jsonio/value.h"

namespace korvane::collect::collector {
namespace {

struct registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Collector>, std::less<>> by_name;
};

registry& theRegistry() {
  // Never deleted, so the table stays usable while other static objects are being destroyed.
  static registry* r = new registry;
  return *r;
}

}  // namespace

void Register(std::shared_ptr<const Collector> c) {
  registry& r = theRegistry();
  std::unique_lock lock(r.mu);
  std::string name = c->Name();
  // Checked first because emplace would silently keep the earlier collector.
  if (r.by_name.contains(name)) {
    std::fprintf(stderr, "collector: two collectors are registered as %s\n", name.c_str());
    std::abort();
  }
  r.by_name.emplace(std::move(name), std::move(c));
}

std::shared_ptr<const Collector> Lookup(std::string_view name) {
  registry& r = theRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

std::vector<std::string> Names() {
  registry& r = theRegistry();
  std::shared_lock lock(r.mu);
  std::vector<std::string> out;
  // The map's order makes the names come out sorted.
  for (const auto& [name, c] : r.by_name) out.push_back(name);
  return out;
}

errors::Result<jsonio::Value> containersCollector::Collect(const context::Context&) const {
  return jsonio::Value::object();
}

void RegisterBuiltins() {
  Register(std::make_shared<containersCollector>());
  Register(std::make_shared<CollectorFunc>("network", collectNetwork));
}

}  // namespace korvane::collect::collector
