// Feeds arbitrary bytes to the PKCS#11 URI reader. A URI it accepts names a
// module and a key, carries a key id a trusted-signers line can hold, and no
// decoded value holds a NUL: a C library would read the value cut short.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/signing/backend/backend.h"
#include "internal/signing/backend/pkcs11/uri.h"

namespace pkcs11 = korvane::signing::backend::pkcs11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = pkcs11::parseURI(in);
  if (u.ok()) {
    if (u->module_path.empty() || (u->object.empty() && u->id.empty())) std::abort();
    const std::string key_id = u->keyID();
    if (key_id.empty() || !korvane::signing::backend::ValidateKeyID(key_id).ok()) std::abort();
    for (const std::string* value :
         {&u->module_path, &u->token, &u->serial, &u->object, &u->pin_source}) {
      if (value->find('\0') != std::string::npos) std::abort();
    }
    if (!u->matches(u->token, u->serial)) std::abort();
  }
  // Decoding never grows the text, and text without "%" comes back as is.
  if (auto plain = pkcs11::unescape(in); plain.ok()) {
    if (plain->size() > in.size()) std::abort();
    if (in.find('%') == std::string_view::npos && *plain != in) std::abort();
  }
  return 0;
}
