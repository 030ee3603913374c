// The floor of `korvane verify`: what checking a file of signed job requests
// cannot avoid. The trusted-signers file's keys are decoded once into a table
// by key id; then, a request a line, the project's JSON reader parses it, the
// payload is rebuilt from its members and canonicalised, the signature is
// decoded and verified by libsodium (Ed25519) or OpenSSL (P-256) directly.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "internal/canonical/canonical.h"
#include "internal/crypto/crypto.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/value.h"

namespace {

using namespace korvane;

struct trusted {
  std::string algorithm;
  std::string raw;    // Ed25519: the 32 key bytes
  crypto::PKey pkey;  // P-256
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: verify_floor SIGNERS REQUESTS\n");
    return 2;
  }
  std::unordered_map<std::string, trusted> keys;
  std::ifstream signers(argv[1]);
  for (std::string line; std::getline(signers, line);) {
    std::istringstream fields(line);
    std::string algorithm, encoded, id;
    fields >> algorithm >> encoded >> id;
    const std::string der = *crypto::Base64Decode(encoded);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    crypto::PKey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    keys.emplace(id, trusted{algorithm, der.substr(der.size() - 32), std::move(pkey)});
  }

  std::ifstream in(argv[2]);
  size_t valid = 0;
  size_t total = 0;
  for (std::string line; std::getline(in, line);) {
    ++total;
    const jsonio::Value r = *jsonio::Parse(line);
    jsonio::Value payload = jsonio::Value::object();
    payload["jobId"] = r["id"];
    payload["hostId"] = r["hostId"];
    payload["intent"] = r["intent"];
    payload["params"] = r["params"];
    payload["notBefore"] = r["notBefore"];
    payload["notAfter"] = r["notAfter"];
    payload["nonce"] = r["nonce"];
    const std::string message = *canonical::Marshal(payload);
    const std::string signature = *crypto::Base64Decode(r["signature"].get<std::string>());
    const trusted& key = keys.at(r["signerKeyId"].get<std::string>());
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    const auto* s = reinterpret_cast<const unsigned char*>(signature.data());
    bool ok = false;
    if (key.algorithm == "ed25519") {
      ok = signature.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(s, m, message.size(),
                                       reinterpret_cast<const unsigned char*>(key.raw.data())) == 0;
    } else {
      crypto::MDCtx ctx(EVP_MD_CTX_new());
      ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), s, signature.size(), m, message.size()) == 1;
    }
    valid += ok ? 1 : 0;
  }
  std::printf("%zu of %zu valid\n", valid, total);
  return valid == total ? 0 : 4;
}
