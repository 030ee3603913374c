// The two documents the canonical benchmarks read, generated the same way on
// every run (fixed seed, no distributions whose output varies by library).
#pragma once

#include <string>

namespace korvane::bench {

// One compact JSON object shaped like a signed provisioning template: a few
// short members and a long multi-line cloud-init body with quotes and
// non-ASCII text, 64 KiB in all (give or take one body line).
std::string TemplateDocument();

// About 1 MiB of compact JSON: an object of hosts, each a few levels of
// nested objects and arrays, every object's members in shuffled order.
std::string NestedDocument();

}  // namespace korvane::bench
