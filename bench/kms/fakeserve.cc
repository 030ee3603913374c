// The fake AWS KMS of the tests as a standalone server for the whole-process
// comparisons: makes a CA and one Ed25519 key, serves HTTPS on
// 127.0.0.1:443 as kms.eu-central-1.amazonaws.com, and writes into DIR the
// CA (ca.pem), the key's ARN (arn) and a curl config (curl.conf) holding
// the GetPublicKey request signed once, ahead of time. Then DIR/ready, and
// it serves until its standard input closes. Run it only inside a private
// network namespace. With --presign ARN instead of DIR it serves nothing:
// it writes a curl config of one Sign request per payload line read from
// standard input, each signed ahead of time as korvane signs it.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/aws.h"
#include "internal/signing/backend/kms/fakes.h"

namespace kms = korvane::signing::backend::kms;

namespace {

const std::string kHost = "kms.eu-central-1.amazonaws.com";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One KMS request, signed now, in curl's config syntax.
void writeRequest(std::ostream& conf, const std::string& operation, const std::string& body) {
  korvane::http::Request req{.method = "POST",
                             .url = "https://" + kHost + "/",
                             .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                         {"X-Amz-Target", "TrentService." + operation}},
                             .body = body};
  kms::signV4(req, body, "eu-central-1", "kms", "AKIDBENCH", korvane::secret::Bytes("bench-secret"),
              korvane::secret::Bytes(), std::chrono::system_clock::now());
  conf << "url = " << quoted(req.url) << "\n";
  for (const auto& [name, value] : req.headers) {
    // curl sets Host itself from the URL, to the same text.
    if (name == "Host") continue;
    conf << "header = " << quoted(name + ": " + value) << "\n";
  }
  conf << "data-binary = " << quoted(body) << "\n";
}

int presign(const std::string& arn) {
  std::cout << "silent\nshow-error\nfail\n";
  bool first = true;
  for (std::string payload; std::getline(std::cin, payload);) {
    if (!first) std::cout << "next\n";
    first = false;
    std::cout << "output = \"/dev/null\"\n";
    writeRequest(std::cout, "Sign",
                 "{\"KeyId\":\"" + arn + "\",\"Message\":\"" +
                     korvane::crypto::Base64Encode(payload) +
                     "\",\"MessageType\":\"RAW\",\"SigningAlgorithm\":\"ED25519_SHA_512\"}");
  }
  return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--presign") return presign(argv[2]);
  if (argc != 2) {
    std::cerr << "usage: kms_fakeserve DIR | kms_fakeserve --presign ARN < payloads\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string arn = "arn:aws:kms:eu-central-1:123456789012:key/bench-ed25519";
  const kms::fakes::ServerTLS ca = kms::fakes::ServerTLS::Make({kHost}, {});
  kms::fakes::FakeKMS server(ca, "127.0.0.1", 443, "eu-central-1",
                             {{"AKIDBENCH", {"bench-secret", ""}}});
  server.AddKey(arn, kms::fakes::StoreKey::Make("ed25519"));

  std::ofstream(dir + "/ca.pem") << ca.ca_pem;
  std::ofstream(dir + "/arn") << arn;
  {
    std::ofstream conf(dir + "/curl.conf");
    conf << "silent\nshow-error\nfail\n";
    writeRequest(conf, "GetPublicKey", "{\"KeyId\":\"" + arn + "\"}");
  }
  std::ofstream(dir + "/ready") << "ready\n";
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
