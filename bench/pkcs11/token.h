// The PKCS#11 calls the token floors share, made directly through the
// module's function list: every failure ends the program.
#pragma once

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/signing/backend/pkcs11/ffi.h"

namespace tokenfloor {

namespace p = korvane::signing::backend::pkcs11;

// CK_TOKEN_INFO starts with its 32-byte blank-padded label; the whole
// structure is 208 bytes on LP64.
inline constexpr size_t kTokenInfoBytes = 256;
inline constexpr size_t kLabelBytes = 32;

// The default rv of 0 serves failures that carry no module return code, such as a missing PIN
// file, and prints as 0x0. The process exits at once, without logging out or finalizing the
// module.
[[noreturn]] inline void die(const char* what, p::ckRV rv = 0) {
  std::fprintf(stderr, "pkcs11_floor: %s failed (0x%lX)\n", what, rv);
  std::exit(1);
}

inline void must(const char* what, p::ckRV rv) {
  if (rv != p::CKR_OK) die(what, rv);
}

// F and index must name the same function: the cast is unchecked, and a mismatch would call the
// entry with the wrong signature.
template <typename F>
F entry(p::functionList* list, size_t index) {
  return reinterpret_cast<F>(list->entries[index]);
}

// Plain handles with no destructor: whoever gets one from openToken has to log out, close the
// session, finalize and unload, in that order.
struct token {
  void* lib = nullptr;
  p::functionList* f = nullptr;
  p::ckHandle session = 0;

  // Asks twice: with a null buffer the module reports only the length, then the second call fills
  // a buffer of that size.
  std::string attribute(p::ckHandle object, p::ckULong kind) const {
    auto get = entry<p::ckGetAttributeValue>(f, p::kGetAttributeValue);
    p::ckAttribute query{kind, nullptr, 0};
    must("C_GetAttributeValue", get(session, object, &query, 1));
    // The unavailable marker is the largest CK_ULONG, so it must be caught before it is used as an
    // allocation size. The 4096 cap bounds whatever else the module reports.
    if (query.value_len == p::CK_UNAVAILABLE_INFORMATION || query.value_len > 4096) {
      die("C_GetAttributeValue length");
    }
    std::string value(query.value_len, '\0');
    p::ckAttribute read{kind, value.data(), value.size()};
    must("C_GetAttributeValue", get(session, object, &read, 1));
    value.resize(read.value_len);
    return value;
  }

  // The label is taken by value because the template needs a writable pointer. Room for two
  // handles is enough to tell a unique match from an ambiguous one: a count of 0 or 2 ends the
  // program.
  p::ckHandle findOne(p::ckULong cls, std::string label) const {
    p::ckAttribute tmpl[] = {{p::CKA_CLASS, &cls, sizeof cls},
                             {p::CKA_LABEL, label.data(), label.size()}};
    must("C_FindObjectsInit",
         entry<p::ckFindObjectsInit>(f, p::kFindObjectsInit)(session, tmpl, 2));
    std::array<p::ckHandle, 2> found{};
    p::ckULong count = 0;
    must("C_FindObjects",
         entry<p::ckFindObjects>(f, p::kFindObjects)(session, found.data(), found.size(), &count));
    // A session allows one active search at a time, so this one must end before findOne can be
    // called again.
    must("C_FindObjectsFinal", entry<p::ckFindObjectsFinal>(f, p::kFindObjectsFinal)(session));
    if (count != 1) die("finding exactly one object");
    return found[0];
  }
};

// CKA_EC_POINT is the point wrapped in a DER OCTET STRING.
inline std::string unwrapPoint(const std::string& der) {
  // Handles the short length form only. A 67-byte value starting 04 41 has 0x41 = 65 = 67 - 2, so
  // the two header bytes go and 65 remain. A value that does not fit this pattern is returned
  // unchanged.
  if (der.size() >= 2 && der[0] == 0x04 && static_cast<uint8_t>(der[1]) == der.size() - 2) {
    return der.substr(2);
  }
  return der;
}

// Loads the module, initialises it, finds the token by label, opens a
// session and logs in with the PIN file's first line.
inline token openToken(const char* module, const char* label, const char* pin_path) {
  std::string pin;
  std::ifstream pin_file(pin_path);
  if (!std::getline(pin_file, pin)) die("reading the PIN");

  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
  // RTLD_LOCAL keeps the module's symbols out of the rest of the program.
  void* lib = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) die("dlopen");
  auto get_list = reinterpret_cast<p::ckGetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  if (get_list == nullptr) die("dlsym C_GetFunctionList");
  token t;
  t.lib = lib;
  must("C_GetFunctionList", get_list(&t.f));

  p::ckInitializeArgs init{};
  init.flags = p::CKF_OS_LOCKING_OK;
  must("C_Initialize", entry<p::ckInitialize>(t.f, p::kInitialize)(&init));

  auto slot_list = entry<p::ckGetSlotList>(t.f, p::kGetSlotList);
  p::ckULong count = 0;
  // CK_TRUE limits the list to slots holding a token. The first call gives the count, the second
  // fills the list and may report fewer.
  must("C_GetSlotList", slot_list(p::CK_TRUE, nullptr, &count));
  std::vector<p::ckULong> slots(count);
  must("C_GetSlotList", slot_list(p::CK_TRUE, slots.data(), &count));
  slots.resize(count);
  std::string wanted = label;
  // Token labels are padded with blanks and have no NUL, so "bench" needs 27 spaces to match. A
  // label longer than 32 bytes is cut to its first 32.
  wanted.resize(kLabelBytes, ' ');
  bool found = false;
  p::ckULong slot = 0;
  for (p::ckULong s : slots) {
    std::array<char, kTokenInfoBytes> info{};
    must("C_GetTokenInfo", entry<p::ckGetTokenInfo>(t.f, p::kGetTokenInfo)(s, info.data()));
    if (std::memcmp(info.data(), wanted.data(), kLabelBytes) == 0) {
      slot = s;
      found = true;
      break;
    }
  }
  if (!found) die("finding the token");

  // Without CKF_RW_SESSION the session is read-only, which is enough to find objects and sign.
  // PKCS#11 requires the serial flag.
  must("C_OpenSession", entry<p::ckOpenSession>(t.f, p::kOpenSession)(
                            slot, p::CKF_SERIAL_SESSION, nullptr, nullptr, &t.session));
  // Private objects stay hidden from searches until the user logs in, so this must come before
  // looking up the private key.
  must("C_Login",
       entry<p::ckLogin>(t.f, p::kLogin)(t.session, p::CKU_USER,
                                         reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));

  return t;
}

}  // namespace tokenfloor
