// Files, vectors and hex for the key-file tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::signing::backend::file::filetest {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);
std::string Hex(std::string_view hex);  // hex digits to bytes

// The vectors directory of the shared test data.
std::string VectorsDir();

}  // namespace korvane::signing::backend::file::filetest
