// One signature through the SSH agent that SSH_AUTH_SOCK names: korvane's
// signer (request, answer, conversion to the host's form, the check against
// the key) against a floor that writes the same sign request on its own
// connection and reads the answer, nothing else. The agent must hold
// exactly one Ed25519 key and one P-256 key (run.sh sets that up).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "internal/context/context.h"
#include "internal/signing/backend/sshagent/sshagent.h"

namespace {

using korvane::signing::backend::sshagent::Fingerprint;

// Both benchmarks sign these same bytes. The array becomes a string_view wherever it is used, so
// its length stops at the terminating NUL, which is not signed.
constexpr char kPayload[] =
    R"({"hostId":"web01","intent":"host.reboot","jobId":"01JF3Q6W1ZKX8Y2B4C6D8E0F1G",)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODw","notAfter":"2026-12-18T03:00:00Z",)"
    R"("notBefore":"2026-12-18T02:00:00Z","params":{}})";

// Most significant byte first, as the agent protocol wants it: the shifts run 24, 16, 8, 0, so 258
// becomes 00 00 01 02.
std::string u32(uint32_t v) {
  std::string out(4, '\0');
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}
// A length and then the bytes. The same shape serves for a field inside a message and for the
// frame around a whole message.
std::string sshString(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}
// Inverse of u32; p must have four readable bytes. Going through unsigned char keeps bytes of 0x80
// and above from being read as negative numbers where char is signed.
uint32_t readU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

// The floor: a blocking socket, whole messages written and read.
class floorAgent {
 public:
  floorAgent() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (path == nullptr) throw std::runtime_error("SSH_AUTH_SOCK is not set");
    // addr is zeroed and the copy stops one byte short of the array, so sun_path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~floorAgent() { ::close(fd_); }

  std::string exchange(const std::string& request) {
    const std::string framed = sshString(request);
    if (::write(fd_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
      throw std::runtime_error("write");
    }
    // The frame's length is read first, then exactly that many bytes, so nothing of a later answer
    // is consumed. The returned body starts at the message type byte.
    char header[4];
    readAll(header, 4);
    std::string body(readU32(header), '\0');
    readAll(body.data(), body.size());
    return body;
  }

  // The blob of the listed key whose type is type.
  std::string blobOf(std::string_view type) {
    // Type 11 asks for the agent's identities. The answer holds a type byte, the key count at
    // offset 1 and, from offset 5, a key blob and a comment for each key, both as length-prefixed
    // strings.
    const std::string answer = exchange(std::string(1, char(11)));
    size_t at = 5;
    for (uint32_t n = readU32(answer.data() + 1); n > 0; --n) {
      const uint32_t len = readU32(answer.data() + at);
      std::string blob = answer.substr(at + 4, len);
      at += 4 + len;
      // Steps over the comment, so that at stands on the next key's blob.
      at += 4 + readU32(answer.data() + at);
      // A blob opens with its type as a length-prefixed string, so the name starts at offset 4.
      if (blob.substr(4, type.size()) == type) return blob;
    }
    throw std::runtime_error("the agent holds no such key");
  }

 private:
  void readAll(char* p, size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd_, p, n);
      // Zero means the agent closed the connection; without this case the loop would spin forever.
      if (got <= 0) throw std::runtime_error("read");
      p += got;
      n -= static_cast<size_t>(got);
    }
  }
  int fd_ = -1;
};

void floorSign(benchmark::State& state, std::string_view type) {
  floorAgent agent;
  const std::string blob = agent.blobOf(type);
  // Type 13 is the sign request: key blob, data, flags. It is built before the loop, so the timing
  // covers the exchange alone.
  const std::string request =
      std::string(1, char(13)) + sshString(blob) + sshString(kPayload) + u32(0);
  for (auto _ : state) benchmark::DoNotOptimize(agent.exchange(request));
}

void korvaneSign(benchmark::State& state, std::string_view type) {
  std::string fingerprint;
  {
    // This connection serves to find the key's fingerprint and is closed at the end of the block,
    // before anything is timed.
    floorAgent agent;
    fingerprint = Fingerprint(agent.blobOf(type));
  }
  auto backend = korvane::signing::backend::sshagent::NewBackend();
  const auto ctx = korvane::context::Context::Background();
  auto signer = backend.open(ctx, fingerprint + "#bench", nullptr);
  if (!signer.ok()) {
    state.SkipWithError(signer.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto sig = (*signer)->Sign(ctx, kPayload);
    // SkipWithError does not leave the function, so the return has to follow it.
    if (!sig.ok()) {
      state.SkipWithError(sig.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*sig);
  }
  (void)(*signer)->Close();
}

// The agent signs in its own process, which this process's CPU time would not show; hence
// wall-clock time.
BENCHMARK_CAPTURE(floorSign, ed25519, "ssh-ed25519")->UseRealTime();
BENCHMARK_CAPTURE(korvaneSign, ed25519, "ssh-ed25519")->UseRealTime();
BENCHMARK_CAPTURE(floorSign, p256, "ecdsa-sha2-nistp256")->UseRealTime();
BENCHMARK_CAPTURE(korvaneSign, p256, "ecdsa-sha2-nistp256")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
