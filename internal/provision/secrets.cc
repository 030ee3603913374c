#include <re2/re2.h>

#include <array>
#include <memory>

#include "internal/provision/provision.h"

namespace korvane::provision {
namespace {

struct secretPattern {
  const char* description;
  const char* pattern;
};

// Token prefixes are the ones the vendors document: AWS long-term access key
// ids (AKIA), GitHub classic tokens (ghp_, gho_, ghu_, ghs_, ghr_) and
// fine-grained ones (github_pat_), Slack tokens (xoxb-, xoxa-, xoxp-, xoxr-,
// xoxs-). RE2's \b is an ASCII word boundary.
constexpr std::array<secretPattern, 5> kSecretPatterns = {{
    {"a private-key block", R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)"},
    {"a password field with an inline value",
     R"((?m)^[ \t]*(?:passwd|password|hashed_passwd)[ \t]*:[ \t]*\S)"},
    {"an AWS access key id", R"(\bAKIA[0-9A-Z]{16}\b)"},
    {"a GitHub token", R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)"},
    {"a Slack token", R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)"},
}};

constexpr std::string_view kExposure =
    "user-data is plaintext in the cloud metadata service and in "
    "/var/lib/cloud/instance/user-data.txt, readable by anything with instance or metadata "
    "access";

struct compiledPattern {
  std::string_view description;
  std::unique_ptr<const RE2> re;
};

std::vector<compiledPattern> compile() {
  std::vector<compiledPattern> out;
  for (const secretPattern& p : kSecretPatterns) {
    out.push_back({p.description, std::make_unique<const RE2>(p.pattern)});
  }
  return out;
}

// Compiled once, on first use: their counted repetitions make them costly
// to build, and only template signing needs them.
const std::vector<compiledPattern>& compiledPatterns() {
  static const std::vector<compiledPattern> patterns = compile();
  return patterns;
}

}  // namespace

std::vector<std::string> Warnings(std::string_view body) {
  std::vector<std::string> warnings;
  for (const compiledPattern& p : compiledPatterns()) {
    if (RE2::PartialMatch(body, *p.re)) {
      warnings.push_back("this contains " + std::string(p.description) + ", and " +
                         std::string(kExposure));
    }
  }
  return warnings;
}

}  // namespace korvane::provision
