// Package hostpaths owns the fixed places on a host that enrolment reads and
// writes, each written once here; tests point the table elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace korvane::hostpaths {

inline constexpr std::string_view kConfigDir = "/etc/korvane";
inline constexpr std::string_view kStateDir = "/var/lib/korvane";
inline constexpr std::string_view kMachineID = "/etc/machine-id";
inline constexpr std::string_view kSeedDir = "/var/lib/cloud/seed/nocloud";
inline constexpr std::string_view kCloudInit = "/usr/bin/cloud-init";

struct Table {
  std::string ConfigDir{kConfigDir};
  std::string StateDir{kStateDir};
  std::string MachineID{kMachineID};
  std::string SeedDir{kSeedDir};
  std::string CloudInit{kCloudInit};
};

// The table in force: the defaults above unless a test has overridden it.
const Table& Get();

// For tests: while alive, Get returns t. Not for concurrent use.
class Override {
 public:
  explicit Override(Table t);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  const Table* previous_;
  Table table_;
};

}  // namespace korvane::hostpaths
