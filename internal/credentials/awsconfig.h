// The AWS shared config and credentials files as botocore reads them: the
// INI rules of Python's configparser (keys in any case, "=" or ":", indented
// continuation lines, a repeated section or key refused), which sections of
// which file are profiles, and a profile's settings with the credentials
// file's over the config file's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::credentials {

// One section's keys (lower-cased) and values (continuation lines joined
// with "\n"), in wiped memory. A value written as an indented block of
// "key = value" lines (botocore's nested settings, such as s3) is not kept.
using awsSection = std::map<std::string, secret::Bytes, std::less<>>;
using awsSections = std::map<std::string, awsSection, std::less<>>;

// The sections of a file's text by their names as written between the
// brackets. A line outside any section, a line that is neither a section
// nor a key with "=" or ":", a section or a key that appears twice, and a
// nested block with a line that is no "key = value" are refused as
// "line N: <why>", quoting nothing of the line. The [DEFAULT] section's
// keys are added to every section that lacks them.
errors::Result<awsSections> parseAWSINI(std::string_view text);

// One of the two files: where it is (a leading "~" of the variable's path
// is the home directory) and what it holds; an absent file holds nothing.
struct awsSettingsFile {
  std::string path;  // "" without HOME and without the variable
  awsSections sections;
};

// Both files, with the config file's sections sorted into profiles
// ([default], [profile NAME]) and IAM Identity Center sessions
// ([sso-session NAME]); any other section of the config file is no profile,
// and every section of the credentials file is the profile it names.
struct awsSettings {
  awsSettingsFile credentials;
  awsSettingsFile config;
  std::map<std::string, const awsSection*, std::less<>> config_profiles;
  std::map<std::string, const awsSection*, std::less<>> sso_sessions;
  awsSettings() = default;
  awsSettings(awsSettings&&) = delete;  // the maps point into the files
};

// Reads AWS_SHARED_CREDENTIALS_FILE (or ~/.aws/credentials) and
// AWS_CONFIG_FILE (or ~/.aws/config), each at most kMaxCredentialsFile
// bytes. A file that cannot be read or parsed is "kms: reading <path>: …".
errors::Result<std::unique_ptr<awsSettings>> loadAWSSettings();
// The same from two texts (tests, fuzzing); paths only name them.
errors::Result<std::unique_ptr<awsSettings>> awsSettingsFrom(std::string_view credentials,
                                                             std::string_view config);

// A profile's settings: the credentials file's section of that name over
// the config file's profile, as botocore merges them.
class awsProfile {
 public:
  awsProfile(const awsSettings& settings, std::string name);
  const std::string& name() const { return name_; }
  bool exists() const { return config_ != nullptr || credentials_ != nullptr; }
  // The value a key has in either file (the credentials file's first).
  std::optional<std::string_view> get(std::string_view key) const;
  // The value, "" when absent.
  std::string_view value(std::string_view key) const { return get(key).value_or(""); }
  bool has(std::string_view key) const { return get(key).has_value(); }
  // "the NAME profile in PATH", PATH being the file that sets key (the
  // credentials file's when both do, or the config file's when neither).
  std::string where(std::string_view key = {}) const;
  // The config file's profile alone and the credentials file's section
  // alone: botocore reads static keys from each by itself.
  const awsSection* config() const { return config_; }
  const awsSection* credentials() const { return credentials_; }
  const awsSettings& settings() const { return *settings_; }

 private:
  const awsSettings* settings_;
  std::string name_;
  const awsSection* config_ = nullptr;
  const awsSection* credentials_ = nullptr;
};

// A value of a section, "" when absent.
std::string_view sectionValue(const awsSection* section, std::string_view key);

// The path a variable names with a leading "~" or "~/" read as HOME, else
// HOME followed by under_home; nullopt without either.
std::optional<std::string> awsSettingsPath(const char* variable, std::string_view under_home);

}  // namespace korvane::credentials
