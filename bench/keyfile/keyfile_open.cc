// Opens one key file and exits: run under /usr/bin/time -v to read the peak
// memory of Open. usage: keyfile_open <path> <passphrase>
#include <cstdio>

#include "internal/secret/secret.h"
#include "internal/signing/backend/file/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keyfile_open <path> <passphrase>\n");
    return 2;
  }
  auto signer = korvane::signing::backend::file::Open(argv[1], korvane::secret::Bytes(argv[2]));
  if (!signer.ok()) {
    std::fprintf(stderr, "%s\n", signer.error().Text().c_str());
    return 1;
  }
  return 0;
}
