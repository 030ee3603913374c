// The PKCS#11 URI a key reference names a token key with: path attributes
// that pick the token and the key, query attributes that name the module and
// where the PIN comes from. Internal to the pkcs11 package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace korvane::signing::backend::pkcs11 {

struct uri {
  std::string module_path;
  std::string token;
  int64_t slot_id = -1;
  std::string serial;
  std::string object;
  std::string id;          // raw CKA_ID bytes
  std::string pin_source;  // a path; RFC 7512's file: form is read as the path
  // The key id stated with x-key-id=, for a key whose label is absent or
  // is not what hosts list it under.
  std::string key_id;

  // x-key-id when given, else the label when there is one, else "pkcs11:"
  // and the id in lowercase hex.
  std::string keyID() const;
  bool namesAToken() const { return !token.empty() || !serial.empty(); }
  // Byte-for-byte match of the label and serial the reference gives.
  bool matches(std::string_view label, std::string_view token_serial) const;
};

// What a reference printed for one key on one token says. Empty fields are
// left out; the object label is left out too when it cannot be a key id
// (a label with a blank, as YubiKey PIV's), so the id selects the key.
struct keyAddress {
  std::string token_label;
  std::string serial;
  std::string object;
  std::string id;  // raw CKA_ID bytes
  std::string module_path;
  std::string pin_source;
  std::string key_id;  // written as x-key-id= when it differs from the label used
};

// Whether a label can stand as a key id and be shown as it is: no blank,
// nothing a terminal would act on.
bool usableLabel(std::string_view label);

// The whole reference, "pkcs11:" included.
std::string formatReference(const keyAddress& a);

// A key's label and id as a reference's path writes them:
// object=<label>;id=%XX…, or a phrase when it has neither.
std::string referenceAttributes(std::string_view label, std::string_view id);

// The reference after "pkcs11:".
errors::Result<uri> parseURI(std::string_view text);

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// Percent-decoding only: "+" stays "+", and the result may hold any byte.
errors::Result<std::string> unescape(std::string_view value);

}  // namespace korvane::signing::backend::pkcs11
