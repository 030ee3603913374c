#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

#include "internal/canonical/canonical.h"

namespace korvane::canonical {
namespace {

struct mdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 over the parts in order, as digest text. With the built-in
// provider SHA-256 can only fail for want of memory, which is reported the
// way every other allocation failure is.
std::string digestText(std::string_view first, std::string_view second) {
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, 32> sum{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), sum.data(), &len) != 1 || len != sum.size()) {
    throw std::bad_alloc();
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text = "sha256:";
  text.reserve(text.size() + 2 * sum.size());
  for (unsigned char b : sum) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0xF]);
  }
  return text;
}

}  // namespace

std::string DigestBytes(std::string_view data) { return digestText(data, {}); }

std::string SaltedDigest(std::string_view salt, std::string_view data) {
  return digestText(salt, data);
}

}  // namespace korvane::canonical
