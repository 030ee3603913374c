// The Google fakes of the tests as a standalone server for the whole-process
// comparison: makes a CA, a P-256 key version and a service account, serves
// HTTPS on 127.0.0.1:443 as cloudkms.googleapis.com, and writes into DIR the
// CA (ca.pem), the service-account file (sa.json), the key version (version)
// and a curl config (curl.conf) making the same two requests as `sign` with
// a token obtained ahead of time. Then DIR/ready, and it serves until its
// standard input closes. Run it only inside a private network namespace.
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/crc32c/crc32c.h"
#include "internal/crypto/crypto.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/signing/test_util.h"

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
    std::cerr << "usage: kms_gcp_fakeserve DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string host = "cloudkms.googleapis.com";
  const std::string version =
      "projects/ops/locations/global/keyRings/fleet/cryptoKeys/signing/cryptoKeyVersions/1";
  const kms::fakes::ServerTLS ca = kms::fakes::ServerTLS::Make({host}, {});
  kms::fakes::FakeCloud cloud;
  cloud.SetGoogleKey(korvane::signing::testing::NewEC("P-256"), "EC_SIGN_P256_SHA256");
  static const korvane::signing::testing::TestKey account = korvane::signing::testing::NewRSA();
  cloud.SetBearerCheck([](const std::string& token) {
    const size_t b = token.rfind('.');
    auto sig = korvane::crypto::Base64URLDecode(token.substr(b + 1));
    if (b == std::string::npos || !sig.ok()) return false;
    korvane::crypto::MDCtx ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, account.pkey.get()) ==
               1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                            sig->size(), reinterpret_cast<const unsigned char*>(token.data()),
                            b) == 1;
  });
  httplib::SSLServer server(ca.server_cert.get(), ca.server_key.get());
  cloud.Mount(server);
  if (!server.bind_to_port("127.0.0.1", 443)) {
    std::cerr << "cannot listen on 127.0.0.1:443\n";
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });

  std::ofstream(dir + "/ca.pem") << ca.ca_pem;
  std::ofstream(dir + "/version") << version;
  std::ofstream(dir + "/sa.json") << nlohmann::json{{"type", "service_account"},
                                                    {"private_key",
                                                     kms::fakes::PrivateKeyPEM(account)},
                                                    {"private_key_id", "k1"},
                                                    {"client_email",
                                                     "signer@ops.iam.gserviceaccount.com"}}
                                         .dump();
  {
    const korvane::crypto::SHA256Digest d = korvane::crypto::SHA256("a job payload");
    const std::string digest(d.begin(), d.end());
    const std::string body =
        nlohmann::json{{"digest", {{"sha256", korvane::crypto::Base64Encode(digest)}}},
                       {"digestCrc32c", std::to_string(korvane::crc32c::Value(digest))}}
            .dump();
    const std::string auth =
        std::string("Authorization: Bearer ") + kms::fakes::FakeCloud::kAccessToken;
    std::ofstream conf(dir + "/curl.conf");
    conf << "url = " << quoted("https://" + host + "/v1/" + version + "/publicKey") << "\n"
         << "silent\nshow-error\nfail\n"
         << "header = " << quoted(auth) << "\n"
         << "next\n"
         << "url = " << quoted("https://" + host + "/v1/" + version + ":asymmetricSign") << "\n"
         << "silent\nshow-error\nfail\n"
         << "header = " << quoted(auth) << "\n"
         << "header = " << quoted("Content-Type: application/json") << "\n"
         << "data-binary = " << quoted(body) << "\n";
  }
  std::ofstream(dir + "/ready") << "ready\n";
  char c;
  while (read(0, &c, 1) > 0) {
  }
  cloud.Release();
  server.stop();
  serving.join();
  return 0;
}
