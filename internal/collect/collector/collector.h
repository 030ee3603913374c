// Package collector owns the host agent's registry of fact collectors, by
// name, and the collectors the program registers at start-up: containers
// and network.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collect/collect.h"

namespace korvane::collect::collector {

// Adds c under its Name. A second collector of the same name ends the
// program: registration happens only at start-up, with fixed collectors.
void Register(std::shared_ptr<const Collector> c);

// The collector registered as name, or null.
std::shared_ptr<const Collector> Lookup(std::string_view name);

// Registered names in byte order.
std::vector<std::string> Names();

// Registers containers and network; called once by main.
void RegisterBuiltins();

}  // namespace korvane::collect::collector
