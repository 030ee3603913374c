/*
 * Passes credential messages to two installed callbacks and suppresses repeats. One process-wide
 * slot holds the callbacks and what they were already told, and a single mutex guards it. The
 * callbacks run with that mutex held, so they must not call back into these functions.
 */
#include "internal/credentials/report.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "internal/credentials/tokens.h"
#include "internal/text/text.h"

namespace korvane::credentials {
namespace {

// last remembers just the latest source line, so A, B, A is reported three times; the two sets
// remember everything since their callback was installed.
struct reportSlot {
  std::mutex mu;
  std::function<void(std::string_view)> report;
  std::string last;
  std::set<std::string> sent;  // the secret-sent lines already reported
  std::function<void(std::string_view)> notice;
  std::set<std::string> noted;
};
reportSlot& slot() {
  static reportSlot s;
  return s;
}

}  // namespace

void ReportSources(std::function<void(std::string_view line)> report) {
  reportSlot& s = slot();
  const std::lock_guard lock(s.mu);
  s.report = std::move(report);
  // A newly installed callback starts with no history, so it hears lines its predecessor already
  // got.
  s.last.clear();
  s.sent.clear();
}

void ReportNotices(std::function<void(std::string_view line)> notice) {
  reportSlot& s = slot();
  const std::lock_guard lock(s.mu);
  s.notice = std::move(notice);
  s.noted.clear();
}

void reportSecretSent(std::string_view who, std::string_view host) {
  reportSlot& s = slot();
  const std::lock_guard lock(s.mu);
  if (!s.report) return;
  std::string line =
      text::EscapeControls(fmt::format("sending secrets to {} at {}", who, host), false);
  // A batch sends the same token to the same store many times; once is enough.
  if (!s.sent.insert(line).second) return;
  s.report(line);
}

void noteBearerTokenUsed(std::string_view store) {
  reportSlot& s = slot();
  const std::lock_guard lock(s.mu);
  // The callback is tested first, so a store is not marked as noted while nobody listens.
  if (!s.notice || !s.noted.emplace(store).second) return;
  s.notice(fmt::format("using {} as the {} access token", kBearerTokenVariable, store));
}

// A trail that skipped sources and never reached use reports on destruction; one that saw no
// source stays silent.
sourceTrail::~sourceTrail() {
  if (!done_ && !skipped_.empty()) emit("none usable");
}

void sourceTrail::skip(std::string_view source, std::string_view why) {
  skipped_.push_back(fmt::format("{}: {}", source, why));
}

void sourceTrail::use(std::string_view source) {
  done_ = true;
  emit(source);
}

// With cloud_ "AWS", head "profile" and one skipped source, the line reads "AWS credentials:
// profile (skipped env: not set)".
void sourceTrail::emit(std::string_view head) {
  reportSlot& s = slot();
  const std::lock_guard lock(s.mu);
  if (!s.report) return;
  std::string line = fmt::format("{} credentials: {}", cloud_, head);
  if (!skipped_.empty()) line += fmt::format(" (skipped {})", fmt::join(skipped_, "; "));
  line = text::EscapeControls(line, false);
  // A credential resolved again (its cached one expired) is reported once.
  if (line == s.last) return;
  s.last = line;
  s.report(line);
}

}  // namespace korvane::credentials
