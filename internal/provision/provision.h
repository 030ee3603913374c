// Package provision owns the checks made on a provisioning template before it
// is signed: warnings for secrets that cloud-init user-data seems to carry,
// since user-data is readable by anything with metadata access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::provision {

// One warning per kind of secret found in body, in a fixed order; empty when
// nothing looks like a secret.
std::vector<std::string> Warnings(std::string_view body);

}  // namespace korvane::provision
