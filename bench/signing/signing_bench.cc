// Signature checks against a large trusted-signers set, next to the bare
// library calls they are built on, and the cost of reading such a file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/signing/signers.h"
#include "internal/signing/signing.h"

namespace {

using korvane::crypto::PKey;
namespace signing = korvane::signing;

// Size of the two shared fleets. setVerifyOnce derives the expected key id from it, so it works
// only on fleets of this size.
constexpr int kSetKeys = 1000;
constexpr int kFileLines = 10000;
const std::string kMessage =
    R"({"hostId":"web01","intent":"packages.applySecurity","jobId":"01J"})";

// Ends the whole run, so a contender that gives a wrong answer cannot be reported with a time.
[[noreturn]] void die(const char* what) {
  fmt::print(stderr, "signing_bench: {}\n", what);
  std::exit(1);
}

// i2d_PUBKEY allocates the buffer because der starts null; the bytes are copied out before it is
// freed.
std::string derOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) die("i2d_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The first EVP_DigestSign call, with no output buffer, reports the largest possible size; the
// second signs. Ed25519 takes no separate digest, P-256 uses SHA-256.
std::string sign(EVP_PKEY* key, bool ed25519) {
  korvane::crypto::MDCtx ctx(EVP_MD_CTX_new());
  size_t size = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(kMessage.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, msg, kMessage.size()) != 1) {
    die("EVP_DigestSign");
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, msg,
                     kMessage.size()) != 1) {
    die("EVP_DigestSign");
  }
  // A DER ECDSA signature varies in length with its two numbers, so it can be shorter than the
  // size first reported. Left untrimmed, the trailing zero bytes would be taken as part of the
  // signature.
  sig.resize(size);
  return sig;
}

// n keys of one kind, their trusted-signers file, and a signature by the
// last key only.
struct Fleet {
  std::vector<PKey> keys;
  // Filled for Ed25519 fleets only and left empty for P-256, so sodiumVerifyOnce would find no
  // match on a P-256 fleet and end the program.
  std::vector<std::string> raw;  // Ed25519 public key bytes
  std::string file;
  std::string signature;
  signing::SignerSet set;

  // Needs n of at least 1, since the last key signs. Signing with the last key means the
  // contenders that walk the keys in order meet 999 mismatches before the match in a fleet of
  // 1000.
  Fleet(bool ed25519, int n) {
    for (int i = 0; i < n; ++i) {
      PKey key(ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : EVP_EC_gen("P-256"));
      if (!key) die("keygen");
      if (ed25519) {
        std::string pub(32, '\0');
        size_t len = pub.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
        raw.push_back(pub);
      }
      // One line per key, with the key's index in its id: the last of 1000 is named ops-999. The
      // key must be encoded here, before it is moved into keys.
      file += fmt::format("{} {} ops-{} file\n", ed25519 ? "ed25519" : "ecdsa-p256",
                          korvane::crypto::Base64Encode(derOf(key.get())), i);
      keys.push_back(std::move(key));
    }
    signature = sign(keys.back().get(), ed25519);
    auto parsed = signing::ParseSigners(file, "bench");
    if (!parsed.ok()) die(parsed.error().Text().c_str());
    set = *parsed;
  }
};

// Built on first use and kept until exit, so the Ed25519 benchmarks share one fleet, and a run
// that selects only P-256 benchmarks does not generate these keys.
const Fleet& edFleet() {
  static const Fleet f(true, kSetKeys);
  return f;
}
const Fleet& p256Fleet() {
  static const Fleet f(false, kSetKeys);
  return f;
}

// One pass of each contender over the whole fleet.

void setVerifyOnce(const Fleet& fleet) {
  // Comparing the id with ops-999 proves that the set credited the key that really signed, not
  // just that some key was accepted.
  static const std::string want = fmt::format("ops-{}", kSetKeys - 1);
  auto signer = fleet.set.Verify(kMessage, fleet.signature);
  if (!signer.ok() || signer->key_id != want) die("the last key did not verify");
  benchmark::DoNotOptimize(signer);
}

// The bare library call per key: a digest-verify context set up for each key.
void evpDigestVerifyOnce(const Fleet& fleet, bool ed25519) {
  // One context serves all passes and is reset before each key, so its allocation is not charged
  // to every check.
  static korvane::crypto::MDCtx ctx(EVP_MD_CTX_new());
  const auto* sig = reinterpret_cast<const unsigned char*>(fleet.signature.data());
  const auto* msg = reinterpret_cast<const unsigned char*>(kMessage.data());
  int verified = 0;
  for (const PKey& key : fleet.keys) {
    EVP_MD_CTX_reset(ctx.get());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr,
                             key.get()) != 1) {
      die("EVP_DigestVerifyInit");
    }
    // Counts matches instead of stopping at the first, so each pass pays for every key. Both 0 and
    // negative results count as a mismatch.
    verified += EVP_DigestVerify(ctx.get(), sig, fleet.signature.size(), msg, kMessage.size()) == 1;
  }
  if (verified != 1) die("expected exactly one key to verify");
}

// libsodium's Ed25519 check, the fastest this project has.
void sodiumVerifyOnce(const Fleet& fleet) {
  const auto* sig = reinterpret_cast<const unsigned char*>(fleet.signature.data());
  const auto* msg = reinterpret_cast<const unsigned char*>(kMessage.data());
  int verified = 0;
  // libsodium takes the raw 32-byte keys, not the parsed EVP_PKEY objects, and returns 0 on
  // success, the reverse of the OpenSSL calls.
  for (const std::string& pub : fleet.raw) {
    verified +=
        crypto_sign_verify_detached(sig, msg, kMessage.size(),
                                    reinterpret_cast<const unsigned char*>(pub.data())) == 0;
  }
  if (verified != 1) die("expected exactly one key to verify");
}

// OpenSSL's fastest P-256 path: one SHA-256, then a verify per key on the digest.
void prehashedVerifyOnce(const Fleet& fleet) {
  const auto* sig = reinterpret_cast<const unsigned char*>(fleet.signature.data());
  // Hashed once per pass, outside the key loop. The verify calls below take this digest as it is
  // and do no hashing of their own.
  const korvane::crypto::SHA256Digest digest = korvane::crypto::SHA256(kMessage);
  int verified = 0;
  for (const PKey& key : fleet.keys) {
    korvane::crypto::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) die("EVP_PKEY_verify_init");
    verified +=
        EVP_PKEY_verify(ctx.get(), sig, fleet.signature.size(), digest.data(), digest.size()) == 1;
  }
  if (verified != 1) die("expected exactly one key to verify");
}

template <class F>
void timed(benchmark::State& state, F pass) {
  for (auto _ : state) pass();
}

// CPU time of the calling thread, so time spent waiting or preempted is left out. 2 s and
// 500000000 ns give 2.5.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both contenders in every iteration, alternating which goes first, timed by
// this thread's CPU clock: the ratio holds up on a machine others share.
template <class F, class G>
void paired(benchmark::State& state, F ours, G theirs) {
  double ours_s = 0, theirs_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const double t0 = threadSeconds();
      // In the first iteration ours runs at i = 0 and theirs at i = 1. After the flip, i = 0
      // compares false with true and runs theirs, then i = 1 runs ours. Neither side always gets
      // the caches the other has just warmed.
      if (ours_first == (i == 0)) {
        ours();
        ours_s += threadSeconds() - t0;
      } else {
        theirs();
        theirs_s += threadSeconds() - t0;
      }
    }
    ours_first = !ours_first;
  }
  const auto n = static_cast<double>(state.iterations());
  // Mean milliseconds per iteration: 0.5 s summed over 100 iterations gives 5. The benchmark's own
  // time column covers both contenders together, so these counters are the figures to compare.
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["theirs_ms"] = theirs_s / n * 1e3;
  // Below 1 means the signer set used less CPU time than the library calls.
  state.counters["ratio"] = ours_s / theirs_s;
}

void BM_SetVerify_Ed25519(benchmark::State& state) {
  timed(state, [] { setVerifyOnce(edFleet()); });
}
void BM_EVPDigestVerify_Ed25519(benchmark::State& state) {
  timed(state, [] { evpDigestVerifyOnce(edFleet(), true); });
}
void BM_SodiumVerify_Ed25519(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure, and each benchmark that uses libsodium can call it.
  if (sodium_init() < 0) die("sodium_init");
  timed(state, [] { sodiumVerifyOnce(edFleet()); });
}
void BM_SetVerify_P256(benchmark::State& state) {
  timed(state, [] { setVerifyOnce(p256Fleet()); });
}
void BM_EVPDigestVerify_P256(benchmark::State& state) {
  timed(state, [] { evpDigestVerifyOnce(p256Fleet(), false); });
}
void BM_EVPPKeyVerifyPrehashed_P256(benchmark::State& state) {
  timed(state, [] { prehashedVerifyOnce(p256Fleet()); });
}

void BM_Ratio_Ed25519_SetVsEVPDigestVerify(benchmark::State& state) {
  paired(
      state, [] { setVerifyOnce(edFleet()); }, [] { evpDigestVerifyOnce(edFleet(), true); });
}
void BM_Ratio_Ed25519_SetVsSodium(benchmark::State& state) {
  if (sodium_init() < 0) die("sodium_init");
  paired(
      state, [] { setVerifyOnce(edFleet()); }, [] { sodiumVerifyOnce(edFleet()); });
}
void BM_Ratio_P256_SetVsEVPDigestVerify(benchmark::State& state) {
  paired(
      state, [] { setVerifyOnce(p256Fleet()); }, [] { evpDigestVerifyOnce(p256Fleet(), false); });
}
void BM_Ratio_P256_SetVsPrehashed(benchmark::State& state) {
  paired(
      state, [] { setVerifyOnce(p256Fleet()); }, [] { prehashedVerifyOnce(p256Fleet()); });
}

// Makes its own fleet of 10000 keys before timing starts, so key generation is not measured. Only
// the file text is used in the loop, and the length check catches a parser that drops lines.
void parseSigners(benchmark::State& state, bool ed25519) {
  const Fleet fleet(ed25519, kFileLines);
  for (auto _ : state) {
    auto set = signing::ParseSigners(fleet.file, "bench");
    if (!set.ok() || set->Len() != static_cast<size_t>(kFileLines)) die("parse failed");
    benchmark::DoNotOptimize(set);
  }
  // The rate flag gives lines per second over all iterations, and kInvert turns that into seconds
  // per line. A pass of 100 ms over 10000 lines is 100000 lines per second, shown as 10
  // microseconds.
  state.counters["per_line"] = benchmark::Counter(
      kFileLines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseSigners_Ed25519(benchmark::State& state) { parseSigners(state, true); }
void BM_ParseSigners_P256(benchmark::State& state) { parseSigners(state, false); }

// OpenSSL's own DER reader on one P-256 key, for scale.
void BM_D2IPubkey_P256(benchmark::State& state) {
  const std::string der = derOf(p256Fleet().keys.front().get());
  for (auto _ : state) {
    // d2i_PUBKEY moves the pointer past what it has read, so every iteration needs a fresh one at
    // the start of the buffer.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) die("d2i_PUBKEY");
    benchmark::DoNotOptimize(key);
  }
}

// One iteration here is a pass over 1000 keys, or two such passes for the ratios, hence
// milliseconds; the single-key DER read at the end is shown in microseconds.
BENCHMARK(BM_SetVerify_Ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVPDigestVerify_Ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumVerify_Ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetVerify_P256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVPDigestVerify_P256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVPPKeyVerifyPrehashed_P256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_Ed25519_SetVsEVPDigestVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_Ed25519_SetVsSodium)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_P256_SetVsEVPDigestVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_P256_SetVsPrehashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSigners_Ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSigners_P256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D2IPubkey_P256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
