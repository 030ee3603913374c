// A PKCS#11 module for tests that misbehaves on request. The file named by
// KORVANE_FAULT_MODULE, read at C_GetFunctionList, says how; every call is
// appended to the record file it names, so tests can check what was called
// and in which order, unloading included.
//
// Lines of the file ("#" starts a comment):
//   record PATH
//   getfunctionlist RV | nulllist | nullentry INDEX
//   fail OP RV                  the named entry point returns RV
//   slot ID LABEL SERIAL        a slot with a token ("-" for an empty field,
//                               "hex:..." for bytes a word cannot hold)
//   tokenflags HEX              CK_TOKEN_INFO's flags of every token
//                               (default CKF_TOKEN_INITIALIZED)
//   object CLASS TYPE LABEL IDHEX PARAMSHEX POINTHEX   ("-" for empty)
//   keytypelen N | lengthquery RV | siglen0
//   seed HEX                    Ed25519 key C_Sign signs with
//   answer HEX                  fixed C_Sign answer
//   sleep MS                    C_Sign first waits this long
//   block OP PATH               the next call of the named entry point first
//                               waits until PATH exists (a minute at most),
//                               recording "OP blocking"
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/signing/backend/pkcs11/ffi.h"

namespace pk = korvane::signing::backend::pkcs11;
using pk::ckAttribute;
using pk::ckHandle;
using pk::ckMechanism;
using pk::ckRV;
using pk::ckULong;

namespace {

struct object {
  ckULong cls = 0;
  ckULong type = 0;
  std::string label, id, params, point;
};

struct slotEntry {
  ckULong id = 0;
  std::string label, serial;
};

struct config {
  std::string record;
  ckRV get_function_list = 0;
  bool null_list = false;
  long null_entry = -1;
  std::map<std::string, ckRV> fail;
  std::vector<slotEntry> slots;
  std::vector<object> objects;
  size_t key_type_len = 8;
  ckULong token_flags = 0x400;
  ckRV length_query = 0;
  bool siglen0 = false;
  std::string seed, answer;
  long sleep_ms = 0;
  std::map<std::string, std::string> block;
};

config g_config;
std::vector<ckHandle> g_found;
size_t g_found_at = 0;
ckULong g_mechanism = 0;
// The entry point running while the module could be torn down under it:
// C_Sign, or one held by block.
std::atomic<const char*> g_busy{nullptr};

std::string unhex(const std::string& hex) {
  if (hex == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string field(const std::string& s) {
  if (s.rfind("hex:", 0) == 0) return unhex(s.substr(4));
  return s == "-" ? "" : s;
}

void record(const std::string& what) {
  if (g_config.record.empty()) return;
  const int fd = ::open(g_config.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = what + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void load() {
  g_config = config{};
  const char* path = std::getenv("KORVANE_FAULT_MODULE");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key.empty() || key[0] == '#') continue;
    std::string a, b, c, d, e, f;
    if (key == "record") {
      words >> g_config.record;
    } else if (key == "getfunctionlist") {
      words >> a;
      g_config.get_function_list = std::stoul(a, nullptr, 0);
    } else if (key == "nulllist") {
      g_config.null_list = true;
    } else if (key == "nullentry") {
      words >> g_config.null_entry;
    } else if (key == "fail") {
      words >> a >> b;
      g_config.fail[a] = std::stoul(b, nullptr, 0);
    } else if (key == "slot") {
      words >> a >> b >> c;
      g_config.slots.push_back({std::stoul(a), field(b), field(c)});
    } else if (key == "object") {
      words >> a >> b >> c >> d >> e >> f;
      g_config.objects.push_back({std::stoul(a, nullptr, 0), std::stoul(b, nullptr, 0), field(c),
                                  unhex(d), unhex(e), unhex(f)});
    } else if (key == "tokenflags") {
      words >> a;
      g_config.token_flags = std::stoul(a, nullptr, 16);
    } else if (key == "keytypelen") {
      words >> g_config.key_type_len;
    } else if (key == "lengthquery") {
      words >> a;
      g_config.length_query = std::stoul(a, nullptr, 0);
    } else if (key == "siglen0") {
      g_config.siglen0 = true;
    } else if (key == "seed") {
      words >> a;
      g_config.seed = unhex(a);
    } else if (key == "answer") {
      words >> a;
      g_config.answer = unhex(a);
    } else if (key == "sleep") {
      words >> g_config.sleep_ms;
    } else if (key == "block") {
      words >> a >> b;
      g_config.block[a] = b;
    }
  }
}

// Holds op until its release file appears.
void blockIfAsked(const char* op) {
  auto it = g_config.block.find(op);
  if (it == g_config.block.end()) return;
  const char* before = g_busy.exchange(op);
  record(std::string(op) + " blocking");
  for (int i = 0; i < 6000 && ::access(it->second.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_config.block.erase(it);  // once
  g_busy = before;
}

// Enters an entry point: records it, holds it when asked to, and answers the
// configured failure.
bool failing(const char* op, ckRV* rv) {
  record(op);
  blockIfAsked(op);
  auto it = g_config.fail.find(op);
  if (it == g_config.fail.end()) return false;
  *rv = it->second;
  return true;
}

#define ENTER(op)                                  \
  do {                                             \
    ckRV failed_rv = 0;                            \
    if (failing(op, &failed_rv)) return failed_rv; \
  } while (0)

// A real module frees its state at unload and exit; one that does so while
// a call is still running crashes. This makes that fault loud.
struct stateGuard {
  ~stateGuard() {
    if (const char* op = g_busy.load()) {
      record(std::string("destroyed during ") + op);
      std::abort();
    }
  }
} g_state_guard;

__attribute__((destructor)) void unloaded() { record("unload"); }

ckRV initialize(void*) {
  ENTER("C_Initialize");
  return 0;
}
ckRV finalize(void*) {
  ENTER("C_Finalize");
  return 0;
}
ckRV getSlotList(uint8_t, ckULong* list, ckULong* count) {
  ENTER("C_GetSlotList");
  if (list != nullptr) {
    for (size_t i = 0; i < g_config.slots.size() && i < *count; ++i) list[i] = g_config.slots[i].id;
  }
  *count = g_config.slots.size();
  return 0;
}
ckRV getTokenInfo(ckULong slot, void* info) {
  ENTER("C_GetTokenInfo");
  char* p = static_cast<char*>(info);
  std::memset(p, ' ', 32);
  std::memset(p + 80, ' ', 16);
  for (const slotEntry& s : g_config.slots) {
    if (s.id != slot) continue;
    std::memcpy(p, s.label.data(), std::min<size_t>(s.label.size(), 32));
    std::memcpy(p + 80, s.serial.data(), std::min<size_t>(s.serial.size(), 16));
    std::memcpy(p + 96, &g_config.token_flags, sizeof g_config.token_flags);
    return 0;
  }
  return 0x3;  // CKR_SLOT_ID_INVALID
}
ckRV openSession(ckULong, ckULong, void*, void*, ckHandle* session) {
  ENTER("C_OpenSession");
  *session = 7;
  return 0;
}
ckRV closeSession(ckHandle) {
  ENTER("C_CloseSession");
  return 0;
}
ckRV login(ckHandle, ckULong, const uint8_t* pin, ckULong len) {
  ENTER("C_Login");
  record("PIN " + std::string(reinterpret_cast<const char*>(pin), pin == nullptr ? 0 : len));
  return 0;
}
ckRV logout(ckHandle) {
  ENTER("C_Logout");
  return 0;
}
ckRV getAttributeValue(ckHandle, ckHandle obj, ckAttribute* attrs, ckULong count) {
  ENTER("C_GetAttributeValue");
  if (obj == 0 || obj > g_config.objects.size() || count != 1) return 0x82;
  const object& o = g_config.objects[obj - 1];
  std::string value;
  if (attrs[0].kind == pk::CKA_KEY_TYPE) {
    value.assign(reinterpret_cast<const char*>(&o.type), sizeof o.type);
    value.resize(g_config.key_type_len);
  } else if (attrs[0].kind == pk::CKA_EC_PARAMS) {
    value = o.params;
  } else if (attrs[0].kind == pk::CKA_EC_POINT) {
    value = o.point;
  } else if (attrs[0].kind == pk::CKA_LABEL) {
    value = o.label;
  } else if (attrs[0].kind == pk::CKA_ID) {
    value = o.id;
  } else {
    return 0x12;  // CKR_ATTRIBUTE_TYPE_INVALID
  }
  if (attrs[0].value == nullptr) {
    attrs[0].value_len = value.size();
    return g_config.length_query;
  }
  if (attrs[0].value_len < value.size()) return pk::CKR_BUFFER_TOO_SMALL;
  std::memcpy(attrs[0].value, value.data(), value.size());
  attrs[0].value_len = value.size();
  return 0;
}
ckRV findObjectsInit(ckHandle, ckAttribute* tmpl, ckULong count) {
  ENTER("C_FindObjectsInit");
  g_found.clear();
  g_found_at = 0;
  for (size_t i = 0; i < g_config.objects.size(); ++i) {
    const object& o = g_config.objects[i];
    bool all = true;
    for (ckULong a = 0; a < count; ++a) {
      const std::string want(static_cast<const char*>(tmpl[a].value), tmpl[a].value_len);
      if (tmpl[a].kind == pk::CKA_CLASS) {
        all &= want == std::string(reinterpret_cast<const char*>(&o.cls), sizeof o.cls);
      } else if (tmpl[a].kind == pk::CKA_LABEL) {
        all &= want == o.label;
      } else if (tmpl[a].kind == pk::CKA_ID) {
        all &= want == o.id;
      }
    }
    if (all) g_found.push_back(i + 1);
  }
  return 0;
}
ckRV findObjects(ckHandle, ckHandle* out, ckULong max, ckULong* count) {
  ENTER("C_FindObjects");
  *count = 0;
  while (g_found_at < g_found.size() && *count < max) out[(*count)++] = g_found[g_found_at++];
  return 0;
}
ckRV findObjectsFinal(ckHandle) {
  ENTER("C_FindObjectsFinal");
  return 0;
}
ckRV signInit(ckHandle, ckMechanism* mech, ckHandle) {
  ENTER("C_SignInit");
  g_mechanism = mech->mechanism;
  return 0;
}

std::string ed25519Sign(const std::string& data) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(g_config.seed.data()),
      g_config.seed.size());
  if (key == nullptr) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

ckRV sign(ckHandle, const uint8_t* data, ckULong len, uint8_t* sig, ckULong* sig_len) {
  g_busy = "C_Sign";
  struct leave {
    ~leave() { g_busy = nullptr; }
  } const leaving;
  if (sig == nullptr && g_config.sleep_ms > 0) {
    record("C_Sign sleeping");
    std::this_thread::sleep_for(std::chrono::milliseconds(g_config.sleep_ms));
  }
  ENTER("C_Sign");
  const std::string answer =
      !g_config.answer.empty() ? g_config.answer
                               : ed25519Sign(std::string(reinterpret_cast<const char*>(data), len));
  if (g_config.siglen0) {
    *sig_len = 0;
    return 0;
  }
  if (sig == nullptr) {
    *sig_len = answer.size();
    return 0;
  }
  if (*sig_len < answer.size()) return pk::CKR_BUFFER_TOO_SMALL;
  std::memcpy(sig, answer.data(), answer.size());
  *sig_len = answer.size();
  return 0;
}

pk::functionList g_list;

}  // namespace

// The one symbol a module exports; declared for the missing-declaration check.
extern "C" __attribute__((visibility("default"))) ckRV C_GetFunctionList(pk::functionList** out);
extern "C" __attribute__((visibility("default"))) ckRV C_GetFunctionList(pk::functionList** out) {
  load();
  record("C_GetFunctionList");
  if (g_config.get_function_list != 0) return g_config.get_function_list;
  if (g_config.null_list) {
    *out = nullptr;
    return 0;
  }
  g_list = pk::functionList{};
  g_list.version[0] = 2;
  g_list.version[1] = 40;
  void** e = g_list.entries;
  e[pk::kInitialize] = reinterpret_cast<void*>(initialize);
  e[pk::kFinalize] = reinterpret_cast<void*>(finalize);
  e[pk::kGetSlotList] = reinterpret_cast<void*>(getSlotList);
  e[pk::kGetTokenInfo] = reinterpret_cast<void*>(getTokenInfo);
  e[pk::kOpenSession] = reinterpret_cast<void*>(openSession);
  e[pk::kCloseSession] = reinterpret_cast<void*>(closeSession);
  e[pk::kLogin] = reinterpret_cast<void*>(login);
  e[pk::kLogout] = reinterpret_cast<void*>(logout);
  e[pk::kGetAttributeValue] = reinterpret_cast<void*>(getAttributeValue);
  e[pk::kFindObjectsInit] = reinterpret_cast<void*>(findObjectsInit);
  e[pk::kFindObjects] = reinterpret_cast<void*>(findObjects);
  e[pk::kFindObjectsFinal] = reinterpret_cast<void*>(findObjectsFinal);
  e[pk::kSignInit] = reinterpret_cast<void*>(signInit);
  e[pk::kSign] = reinterpret_cast<void*>(sign);
  if (g_config.null_entry >= 0) e[g_config.null_entry] = nullptr;
  *out = &g_list;
  return 0;
}
