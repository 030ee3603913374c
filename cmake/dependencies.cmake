# Every third-party library comes from a Debian package (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libxml2 is opened at run time (the AWS STS answer); only its headers are
# used at build time, so nothing links it.
pkg_check_modules(LIBXML2 REQUIRED libxml-2.0)
add_library(korvane_libxml2_headers INTERFACE)
target_include_directories(korvane_libxml2_headers SYSTEM INTERFACE ${LIBXML2_INCLUDE_DIRS})
if(KORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()
