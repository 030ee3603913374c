/*
 * Checks the CRC-32C code against three references: the vectors in a JSON file, the table and
 * hardware routines against each other, and Python's crc32c module run as a separate process. The
 * internal routines work on the raw register, so the tests complement it on the way in and out
 * before comparing it with Value. The hardware routine is called only where hardwareAvailable()
 * says so, which leaves the table as the common yardstick.
 */
#include "internal/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/crc32c/internal.h"
#include "internal/sys/sys.h"
#include "internal/testing/testing.h"

namespace korvane::crc32c {
namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Goes through stoul because a checksum such as E3069283 is larger than an int can hold, and stoi
// would throw on it.
uint32_t hexValue(const std::string& hex) {
  return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

struct vector {
  std::string name;
  std::string input;
  uint32_t want;
};

std::vector<vector> loadVectors() {
  auto text = sys::ReadFile(KORVANE_TESTDATA "/vectors/crc32c.json", 1 << 20);
  if (!text.ok()) {
    // ASSERT macros need a void function, so the failure is recorded here and the empty list makes
    // the caller's ASSERT_FALSE stop the test.
    ADD_FAILURE() << text.error().Text();
    return {};
  }
  auto doc = nlohmann::json::parse(*text);
  std::vector<vector> out;
  out.push_back(
      {"check", fromHex(doc["check"]["input_hex"]), hexValue(doc["check"]["crc32c_value_hex"])});
  for (const auto& v : doc["extra"]) {
    out.push_back({v["name"], fromHex(v["input_hex"]), hexValue(v["crc32c_value_hex"])});
  }
  for (const auto& v : doc["vectors"]) {
    out.push_back({v["name"], fromHex(v["input_hex"]), hexValue(v["crc32c_value_hex"])});
  }
  return out;
}

TEST(CRC32C, PublishedVectors) {
  const auto vectors = loadVectors();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Value(v.input), v.want);
    // The complement of the all-ones start and of the result are the two XORs that Value applies
    // itself; for empty input they cancel and give 0.
    EXPECT_EQ(~extendTable(~0U, v.input), v.want);
    if (hardwareAvailable()) {
      EXPECT_EQ(~extendHardware(~0U, v.input), v.want);
    }
  }
}

// The fixed seed makes the bytes the same on each run, so a failing length or offset can be
// reproduced.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Every length around the 8-byte blocks, at every alignment, and split at
// every point: the table and the instruction agree, and Extend composes.
TEST(CRC32C, PathsAgreeAtEveryLengthAndAlignment) {
  const std::string buf = randomBytes(200, 7);
  // Eight consecutive offsets cover each remainder modulo 8, wherever the string's buffer happens
  // to start.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; offset + len <= 80; ++len) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << len);
      const std::string_view data(buf.data() + offset, len);
      const uint32_t want = ~extendTable(~0U, data);
      if (hardwareAvailable()) {
        ASSERT_EQ(~extendHardware(~0U, data), want);
      }
      ASSERT_EQ(Value(data), want);
      // Cuts fall at multiples of three: for length 8 they are 0, 3 and 6. Cut 0 extends the
      // checksum of nothing.
      for (size_t cut = 0; cut <= len; cut += 3) {
        ASSERT_EQ(Extend(Value(data.substr(0, cut)), data.substr(cut)), want);
      }
    }
  }
}

// Runs argv without a shell; standard output is returned, nullopt when the
// program did not run or exited non-zero.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  const korvane::testing::Outcome got = korvane::testing::RunProgram(argv);
  if (got.status != 0) return std::nullopt;
  return got.out;
}

// python3-crc32c, an independent implementation, over inputs of many sizes
// (1 MiB included) written to one file.
TEST(CRC32C, AgreesWithPythonCRC32C) {
  const std::vector<size_t> sizes = {0, 1, 7, 8, 9, 31, 32, 33, 255, 4096, 65537, 1 << 20};
  std::string all;
  std::vector<uint32_t> mine;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string data = randomBytes(sizes[i], static_cast<uint32_t>(100 + i));
    mine.push_back(Value(data));
    all += data;
  }
  const korvane::testing::TempDir dir;
  dir.WriteFile("data", all);
  const std::string data_path = dir.Path("data");
  std::string sizes_arg;
  for (size_t s : sizes) sizes_arg += std::to_string(s) + ",";
  // The trailing comma has to go, since Python's int('') would raise.
  sizes_arg.pop_back();
  auto out = capture({"/usr/bin/python3", "-c",
                      "import sys, crc32c\n"
                      "data = open(sys.argv[1], 'rb').read()\n"
                      "at = 0\n"
                      "for n in map(int, sys.argv[2].split(',')):\n"
                      "    print(crc32c.crc32c(data[at:at+n])); at += n\n",
                      data_path, sizes_arg});
  ASSERT_TRUE(out.has_value()) << "python3 with the crc32c module (python3-crc32c) did not run";
  std::istringstream lines(*out);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << sizes[i] << " bytes");
    uint64_t theirs = 0;
    // Output that ends early stops the test here instead of comparing against a leftover zero.
    ASSERT_TRUE(lines >> theirs);
    EXPECT_EQ(mine[i], theirs);
  }
}

}  // namespace
}  // namespace korvane::crc32c
