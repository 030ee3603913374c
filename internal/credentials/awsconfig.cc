/*
 * Turns the AWS credentials and config files into sections and answers lookups for one profile
 * across both. Each file's path is settled from a variable or HOME, its text is parsed by
 * parseAWSINI, and sortConfig then indexes the config file's profiles and sso-sessions by bare
 * name. Those indexes, and each awsProfile built on them, hold pointers into the awsSettings
 * object, which must therefore outlive them and keep its sections unchanged once they are sorted.
 */
#include "internal/credentials/awsconfig.h"

#include <fmt/format.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "internal/credentials/aws.h"
#include "internal/credentials/helper.h"
#include "internal/credentials/report.h"
#include "internal/credentials/tokens.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

// Line feed is absent because callers split on it first; carriage return is included, so files
// with CRLF line ends parse the same.
constexpr std::string_view kBlank = " \t\r\v\f";

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A value written as "key =" followed by indented "name = value" lines:
// botocore reads it as nested settings and refuses any other line in it.
bool nestedBlockValid(std::string_view value) {
  while (!value.empty()) {
    const size_t lf = value.find('\n');
    const std::string_view line = trimmed(value.substr(0, lf));
    value = lf == std::string_view::npos ? std::string_view() : value.substr(lf + 1);
    if (!line.empty() && line.find('=') == std::string_view::npos) return false;
  }
  return true;
}

// The second word of a "profile NAME" or "sso-session NAME" section, split
// as a shell would (quotes allowed); nullopt unless there are exactly two.
std::optional<std::string> secondWord(std::string_view section) {
  auto words = splitCommandLine(section);
  if (!words.ok() || words->size() != 2) return std::nullopt;
  return std::move((*words)[1]);
}

// An absent file is no error and leaves the sections empty, but its path is stored before the read
// so that later messages can name it. Without a path to try, file.path stays empty. Any other
// failure to read or parse is returned.
errors::Status readFile(awsSettingsFile& file, const char* variable, std::string_view under_home) {
  const auto path = awsSettingsPath(variable, under_home);
  if (!path) return errors::Ok();
  file.path = *path;
  auto content = sys::ReadSecretFile(*path, kMaxCredentialsFile);
  if (!content.ok()) {
    if (errors::Is(content.error(), sys::ErrNotExist)) return errors::Ok();
    return errors::Format("kms: reading {}: {}", *path, content.error());
  }
  auto sections = parseAWSINI(content->view());
  if (!sections.ok()) return errors::Format("kms: reading {}: {}", *path, sections.error());
  file.sections = std::move(*sections);
  return errors::Ok();
}

// A plain [default] is added with emplace, which never overwrites, and [profile default] by
// assignment, which does, so the latter wins in whichever order they come. Sections with other
// names, or without exactly two words, are left out.
void sortConfig(awsSettings& settings) {
  for (const auto& [name, section] : settings.config.sections) {
    if (name == "default") {
      settings.config_profiles.emplace(name, &section);
    } else if (name.starts_with("profile")) {
      if (auto profile = secondWord(name)) settings.config_profiles[*profile] = &section;
    } else if (name.starts_with("sso-session")) {
      if (auto session = secondWord(name)) settings.sso_sessions[*session] = &section;
    }
  }
}

}  // namespace

// Collects an option's lines until a line that is not indented deeper arrives, and only then
// stores it through finish. Section names and keys within a section must be unique, while
// [DEFAULT] may appear again with new keys.
errors::Result<awsSections> parseAWSINI(std::string_view text) {
  awsSections sections;
  awsSection defaults;
  awsSection* current = nullptr;
  std::string current_name;
  std::set<std::string, std::less<>> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_keys;
  std::string option;  // the option whose continuation lines may follow
  std::vector<secret::Bytes> lines;
  size_t indent_level = 0;
  size_t option_line = 0;
  const auto finish = [&]() -> errors::Status {
    if (option.empty() || current == nullptr) return errors::Ok();
    secret::Bytes joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined.append("\n");
      joined.append(lines[i].view());
    }
    lines.clear();
    // Removes the blank lines kept at the end of a value, so a key followed only by empty lines
    // ends up with an empty value.
    while (!joined.empty() && (joined.view().back() == '\n' ||
                               kBlank.find(joined.view().back()) != std::string_view::npos)) {
      joined.pop_back();
    }
    std::string key = std::move(option);
    option.clear();
    // The first line was empty and more followed, as in "s3 =" above an indented "a = 1", which
    // joins to a line feed and "a = 1". Such a block is checked and then left out of the section.
    if (joined.view().starts_with('\n')) {
      if (!nestedBlockValid(joined.view())) {
        return errors::Error(fmt::format("the nested settings of {} hold a line without \"=\"",
                                         text::EscapeControls(key, false)));
      }
      return errors::Ok();
    }
    (*current)[key] = std::move(joined);
    return errors::Ok();
  };
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    const std::string_view value = trimmed(line);
    const bool comment = value.starts_with('#') || value.starts_with(';');
    if (value.empty() || comment) {
      // An empty line inside a value is kept (and dropped at its end); a
      // comment line is skipped without ending the value.
      if (!comment && !option.empty()) lines.emplace_back("");
      continue;
    }
    const size_t indent = line.find_first_not_of(kBlank);
    // With "a = 1" at column 0, an indented "b = 2" below it continues the value of a; at equal
    // indentation it would be a new setting.
    if (!option.empty() && indent > indent_level) {
      lines.emplace_back(value);
      continue;
    }
    // The pending option must be stored before current changes, or it would land in the next
    // section. An error names the line where the option began, not the one just read.
    if (auto done = finish(); !done.ok()) {
      return errors::Format("line {}: {}", option_line, done.error());
    }
    indent_level = indent;
    const size_t close = value.rfind(']');
    // The name needs at least one character: in [a] the closing bracket is at index 2, in [] at
    // index 1, which is no section.
    if (value.front() == '[' && close != std::string_view::npos && close >= 2) {
      const std::string name(value.substr(1, close - 1));
      if (name == "DEFAULT") {
        current = &defaults;
        current_name = name;
        continue;
      }
      if (!seen_sections.insert(name).second) {
        return errors::Error(fmt::format("line {}: the section [{}] appears a second time", number,
                                         text::EscapeControls(name, false)));
      }
      current = &sections[name];
      current_name = name;
      continue;
    }
    if (current == nullptr) {
      return errors::Error(fmt::format("line {}: a setting before the first [section]", number));
    }
    // The first delimiter splits the line, so "role_arn = arn:aws:iam" keeps its colons in the
    // value. A # or ; later in the line is part of the value too.
    const size_t delimiter = value.find_first_of("=:");
    std::string key = delimiter == std::string_view::npos
                          ? std::string()
                          : text::AsciiStrToLower(trimmed(value.substr(0, delimiter)));
    if (key.empty()) {
      return errors::Error(
          fmt::format("line {}: neither a [section] nor a key = value line", number));
    }
    if (!seen_keys.emplace(current_name, key).second) {
      return errors::Error(fmt::format("line {}: {} is set a second time in [{}]", number,
                                       text::EscapeControls(key, false),
                                       text::EscapeControls(current_name, false)));
    }
    option = std::move(key);
    option_line = number;
    lines.emplace_back(trimmed(value.substr(delimiter + 1)));
  }
  if (auto done = finish(); !done.ok()) {
    return errors::Format("line {}: {}", option_line, done.error());
  }
  // Done after the last line, so [DEFAULT] also reaches sections written above it. A section's own
  // value wins, and each section gets its own copy of the bytes.
  for (auto& [name, section] : sections) {
    for (const auto& [key, v] : defaults) {
      if (!section.contains(key)) section.emplace(key, secret::Bytes(v.view()));
    }
  }
  return sections;
}

std::optional<std::string> awsSettingsPath(const char* variable, std::string_view under_home) {
  const std::string_view home = envValue("HOME");
  if (std::string_view named = envValue(variable); !named.empty()) {
    // With HOME=/home/u, ~/aws.ini becomes /home/u/aws.ini, since only the tilde is cut off. A
    // form such as ~other/x is returned as it stands.
    if ((named == "~" || named.starts_with("~/")) && !home.empty()) {
      return std::string(home) + std::string(named.substr(1));
    }
    return std::string(named);
  }
  if (home.empty()) return std::nullopt;
  return std::string(home) + std::string(under_home);
}

errors::Result<std::unique_ptr<awsSettings>> loadAWSSettings() {
  auto settings = std::make_unique<awsSettings>();
  RETURN_IF_ERROR(
      readFile(settings->credentials, "AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"));
  RETURN_IF_ERROR(readFile(settings->config, "AWS_CONFIG_FILE", "/.aws/config"));
  // Sorted only once both files are in place. The pointers stay good when the result is handed on,
  // because moving the unique_ptr does not move the settings.
  sortConfig(*settings);
  return settings;
}

errors::Result<std::unique_ptr<awsSettings>> awsSettingsFrom(std::string_view credentials,
                                                             std::string_view config) {
  auto settings = std::make_unique<awsSettings>();
  settings->credentials.path = "credentials";
  settings->config.path = "config";
  ASSIGN_OR_RETURN(settings->credentials.sections, parseAWSINI(credentials));
  ASSIGN_OR_RETURN(settings->config.sections, parseAWSINI(config));
  sortConfig(*settings);
  return settings;
}

// Either pointer stays null when its file lacks the profile. The config file is searched through
// the sorted index, since its sections are written "profile NAME", while the credentials file uses
// the bare name.
awsProfile::awsProfile(const awsSettings& settings, std::string name)
    : settings_(&settings), name_(std::move(name)) {
  if (auto it = settings.config_profiles.find(name_); it != settings.config_profiles.end()) {
    config_ = it->second;
  }
  if (auto it = settings.credentials.sections.find(name_);
      it != settings.credentials.sections.end()) {
    credentials_ = &it->second;
  }
}

// A missing section, a missing key and an empty value all read as an empty view. The view points
// into the section and is good only as long as that is.
std::string_view sectionValue(const awsSection* section, std::string_view key) {
  if (section == nullptr) return {};
  const auto it = section->find(key);
  return it == section->end() ? std::string_view() : it->second.view();
}

std::optional<std::string_view> awsProfile::get(std::string_view key) const {
  // The credentials file comes first, so its value hides the config file's, even when it is empty.
  for (const awsSection* section : {credentials_, config_}) {
    if (section == nullptr) continue;
    if (auto it = section->find(key); it != section->end()) return it->second.view();
  }
  return std::nullopt;
}

std::string awsProfile::where(std::string_view key) const {
  // Follows the same precedence as get, so the message names the file the value came from. A key
  // that neither file has is attributed to the config file; an empty key asks about the profile
  // itself and gives the credentials file only when the config file lacks it.
  const bool in_credentials =
      credentials_ != nullptr && (key.empty() ? config_ == nullptr : credentials_->contains(key));
  const std::string& path = in_credentials ? settings_->credentials.path : settings_->config.path;
  return fmt::format("the {} profile in {}", name_, path.empty() ? "~/.aws/config" : path);
}

}  // namespace korvane::credentials
