// What every fleet floor writes per host, by hand: the job's ids from the
// system's random bits, its canonical payload and its signed JSON line.
#pragma once

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace fleetfloor {

inline constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 48 bits of milliseconds then 80 random bits, 26 base-32 digits.
inline std::string newID(uint64_t ms, const unsigned char* random) {
  std::array<unsigned char, 16> raw{};
  for (size_t i = 0; i < 6; ++i) raw[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  for (size_t i = 0; i < 10; ++i) raw[6 + i] = random[i];
  // 128 bits after two zero bits, five bits a digit.
  std::string out(26, '0');
  for (size_t d = 0; d < 26; ++d) {
    unsigned v = 0;
    for (size_t b = 0; b < 5; ++b) {
      const size_t bit = d * 5 + b;  // in the 130-bit stream
      const unsigned one = bit < 2 ? 0u : (raw[(bit - 2) / 8] >> (7 - (bit - 2) % 8)) & 1u;
      v = v << 1 | one;
    }
    out[d] = kCrockford[v];
  }
  return out;
}

inline std::string rfc3339(time_t t) {
  char buf[32];
  tm parts{};
  gmtime_r(&t, &parts);
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// One host's job: ids from one getrandom call, the payload to sign.
struct job {
  std::string id, nonce, payload;
};

// false when the random source fails.
inline bool makeJob(const char* host, const std::string& not_before, const std::string& not_after,
                    job& out) {
  std::array<unsigned char, 20> random{};
  if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return false;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  out.id = newID(ms, random.data());
  out.nonce = newID(ms, random.data() + 10);
  out.payload.clear();
  out.payload += R"({"hostId":")";
  out.payload += host;
  out.payload += R"(","intent":"service.restart","jobId":")" + out.id + R"(","nonce":")" +
                 out.nonce + R"(","notAfter":")" + not_after + R"(","notBefore":")" + not_before +
                 R"(","params":{"unit":"nginx.service"}})";
  return true;
}

// The signed line, line feed included.
inline void jobLine(const char* host, const job& j, const std::string& not_before,
                    const std::string& not_after, const char* signature64, const char* algorithm,
                    const char* key_id, std::string& line) {
  line.clear();
  line += R"({"hostId":")";
  line += host;
  line += R"(","id":")" + j.id + R"(","intent":"service.restart","nonce":")" + j.nonce +
          R"(","notAfter":")" + not_after + R"(","notBefore":")" + not_before +
          R"(","params":{"unit":"nginx.service"},"signature":")" + signature64 +
          R"(","signerAlgorithm":")" + algorithm + R"(","signerKeyId":")" + key_id + "\"}\n";
}

}  // namespace fleetfloor
