/*
 * Joins the compile-time KORVANE_TESTDATA path with "/vectors"; it does not check that the
 * directory exists.
 */
#include "internal/signing/backend/file/test_util.h"

#include <string>

namespace korvane::signing::backend::file::filetest {

std::string VectorsDir() { return std::string(KORVANE_TESTDATA) + "/vectors"; }

}  // namespace korvane::signing::backend::file::filetest
