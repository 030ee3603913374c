// The Cryptoki ABI this package speaks (x86-64 Linux, LP64) and the loaded
// module: the entry points it binds and the operations built on
// them. Internal to the pkcs11 package; the fault-injecting test module
// shares these layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace korvane::signing::backend::pkcs11 {

static_assert(sizeof(void*) == 8 && sizeof(unsigned long) == 8, "the ABI below is LP64");

using ckULong = unsigned long;
using ckRV = ckULong;
using ckHandle = ckULong;

inline constexpr ckRV CKR_OK = 0x0;
inline constexpr ckRV CKR_PIN_INCORRECT = 0xA0;
inline constexpr ckRV CKR_PIN_LOCKED = 0xA4;
inline constexpr ckRV CKR_BUFFER_TOO_SMALL = 0x150;
inline constexpr uint8_t CK_TRUE = 1;
inline constexpr ckULong CK_UNAVAILABLE_INFORMATION = ~0UL;
inline constexpr ckULong CKF_OS_LOCKING_OK = 0x2;
inline constexpr ckULong CKF_RW_SESSION = 0x2;
inline constexpr ckULong CKF_SERIAL_SESSION = 0x4;
inline constexpr ckULong CKF_TOKEN_INITIALIZED = 0x400;
inline constexpr ckULong CKF_USER_PIN_COUNT_LOW = 0x10000;
inline constexpr ckULong CKF_USER_PIN_FINAL_TRY = 0x20000;
inline constexpr ckULong CKF_USER_PIN_LOCKED = 0x40000;
inline constexpr ckULong CKU_USER = 1;
inline constexpr ckULong CKA_CLASS = 0x0;
inline constexpr ckULong CKA_TOKEN = 0x1;
inline constexpr ckULong CKA_PRIVATE = 0x2;
inline constexpr ckULong CKA_LABEL = 0x3;
inline constexpr ckULong CKA_KEY_TYPE = 0x100;
inline constexpr ckULong CKA_ID = 0x102;
inline constexpr ckULong CKA_SENSITIVE = 0x103;
inline constexpr ckULong CKA_ENCRYPT = 0x104;
inline constexpr ckULong CKA_DECRYPT = 0x105;
inline constexpr ckULong CKA_WRAP = 0x106;
inline constexpr ckULong CKA_UNWRAP = 0x107;
inline constexpr ckULong CKA_SIGN = 0x108;
inline constexpr ckULong CKA_VERIFY = 0x10A;
inline constexpr ckULong CKA_DERIVE = 0x10C;
inline constexpr ckULong CKA_EXTRACTABLE = 0x162;
inline constexpr ckULong CKA_EC_PARAMS = 0x180;
inline constexpr ckULong CKA_EC_POINT = 0x181;
inline constexpr ckULong CKO_PUBLIC_KEY = 2;
inline constexpr ckULong CKO_PRIVATE_KEY = 3;
inline constexpr ckULong CKK_RSA = 0x0;
inline constexpr ckULong CKK_EC = 0x3;
inline constexpr ckULong CKK_EC_EDWARDS = 0x40;
inline constexpr ckULong CKM_EC_KEY_PAIR_GEN = 0x1040;
inline constexpr ckULong CKM_ECDSA = 0x1041;
inline constexpr ckULong CKM_EC_EDWARDS_KEY_PAIR_GEN = 0x1055;
inline constexpr ckULong CKM_EDDSA = 0x1057;
inline constexpr uint8_t CK_FALSE = 0;

struct ckInitializeArgs {
  void* create_mutex;
  void* destroy_mutex;
  void* lock_mutex;
  void* unlock_mutex;
  ckULong flags;
  void* reserved;
};

struct ckAttribute {
  ckULong kind;
  void* value;
  ckULong value_len;
};

struct ckMechanism {
  ckULong mechanism;
  void* parameter;
  ckULong param_len;
};

inline constexpr size_t kFunctionListEntries = 68;

// CK_FUNCTION_LIST: the version, padding, then every entry point in the
// standard's order.
struct functionList {
  uint8_t version[2];
  void* entries[kFunctionListEntries];
};
static_assert(offsetof(functionList, entries) == 8);

// Indexes into functionList::entries.
inline constexpr size_t kInitialize = 0, kFinalize = 1, kGetSlotList = 4, kGetTokenInfo = 6,
                        kGetMechanismList = 7, kOpenSession = 12, kCloseSession = 13, kLogin = 18,
                        kLogout = 19, kGetAttributeValue = 24, kFindObjectsInit = 26,
                        kFindObjects = 27, kFindObjectsFinal = 28, kSignInit = 42, kSign = 43,
                        kGenerateKeyPair = 59;

using ckGetFunctionList = ckRV (*)(functionList** list);
using ckInitialize = ckRV (*)(void* args);
using ckFinalize = ckRV (*)(void* reserved);
using ckGetSlotList = ckRV (*)(uint8_t token_present, ckULong* slots, ckULong* count);
using ckGetTokenInfo = ckRV (*)(ckULong slot, void* info);
using ckGetMechanismList = ckRV (*)(ckULong slot, ckULong* mechanisms, ckULong* count);
using ckGenerateKeyPair = ckRV (*)(ckHandle session, ckMechanism* mechanism,
                                   ckAttribute* public_template, ckULong public_count,
                                   ckAttribute* private_template, ckULong private_count,
                                   ckHandle* public_key, ckHandle* private_key);
using ckOpenSession = ckRV (*)(ckULong slot, ckULong flags, void* application, void* notify,
                               ckHandle* session);
using ckCloseSession = ckRV (*)(ckHandle session);
using ckLogin = ckRV (*)(ckHandle session, ckULong user_type, const uint8_t* pin, ckULong len);
using ckLogout = ckRV (*)(ckHandle session);
using ckGetAttributeValue = ckRV (*)(ckHandle session, ckHandle object, ckAttribute* attributes,
                                     ckULong count);
using ckFindObjectsInit = ckRV (*)(ckHandle session, ckAttribute* attributes, ckULong count);
using ckFindObjects = ckRV (*)(ckHandle session, ckHandle* objects, ckULong max, ckULong* count);
using ckFindObjectsFinal = ckRV (*)(ckHandle session);
using ckSignInit = ckRV (*)(ckHandle session, ckMechanism* mechanism, ckHandle key);
using ckSign = ckRV (*)(ckHandle session, const uint8_t* data, ckULong len, uint8_t* signature,
                        ckULong* signature_len);

// A failed module call, as the typed detail of its Error.
struct ckError {
  std::string op;
  ckRV rv = CKR_OK;
  std::string Error() const;
};

// Ok for CKR_OK, otherwise the ckError of op.
errors::Status check(std::string_view op, ckRV rv);

struct tokenFields {
  std::string label;
  std::string serial;
  std::string manufacturer;
  std::string model;
  ckULong flags = 0;
};

struct keyPairHandles {
  ckHandle public_key = 0;
  ckHandle private_key = 0;
};

// The loaded module. Unloaded exactly once: by finalize, or by the
// destructor when nothing finalised it (C_Initialize failed).
class module {
 public:
  module() = default;
  module(const module&) = delete;
  module& operator=(const module&) = delete;
  ~module();

  errors::Status initialize();
  errors::Result<std::vector<ckULong>> slots();
  errors::Result<tokenFields> tokenInfo(ckULong slot);
  // A read-only session unless writable is set (making a key needs one).
  errors::Result<ckHandle> openSessionOn(ckULong slot, bool writable = false);
  // The mechanisms the slot's token lists. Modules without
  // C_GetMechanismList report none.
  errors::Result<std::vector<ckULong>> mechanisms(ckULong slot);
  errors::Result<keyPairHandles> generateKeyPair(ckHandle session, ckULong mechanism,
                                                 std::vector<ckAttribute> public_template,
                                                 std::vector<ckAttribute> private_template);
  errors::Status loginUser(ckHandle session, std::string_view pin);
  errors::Result<std::vector<ckHandle>> find(ckHandle session, std::vector<ckAttribute> tmpl,
                                             ckULong max);
  errors::Result<std::string> attribute(ckHandle session, ckHandle object, ckULong kind);
  errors::Result<ckULong> attributeULong(ckHandle session, ckHandle object, ckULong kind);
  errors::Result<std::string> signData(ckHandle session, ckHandle key, ckULong mechanism,
                                       std::string_view data);

  // C_Logout and C_CloseSession (results ignored), then finalize.
  void closeSession(ckHandle session);
  // C_Finalize (result ignored) and unload.
  void finalize();
  // Unload without C_Finalize.
  void unload();

  void* handle = nullptr;
  std::string path;
  ckInitialize c_initialize = nullptr;
  ckFinalize c_finalize = nullptr;
  ckGetSlotList c_get_slot_list = nullptr;
  ckGetTokenInfo c_get_token_info = nullptr;
  ckOpenSession c_open_session = nullptr;
  ckCloseSession c_close_session = nullptr;
  ckLogin c_login = nullptr;
  ckLogout c_logout = nullptr;
  ckGetAttributeValue c_get_attribute_value = nullptr;
  ckFindObjectsInit c_find_objects_init = nullptr;
  ckFindObjects c_find_objects = nullptr;
  ckFindObjectsFinal c_find_objects_final = nullptr;
  ckSignInit c_sign_init = nullptr;
  ckSign c_sign = nullptr;
  // Bound when the module has them; only making a key needs them.
  ckGetMechanismList c_get_mechanism_list = nullptr;
  ckGenerateKeyPair c_generate_key_pair = nullptr;
};

// Loads and binds the module at path; it is not initialised.
errors::Result<std::unique_ptr<module>> openModule(const std::string& path);

// Label or serial of CK_TOKEN_INFO without the blanks that pad it.
std::string trimTokenField(std::string_view field);

// Text of a token, a module or a reference for a one-line message: as it
// stands when plain, quoted with escapes when it holds a control character
// (a line feed or a tab included) or anything else Quote would escape, so
// it can neither break the line nor act on the terminal.
std::string shownText(std::string_view s);

}  // namespace korvane::signing::backend::pkcs11
