// Package collect owns what the host agent's fact collectors share: the
// Collector interface, its ready-made function form, the pattern for lines
// of a simulated apt upgrade and the distribution releases the agent knows.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/jsonio/jsonio.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace korvane::collect {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual errors::Result<jsonio::Value> Collect(const context::Context& ctx) const = 0;
  virtual std::string Name() const = 0;
};

using CollectFunc = std::function<errors::Result<jsonio::Value>(const context::Context&)>;

class CollectorFunc : public Collector {
 public:
  CollectorFunc(std::string name, CollectFunc collect)
      : name_(std::move(name)), collect_(std::move(collect)) {}
  errors::Result<jsonio::Value> Collect(const context::Context& ctx) const override;
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  CollectFunc collect_;
};

inline CollectorFunc NewCollectorFunc(std::string name, CollectFunc collect) {
  return CollectorFunc(std::move(name), std::move(collect));
}

// "Inst <package> [<installed>] (<candidate and source>)": groups 1 to 3;
// the second is empty when the brackets are missing.
// Declared without RE2's header, which only the matchers need.
extern const re2::RE2 kAptInstLine;

// Release code names of the two distribution families. Defined out of line,
// so the tables are in every program that sets them up.
extern const std::array<std::string_view, 3> kUbuntuReleases;
extern const std::array<std::string_view, 2> kDebianReleases;

// Checks the tables above once at start-up (the pattern compiled, with its
// three groups); called by main beside the collector registry.
errors::Status SetUpTables();

}  // namespace korvane::collect
