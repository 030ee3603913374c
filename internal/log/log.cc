/*
 * Turns an event into one line of key=value text and writes it to the stream that is currently
 * installed, if there is one. The mutex guards that stream pointer, and Log holds it from the
 * check through formatting, write and flush, so lines from different threads do not mix and the
 * stream cannot be uninstalled halfway through a write. FormatLine works only on its arguments and
 * takes no lock, which lets Log call it with the mutex held.
 */
#include "internal/log/log.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "internal/text/text.h"

namespace korvane::log {
namespace {

std::mutex mu;
// Borrowed: Installed sets and clears the pointer but does not close the stream, which must stay
// open while installed.
std::FILE* installed = nullptr;

// Bare unless empty or holding a blank, "=", a double quote or anything not
// printable (invalid UTF-8 included).
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    if (r.rune == ' ' || r.rune == '=' || r.rune == '"' || !text::IsPrint(r.rune) ||
        (r.rune == text::kRuneError && r.width == 1)) {
      return true;
    }
    s.remove_prefix(r.width);
  }
  return false;
}

void appendValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Local time to the millisecond with its offset, "Z" when there is none.
std::string formatTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division rounds toward zero, so times before the epoch are shifted to round down. For ms = -1
  // this gives second -1 and a fraction of 999, never a negative fraction.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int64_t frac = ms - static_cast<int64_t>(secs) * 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  const long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the digits, so both parts must be positive: -330 minutes
    // becomes 330, then 5 and 30, shown as -05:30.
    const long abs = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs / 60, abs % 60);
  }
  return out;
}

}  // namespace

Installed::Installed(std::FILE* out) {
  std::lock_guard lock(mu);
  installed = out;
}

Installed::~Installed() {
  std::lock_guard lock(mu);
  installed = nullptr;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line = "time=" + formatTime(t);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendValue(line, a.key);
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::lock_guard lock(mu);
  // Tested before formatting, so a dropped event costs no line building.
  if (installed == nullptr) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  line += '\n';
  // A log line that cannot be written is lost; the work it describes goes on.
  std::fwrite(line.data(), 1, line.size(), installed);
  // Pushes the line out of the stdio buffer at once, so it is not lost if the process ends
  // abruptly later.
  std::fflush(installed);
}

}  // namespace korvane::log
