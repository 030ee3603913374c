/*
 * Finds a helper program, filters the environment it may see, runs it, and turns its output into
 * secret bytes or an error. An operator's command line goes through splitCommandLine first, and
 * the words it returns are the argv that runHelper expects. runHelper resolves argv[0] with
 * findProgram, passes each environment variable through helperKeeps and appends the caller's
 * extras. No state is kept between calls, but PATH, the environment and the working directory are
 * read afresh in each one.
 */
#include "internal/credentials/helper.h"

#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/credentials/tokens.h"
#include "internal/run/run.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

extern char** environ;

namespace korvane::credentials {

std::string findProgram(std::string_view name) {
  const auto executable = [](const std::string& path) {
    struct stat st;
    // A directory can pass the X_OK test, because there it means searchable, so the regular file
    // test is needed as well. stat follows symbolic links, so a link to a program counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (!name.starts_with('/')) {
      char cwd[4096];
      // A working directory too long for the buffer makes getcwd fail, and the program then counts
      // as not found. In /srv, "bin/h" becomes "/srv/bin/h".
      if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
      path = std::string(cwd) + "/" + path;
    }
    return executable(path) ? path : "";
  }
  std::string_view dirs = envValue("PATH");
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Without a further colon the rest becomes empty, which ends the loop after this entry.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty or relative entry would search the working directory.
    if (!dir.starts_with('/')) continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    if (executable(path)) return path;
  }
  return "";
}

errors::Result<std::vector<std::string>> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  // Unset means between words, while set but empty is a real argument. So az "a b" '' gives three
  // words, the last one empty, and a"b c"d gives the single word ab cd.
  std::optional<std::string> word;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word->push_back(c);
      }
      continue;
    }
    // Single quotes were handled above, so a backslash inside them stays literal. As the very last
    // character it has nothing to escape and is kept as an ordinary one.
    if (c == '\\' && i + 1 < line.size()) {
      if (!word) word.emplace();
      word->push_back(line[++i]);
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        word->push_back(c);
      }
      continue;
    }
    // A line break is a blank too: a long command may go on in an indented
    // line of a settings file.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (word) words.push_back(std::move(*word));
      // Moving from the optional's string leaves the optional set, so without the reset a second
      // blank would add another word.
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '"' || c == '\'') {
      quote = c;
    } else {
      word->push_back(c);
    }
  }
  if (quote != 0) return errors::Error("an opening quote is never closed");
  if (word) words.push_back(std::move(*word));
  if (words.empty()) return errors::Error("the command is empty");
  return words;
}

// Listed names stay only for their own cloud, and unlisted ones stay for every cloud:
// AWS_SESSION_TOKEN is dropped for kGoogle, AWS_REGION is not. The first match decides, so a name
// can belong to one cloud only.
bool helperKeeps(helperCloud cloud, std::string_view variable) {
  const std::string_view name = variable.substr(0, variable.find('='));
  struct secretOf {
    helperCloud cloud;
    std::string_view name;
  };
  static constexpr secretOf kSecrets[] = {
      {helperCloud::kAWS, "AWS_ACCESS_KEY_ID"},
      {helperCloud::kAWS, "AWS_SECRET_ACCESS_KEY"},
      {helperCloud::kAWS, "AWS_SESSION_TOKEN"},
      {helperCloud::kAWS, "AWS_SECURITY_TOKEN"},
      {helperCloud::kAWS, "AWS_CONTAINER_AUTHORIZATION_TOKEN"},
      {helperCloud::kAzure, "AZURE_CLIENT_SECRET"},
      {helperCloud::kAzure, "AZURE_CLIENT_CERTIFICATE_PASSWORD"},
      {helperCloud::kAzure, "AZURE_PASSWORD"},
      {helperCloud::kGoogle, "GOOGLE_APPLICATION_CREDENTIALS"},
      {helperCloud::kGoogle, "CLOUDSDK_AUTH_ACCESS_TOKEN"},
  };
  if (name == kBearerTokenVariable) return false;
  for (const secretOf& s : kSecrets) {
    if (s.name == name) return s.cloud == cloud;
  }
  return true;
}

errors::Result<secret::Bytes> runHelper(const context::Context& ctx, std::string_view what,
                                        helperCloud cloud, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extra_env) {
  // argv must not be empty; a successful splitCommandLine guarantees at least one word.
  const std::string program = findProgram(argv.front());
  if (program.empty()) {
    return errors::Error(fmt::format("kms: {}: {} is not an executable file here or on PATH", what,
                                     text::Quote(argv.front())));
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (helperKeeps(cloud, *e)) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  run::Outcome outcome =
      run::CommandNamed(ctx, kHelperTimeout, env, program, args, kMaxHelperOutput);
  // These strings are this process's own copies of the variables, credentials included, and are no
  // longer needed once the run has returned.
  for (std::string& e : env) wipe(e);
  secret::Bytes out;
  std::string first_error;
  if (outcome.result) {
    // The output must be taken over before the plain string is wiped.
    out = secret::Bytes(outcome.result->Stdout);
    wipe(outcome.result->Stdout);
    std::string_view err = text::TrimSpace(outcome.result->Stderr);
    // Without a line break find gives npos, so the limit of 300 bytes applies. Trimming first
    // keeps a leading blank line from hiding the message.
    first_error = text::EscapeControls(err.substr(0, std::min<size_t>(err.find('\n'), 300)), false);
    wipe(outcome.result->Stderr);
  }
  // Tested before the status, so oversized output is reported as such even when the run also
  // failed.
  if (out.size() > kMaxHelperOutput) {
    return errors::Error(fmt::format("kms: {}: {} printed more than {} bytes", what,
                                     text::Quote(program), kMaxHelperOutput));
  }
  if (!outcome.status.ok()) {
    if (first_error.empty()) return errors::Format("kms: {}: {}", what, outcome.status.error());
    return errors::Format("kms: {}: {}: {}", what, outcome.status.error(), first_error);
  }
  return out;
}

}  // namespace korvane::credentials
