// Peak memory of jsonio::Parse for bodies a hostile peer could send within
// the 8 MiB answer limit, as a multiple of the body's size. One body per
// process, so each peak is its own: parse_memory KIND [KiB].
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"

namespace {

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// kind repeated inside one array until size bytes; deep ones at the bound.
std::string body(std::string_view kind, size_t size) {
  std::string unit;
  if (kind == "deep") {
    const size_t d = korvane::jsonio::kMaxDepth - 1;
    unit = std::string(d, '[') + std::string(d, ']');
  } else if (kind == "arrays") {
    unit = "[]";
  } else if (kind == "objects") {
    unit = "{}";
  } else if (kind == "zeros") {
    unit = "0";
  } else if (kind == "strings") {
    unit = "\"\"";
  } else if (kind == "padded") {
    // Tiny arrays padded with short strings, just inside the reader's budget.
    unit = "[],\"" + std::string(13, 'a') + "\"";
  } else if (kind == "wide") {
    // Objects of as many members as the reader takes, all names distinct.
    unit = "{";
    for (size_t i = 0; i < korvane::jsonio::kMaxMembers; ++i) {
      if (i != 0) unit += ',';
      unit += '"' + std::to_string(i) + "\":100000";
    }
    unit += '}';
  } else if (kind == "members") {
    // One object of distinct short keys, so none collapses into another.
    std::string out = "[{";
    for (size_t i = 0; out.size() < size; ++i) {
      if (i != 0) out += ',';
      out += '"' + std::to_string(i) + "\":0";
    }
    return out + "}]";
  } else {
    return "";
  }
  std::string out = "[";
  while (out.size() + unit.size() + 2 < size) {
    if (out.size() > 1) out += ',';
    out += unit;
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: parse_memory deep|arrays|objects|zeros|strings|padded|wide|members [KiB]\n");
    return 2;
  }
  const size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8192) << 10;
  const std::string text = body(argv[1], size);
  if (text.empty()) return 2;
  const long before = peakKiB();
  auto parsed = korvane::jsonio::Parse(text);
  const long after = peakKiB();
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.error().Text().c_str());
    return 1;
  }
  const double ratio =
      static_cast<double>(after - before) * 1024 / static_cast<double>(text.size());
  std::printf("%-8s %9zu bytes  peak +%7ld KiB  %.1fx the body\n", argv[1], text.size(),
              after - before, ratio);
  return 0;
}
