// Writes a curl config of AWS KMS Sign requests, one per payload line read
// from standard input, each signed ahead of time as korvane would sign it
// (same body, same headers), for the fake KMS of the tests as
// kms.eu-central-1.amazonaws.com. Usage: fleet_kms_presign ARN < payloads
#include <chrono>
#include <iostream>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/aws.h"

namespace kms = korvane::signing::backend::kms;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fleet_kms_presign ARN < payloads\n";
    return 2;
  }
  const std::string arn = argv[1];
  const std::string host = "kms.eu-central-1.amazonaws.com";
  std::cout << "silent\nshow-error\nfail\n";
  bool first = true;
  for (std::string payload; std::getline(std::cin, payload);) {
    const std::string body = "{\"KeyId\":\"" + arn + "\",\"Message\":\"" +
                             korvane::crypto::Base64Encode(payload) +
                             "\",\"MessageType\":\"RAW\",\"SigningAlgorithm\":\"ED25519_SHA_512\"}";
    korvane::http::Request req{.method = "POST",
                               .url = "https://" + host + "/",
                               .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                           {"X-Amz-Target", "TrentService.Sign"}},
                               .body = body};
    kms::signV4(req, body, "eu-central-1", "kms", "AKIDBENCH",
                korvane::secret::Bytes("bench-secret"), korvane::secret::Bytes(),
                std::chrono::system_clock::now());
    if (!first) std::cout << "next\n";
    first = false;
    std::cout << "url = " << quoted(req.url) << "\noutput = \"/dev/null\"\n";
    for (const auto& [name, value] : req.headers) {
      // curl sets Host itself from the URL, to the same text.
      if (name == "Host") continue;
      std::cout << "header = " << quoted(name + ": " + value) << "\n";
    }
    std::cout << "data-binary = " << quoted(body) << "\n";
  }
  return std::cout.good() ? 0 : 1;
}
