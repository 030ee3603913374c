// Package log owns the structured text log of enrolment: one line per event,
// "time=… level=… msg=…" and the event's attributes. Nothing is written
// unless a command has installed it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvane::log {

enum class Level { kInfo, kWarn, kError };

// One attribute: its key and its value as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const errors::Error& err) : key(k), value(err.Text()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

// While alive, events are written to out as lines; before and after, they
// are dropped. One may be installed at a time.
class Installed {
 public:
  explicit Installed(std::FILE* out);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// The text of one line without its line feed, for the given wall-clock time.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

}  // namespace korvane::log
