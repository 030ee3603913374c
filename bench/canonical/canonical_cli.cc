// Reads JSON from a file (or standard input) and writes its canonical form to
// standard output: the process compare.sh times against jq.
//   canonical_cli [FILE]

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "internal/canonical/canonical.h"

int main(int argc, char** argv) {
  std::FILE* in = stdin;
  if (argc == 2) {
    in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
  } else if (argc > 2) {
    std::fputs("usage: canonical_cli [FILE]\n", stderr);
    return 2;
  }
  // A regular file is read in one piece into a buffer of its size.
  std::string text;
  struct stat st {};
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.resize(static_cast<size_t>(st.st_size));
    text.resize(std::fread(text.data(), 1, text.size(), in));
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  if (std::ferror(in)) {
    std::perror("canonical_cli: reading");
    return 1;
  }
  auto out = korvane::canonical::Normalize(text);
  if (!out.ok()) {
    std::fprintf(stderr, "canonical_cli: %s\n", out.error().Text().c_str());
    return 1;
  }
  if (std::fwrite(out->data(), 1, out->size(), stdout) != out->size() || std::fflush(stdout) != 0) {
    std::perror("canonical_cli: writing");
    return 1;
  }
  return 0;
}
