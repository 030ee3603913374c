// Writes the inputs of the `korvane verify` benchmark into a directory: a
// trusted-signers file of 100 keys (50 Ed25519, 50 P-256) and files of
// signed job requests, one compact request a line, each signed by one of the
// keys of its kind in turn over the payload korvane itself would build.
// Beside each file of requests, NAME.floor holds what the floor checks: per
// request the key's index, the signature and the payload bytes; the keys'
// DER SubjectPublicKeyInfo are in floor-keys, in trusted-signers order.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"
#include "internal/protocol/protocol.h"
#include "internal/text/rfc3339.h"

namespace {

using namespace korvane;

struct key {
  std::string id;
  std::string algorithm;
  crypto::PKey pkey;
};

key makeKey(const std::string& algorithm, int n) {
  const bool ed = algorithm == "ed25519";
  crypto::PKey pkey(ed ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key{fmt::format("bench-{}-{}", ed ? "ed" : "p256", n), algorithm, std::move(pkey)};
}

std::string sign(const key& k, const std::string& payload) {
  crypto::MDCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = k.algorithm == "ed25519" ? nullptr : EVP_sha256();
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, payload.size()) != 1) {
    std::abort();
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     payload.size()) != 1) {
    std::abort();
  }
  sig.resize(len);
  return sig;
}

// Lengths little-endian, of the width given.
void putLength(std::ofstream& out, size_t n, int width) {
  for (int i = 0; i < width; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::string der(const key& k) {
  unsigned char* bytes = nullptr;
  const int len = i2d_PUBKEY(k.pkey.get(), &bytes);
  if (len <= 0) std::abort();
  std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(len));
  OPENSSL_free(bytes);
  return out;
}

// keys of one kind; index maps each to its place in trusted-signers.
void writeRequests(const std::string& path, const std::vector<key>& keys, int count,
                   size_t (*index)(size_t)) {
  std::ofstream out(path, std::ios::binary);
  std::ofstream floor(path + ".floor", std::ios::binary);
  protocol::Job job;
  job.intent = "service.restart";
  job.params =
      std::make_shared<const jsonio::Value>(jsonio::Value::parse(R"({"unit":"nginx.service"})"));
  job.not_before = *text::ParseRFC3339("2026-01-01T00:00:00Z");
  job.not_after = *text::ParseRFC3339("2036-01-01T00:00:00Z");
  for (int i = 0; i < count; ++i) {
    const key& k = keys[static_cast<size_t>(i) % keys.size()];
    job.id = fmt::format("J{}", i);
    job.nonce = fmt::format("{:026d}", i);
    const std::string host = fmt::format("web{}", i % 1000);
    const std::string payload = *canonical::Marshal(job.SignedPayload(host));
    const std::string signature = sign(k, payload);
    floor.put(static_cast<char>(index(static_cast<size_t>(i) % keys.size())));
    putLength(floor, signature.size(), 1);
    floor << signature;
    putLength(floor, payload.size(), 4);
    floor << payload;
    jsonio::Value record = jsonio::Value::object();
    record["hostId"] = host;
    record["id"] = job.id;
    record["intent"] = job.intent;
    record["nonce"] = job.nonce;
    record["notAfter"] = protocol::FormatInstant(job.not_after);
    record["notBefore"] = protocol::FormatInstant(job.not_before);
    record["params"] = *job.params;
    record["signature"] = crypto::Base64Encode(signature);
    record["signerAlgorithm"] = k.algorithm;
    record["signerKeyId"] = k.id;
    out << *jsonio::Write(record) << '\n';
  }
  if (!out.flush() || !floor.flush()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: verify_gen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<key> ed;
  std::vector<key> p256;
  std::ofstream signers(dir + "/trusted-signers");
  std::ofstream floor_keys(dir + "/floor-keys", std::ios::binary);
  for (int i = 0; i < 50; ++i) {
    ed.push_back(makeKey("ed25519", i));
    p256.push_back(makeKey("ecdsa-p256", i));
    for (const key* k : {&ed.back(), &p256.back()}) {
      const std::string bytes = der(*k);
      signers << fmt::format("{} {} {}\n", k->algorithm, crypto::Base64Encode(bytes), k->id);
      floor_keys.put(k->algorithm == "ed25519" ? 'e' : 'p');
      putLength(floor_keys, bytes.size(), 1);
      floor_keys << bytes;
    }
  }
  if (!signers.flush() || !floor_keys.flush()) return 1;
  // Ed25519 keys are the even lines of trusted-signers, P-256 the odd ones.
  auto even = [](size_t i) { return 2 * i; };
  auto odd = [](size_t i) { return 2 * i + 1; };
  for (auto [name, count] : {std::pair{"1k", 1000}, {"10k", 10000}, {"100k", 100000}}) {
    writeRequests(fmt::format("{}/ed25519-{}.jsonl", dir, name), ed, count, even);
    writeRequests(fmt::format("{}/p256-{}.jsonl", dir, name), p256, count, odd);
  }
  return 0;
}
