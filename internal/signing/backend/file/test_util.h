// Where the key-file tests find their vectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::signing::backend::file::filetest {

// The vectors directory of the shared test data.
std::string VectorsDir();

}  // namespace korvane::signing::backend::file::filetest
