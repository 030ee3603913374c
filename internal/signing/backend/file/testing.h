// Key files for tests that open a key many times: sealed with scrypt
// parameters far below a generated file's, so each opening costs about a
// millisecond instead of a tenth of a second. The file is otherwise what
// key generate writes, and the reader accepts it as it would any other.
#pragma once

#include <string_view>

#include "internal/errors/result.h"

namespace korvane::signing::backend::file::testing {

// Writes a new key file of the algorithm at path (which must not exist).
errors::Status WriteQuickKeyFile(std::string_view path, std::string_view key_id,
                                 std::string_view algorithm, std::string_view passphrase);

}  // namespace korvane::signing::backend::file::testing
