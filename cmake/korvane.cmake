# Helpers that keep every package's CMake file short: one directory is one
# library target korvane_<name>, with its test binary beside it.

add_library(korvane_warnings INTERFACE)
target_compile_options(korvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wformat=2 -Wimplicit-fallthrough -Wconversion -Wsign-conversion
  -Wmissing-declarations -Wcast-qual -Wvla -Wundef -Wold-style-cast)
if(KORVANE_WERROR)
  target_compile_options(korvane_warnings INTERFACE -Werror)
endif()

# A tool that handles keys ships hardened, whatever the configuration.
# Fortification needs an optimising build, and the sanitizers do its checks
# better where they run.
# (KORVANE_HARDEN=OFF exists only to measure what the hardening costs.)
if(KORVANE_HARDEN)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -fstack-clash-protection
                      -fcf-protection)
  if(NOT KORVANE_SANITIZE AND NOT KORVANE_TSAN AND NOT KORVANE_FUZZ)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KORVANE_FUZZ)
  # Every library is instrumented for coverage; only fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvane_library(<name> SOURCES a.cc ... [DEPS korvane_x ...] [PRIVATE_DEPS ...])
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(korvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(korvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(korvane_${name} PUBLIC ${ARG_DEPS}
                        PRIVATE korvane_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# korvane_test(<name> SOURCES a_test.cc ... DEPS ...)
function(korvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvane_warnings
                        GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KORVANE_TESTDATA="${KORVANE_TESTDATA}"
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
endfunction()
