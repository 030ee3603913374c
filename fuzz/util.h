// Checks and scratch files the fuzz targets share.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::fuzz {

// Stops the run when text placed in a one-line message carries a raw control
// character: it came from a peer or a file, and could move a terminal's
// cursor or forge a line.
inline void AbortOnControl(std::string_view message) {
  for (char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) std::abort();
  }
}

// A directory of its own under the temporary directory for the whole run,
// removed at exit (the name is never freed, so the exit handler can read it).
inline const std::string& ScratchDir() {
  static const std::string* dir = [] {
    auto* made =
        new std::string((std::filesystem::temp_directory_path() / "korvane_fuzz.XXXXXX").string());
    if (mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return made;
  }();
  return *dir;
}

// Replaces the file at path with the bytes.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if ((size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

}  // namespace korvane::fuzz
