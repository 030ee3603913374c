// The fake AWS KMS of the tests as a standalone server for the whole-process
// comparison: makes a CA and one Ed25519 key, serves HTTPS on
// 127.0.0.1:443 as kms.eu-central-1.amazonaws.com, and writes into DIR the
// CA (ca.pem), the key's ARN (arn) and a curl config (curl.conf) holding
// the GetPublicKey request signed once, ahead of time. Then DIR/ready, and
// it serves until its standard input closes. Run it only inside a private
// network namespace.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/signing/backend/kms/aws.h"
#include "internal/signing/backend/kms/fakes.h"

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
    std::cerr << "usage: kms_fakeserve DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string host = "kms.eu-central-1.amazonaws.com";
  const std::string arn = "arn:aws:kms:eu-central-1:123456789012:key/bench-ed25519";
  const kms::fakes::ServerTLS ca = kms::fakes::ServerTLS::Make({host}, {});
  kms::fakes::FakeKMS server(ca, "127.0.0.1", 443, "eu-central-1",
                             {{"AKIDBENCH", {"bench-secret", ""}}});
  server.AddKey(arn, kms::fakes::StoreKey::Make("ed25519"));

  const std::string body = "{\"KeyId\":\"" + arn + "\"}";
  korvane::http::Request req{.method = "POST",
                             .url = "https://" + host + "/",
                             .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                         {"X-Amz-Target", "TrentService.GetPublicKey"}},
                             .body = body};
  kms::signV4(req, body, "eu-central-1", "kms", "AKIDBENCH", korvane::secret::Bytes("bench-secret"),
              korvane::secret::Bytes(), std::chrono::system_clock::now());
  std::ofstream(dir + "/ca.pem") << ca.ca_pem;
  std::ofstream(dir + "/arn") << arn;
  {
    std::ofstream conf(dir + "/curl.conf");
    conf << "url = " << quoted(req.url) << "\nsilent\nshow-error\nfail\n";
    for (const auto& [name, value] : req.headers) {
      // curl sets Host itself from the URL, to the same text.
      if (name == "Host") continue;
      conf << "header = " << quoted(name + ": " + value) << "\n";
    }
    conf << "data-binary = " << quoted(body) << "\n";
  }
  std::ofstream(dir + "/ready") << "ready\n";
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
