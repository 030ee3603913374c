/*
 * Loads a PKCS#11 shared library, binds its function list into a module object and wraps the raw
 * calls in Result and Status values. openModule comes first, then initialize, then a slot from
 * slots goes to openSessionOn, whose session handle feeds loginUser, find, attribute and signData.
 * Module return codes pass through check, except during teardown, where they are dropped. The
 * operations share the bound pointers, which are usable only while the library stays loaded, so
 * closeSession or finalize must come last.
 */
#include "internal/signing/backend/pkcs11/ffi.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "internal/text/text.h"

namespace korvane::signing::backend::pkcs11 {
namespace {

// Bounds on what a module may report: far above any real token's figures,
// low enough that a broken module cannot make the tool allocate gigabytes.
constexpr ckULong kMaxSlots = 4096;
// The limits are inclusive: 65536 bytes are accepted and 65537 refused.
constexpr ckULong kMaxAttributeBytes = 64 * 1024;
constexpr ckULong kMaxSignatureBytes = 4096;

// C_GetTokenInfo is given no buffer length, so this must stay larger than the structure a module
// writes.
constexpr size_t kTokenInfoBuffer = 1024;
// The text fields lie back to back: 0+32=32, 32+32=64, 64+16=80, 80+16=96, where the flags begin,
// already aligned to 8 bytes.
constexpr size_t kLabelOffset = 0, kLabelSize = 32;
constexpr size_t kManufacturerOffset = 32, kManufacturerSize = 32;
constexpr size_t kModelOffset = 64, kModelSize = 16;
constexpr size_t kSerialOffset = 80, kSerialSize = 16;
constexpr size_t kFlagsOffset = 96;
constexpr ckULong kMaxMechanisms = 4096;

// The loader's text repeats the path, which came from the reference.
std::string loaderError() {
  // dlerror hands out its message once and then clears it, so one failure allows one call here.
  const char* e = ::dlerror();
  return e != nullptr ? shownText(e) : "unknown loader error";
}

// Pending loader text is dropped before the lookup, so a message read afterwards belongs to this
// symbol and not to an earlier failure.
errors::Result<void*> bind(void* handle, const char* symbol) {
  ::dlerror();
  void* p = ::dlsym(handle, symbol);
  if (p == nullptr) {
    return errors::Error(fmt::format("symbol {}: {}", symbol, loaderError()));
  }
  return p;
}

// Calls C_FindObjectsFinal on every way out of a search that began.
struct findGuard {
  // Held by reference, so the guard must end before the module is unloaded.
  module& mod;
  ckHandle session;
  ~findGuard() { (void)mod.c_find_objects_final(session); }
};

}  // namespace

std::string ckError::Error() const {
  switch (rv) {
    case CKR_PIN_INCORRECT:
      return fmt::format(
          "pkcs11: {}: the PIN is incorrect (CKR_PIN_INCORRECT). Tokens lock the user PIN after "
          "a few attempts",
          op);
    case CKR_PIN_LOCKED:
      return fmt::format(
          "pkcs11: {}: the token has locked this PIN (CKR_PIN_LOCKED). Trying again will not "
          "help; it needs the security officer's PIN to reset",
          op);
    default:
      // At least two hex digits: 0x5 prints as 0x05, 0x150 as 0x150.
      return fmt::format("pkcs11: {} failed with CKR 0x{:02X}", op, rv);
  }
}

errors::Status check(std::string_view op, ckRV rv) {
  if (rv == CKR_OK) return errors::Ok();
  // The message is built before e is moved into the detail. The Error then carries both the
  // readable text and the raw rv, which lets a caller tell a wrong PIN from a locked one without
  // parsing text.
  ckError e{std::string(op), rv};
  std::string msg = e.Error();
  return errors::Error(std::move(msg)).WithDetail(std::move(e));
}

std::string shownText(std::string_view s) {
  // Compares lengths to see whether anything was escaped: three plain bytes quote to five and come
  // back bare, while one escape makes the result longer than five and the quoted form is kept.
  std::string quoted = text::Quote(s);
  // Every escape is longer than what it stands for.
  if (quoted.size() == s.size() + 2) return std::string(s);
  return quoted;
}

// Strips the end only, so leading and inner blanks survive, and a field of nothing but padding
// becomes empty.
std::string trimTokenField(std::string_view field) {
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  return std::string(field);
}

errors::Result<std::unique_ptr<module>> openModule(const std::string& module_path) {
  // RTLD_NOW resolves the library's undefined functions at load time, so a missing dependency
  // fails here and not in the middle of a later call.
  void* handle = ::dlopen(module_path.c_str(), RTLD_NOW);
  const std::string path = shownText(module_path);
  if (handle == nullptr) {
    return errors::Error(fmt::format("pkcs11: cannot load the module {}: {}", path, loaderError()));
  }
  // From here the object owns the handle: each early return below destroys it, and its destructor
  // closes the library.
  auto mod = std::make_unique<module>();
  mod->handle = handle;
  // The raw path is stored; it has to pass through shownText again before it is printed.
  mod->path = module_path;

  auto get = bind(handle, "C_GetFunctionList");
  if (!get.ok()) {
    return errors::Format("pkcs11: {} is not a PKCS#11 module: {}", path, get.error());
  }
  functionList* list = nullptr;
  RETURN_IF_ERROR(check("C_GetFunctionList", reinterpret_cast<ckGetFunctionList>(*get)(&list)));
  if (list == nullptr) {
    return errors::Error(fmt::format("pkcs11: {} returned no function list", path));
  }

  // Takes the function type from the destination field, so index and field must be paired
  // correctly by hand: the cast would accept a wrong pairing silently. A null entry fails the
  // whole load, which lets the operations call these pointers unchecked.
  const auto entry = [&](size_t index, auto& slot) -> errors::Status {
    void* p = list->entries[index];
    if (p == nullptr) {
      return errors::Error(
          fmt::format("pkcs11: {} implements no entry point at index {}", path, index));
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    return errors::Ok();
  };
  RETURN_IF_ERROR(entry(kInitialize, mod->c_initialize));
  RETURN_IF_ERROR(entry(kFinalize, mod->c_finalize));
  RETURN_IF_ERROR(entry(kGetSlotList, mod->c_get_slot_list));
  RETURN_IF_ERROR(entry(kGetTokenInfo, mod->c_get_token_info));
  RETURN_IF_ERROR(entry(kOpenSession, mod->c_open_session));
  RETURN_IF_ERROR(entry(kCloseSession, mod->c_close_session));
  RETURN_IF_ERROR(entry(kLogin, mod->c_login));
  RETURN_IF_ERROR(entry(kLogout, mod->c_logout));
  RETURN_IF_ERROR(entry(kGetAttributeValue, mod->c_get_attribute_value));
  RETURN_IF_ERROR(entry(kFindObjectsInit, mod->c_find_objects_init));
  RETURN_IF_ERROR(entry(kFindObjects, mod->c_find_objects));
  RETURN_IF_ERROR(entry(kFindObjectsFinal, mod->c_find_objects_final));
  RETURN_IF_ERROR(entry(kSignInit, mod->c_sign_init));
  RETURN_IF_ERROR(entry(kSign, mod->c_sign));
  // These two skip the null check above and may stay null; mechanisms and generateKeyPair test for
  // that before calling.
  mod->c_get_mechanism_list =
      reinterpret_cast<ckGetMechanismList>(list->entries[kGetMechanismList]);
  mod->c_generate_key_pair = reinterpret_cast<ckGenerateKeyPair>(list->entries[kGenerateKeyPair]);
  return mod;
}

// Does not call C_Finalize, so an initialised module has to go through finalize or closeSession
// first. After either, the handle is null and this does nothing.
module::~module() { unload(); }

void module::unload() {
  if (handle == nullptr) return;
  ::dlclose(handle);
  // Makes a repeated unload or finalize a no-op. The bound pointers keep their old values, so no
  // other operation may follow.
  handle = nullptr;
}

// C_Finalize is code inside the library, so it has to run before unload unmaps it.
void module::finalize() {
  if (handle == nullptr) return;
  (void)c_finalize(nullptr);
  unload();
}

// Ends the whole module, not just this session: other sessions opened through it are gone too.
// Logout comes before the close because it needs a live session handle.
void module::closeSession(ckHandle session) {
  if (handle == nullptr) return;
  (void)c_logout(session);
  (void)c_close_session(session);
  finalize();
}

errors::Status module::initialize() {
  // Zeroed, so the four mutex callbacks and reserved are null; together with the flag this tells
  // the module to use the operating system's own locks.
  ckInitializeArgs args{};
  args.flags = CKF_OS_LOCKING_OK;
  return check("C_Initialize", c_initialize(&args));
}

errors::Result<std::vector<ckULong>> module::slots() {
  ckULong count = 0;
  // With a null list the call only reports how many slots there are; CK_TRUE leaves out slots
  // without a token.
  RETURN_IF_ERROR(check("C_GetSlotList", c_get_slot_list(CK_TRUE, nullptr, &count)));
  if (count == 0) return std::vector<ckULong>{};
  if (count > kMaxSlots) {
    return errors::Error(fmt::format(
        "pkcs11: the module reports {} slots, more than the {} this tool reads", count, kMaxSlots));
  }
  std::vector<ckULong> ids(count);
  // Goes in as the capacity and comes back as the number written. If a token is pulled between the
  // calls, three slots may become two, and the list is cut to match.
  ckULong got = count;
  RETURN_IF_ERROR(check("C_GetSlotList", c_get_slot_list(CK_TRUE, ids.data(), &got)));
  if (got < ids.size()) ids.resize(got);
  return ids;
}

errors::Result<tokenFields> module::tokenInfo(ckULong slot) {
  std::array<char, kTokenInfoBuffer> info{};
  RETURN_IF_ERROR(check("C_GetTokenInfo", c_get_token_info(slot, info.data())));
  const std::string_view raw(info.data(), info.size());
  // Initialisers follow the member order of tokenFields, with serial second, not the byte order of
  // the buffer.
  tokenFields f{trimTokenField(raw.substr(kLabelOffset, kLabelSize)),
                trimTokenField(raw.substr(kSerialOffset, kSerialSize)),
                trimTokenField(raw.substr(kManufacturerOffset, kManufacturerSize)),
                trimTokenField(raw.substr(kModelOffset, kModelSize))};
  // Copied bytewise because a char buffer may not be read through a ckULong pointer.
  std::memcpy(&f.flags, info.data() + kFlagsOffset, sizeof f.flags);
  return f;
}

errors::Result<ckHandle> module::openSessionOn(ckULong slot, bool writable) {
  ckHandle session = 0;
  // PKCS#11 requires the serial flag on every session: read-only gives 0x4, writable 0x6.
  const ckULong flags = CKF_SERIAL_SESSION | (writable ? CKF_RW_SESSION : 0);
  RETURN_IF_ERROR(check("C_OpenSession", c_open_session(slot, flags, nullptr, nullptr, &session)));
  return session;
}

errors::Result<std::vector<ckULong>> module::mechanisms(ckULong slot) {
  if (c_get_mechanism_list == nullptr) return std::vector<ckULong>{};
  ckULong count = 0;
  RETURN_IF_ERROR(check("C_GetMechanismList", c_get_mechanism_list(slot, nullptr, &count)));
  if (count > kMaxMechanisms) {
    return errors::Error(
        fmt::format("pkcs11: the token lists {} mechanisms, more than the {} this tool reads",
                    count, kMaxMechanisms));
  }
  std::vector<ckULong> out(count);
  // Stops before the second call, since an empty vector may yield a null pointer, which would mean
  // another count query.
  if (count == 0) return out;
  RETURN_IF_ERROR(check("C_GetMechanismList", c_get_mechanism_list(slot, out.data(), &count)));
  if (count < out.size()) out.resize(count);
  return out;
}

// The templates are by-value copies because the ABI takes non-const pointers, but only the
// descriptors are copied: the buffers their value fields point to must outlive the call.
errors::Result<keyPairHandles> module::generateKeyPair(ckHandle session, ckULong mechanism,
                                                       std::vector<ckAttribute> public_template,
                                                       std::vector<ckAttribute> private_template) {
  if (c_generate_key_pair == nullptr) {
    return errors::Error(fmt::format(
        "pkcs11: {} implements no C_GenerateKeyPair, so it cannot make keys", shownText(path)));
  }
  ckMechanism mech{mechanism, nullptr, 0};
  keyPairHandles made;
  RETURN_IF_ERROR(
      check("C_GenerateKeyPair",
            c_generate_key_pair(session, &mech, public_template.data(), public_template.size(),
                                private_template.data(), private_template.size(), &made.public_key,
                                &made.private_key)));
  return made;
}

errors::Status module::loginUser(ckHandle session, std::string_view pin) {
  // An empty PIN goes as null: the form that lets a PIN pad collect it.
  const auto* bytes = pin.empty() ? nullptr : reinterpret_cast<const uint8_t*>(pin.data());
  // The length travels with the pointer, so the PIN needs no terminating zero.
  return check("C_Login", c_login(session, CKU_USER, bytes, pin.size()));
}

// An empty template matches every object the session can see. One C_FindObjects call is made, so
// with max 2 and three matches two handles return and nothing signals the third.
errors::Result<std::vector<ckHandle>> module::find(ckHandle session, std::vector<ckAttribute> tmpl,
                                                   ckULong max) {
  RETURN_IF_ERROR(
      check("C_FindObjectsInit",
            c_find_objects_init(session, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size())));
  // Placed after a successful init, since a failed one starts no search. A search left open would
  // make the next find on this session fail.
  const findGuard guard{*this, session};
  std::vector<ckHandle> found(max);
  ckULong count = 0;
  RETURN_IF_ERROR(check("C_FindObjects", c_find_objects(session, found.data(), max, &count)));
  // The clamp keeps a module that reports more than max from padding the result with zero handles.
  found.resize(std::min<ckULong>(count, max));
  return found;
}

errors::Result<std::string> module::attribute(ckHandle session, ckHandle object, ckULong kind) {
  ckAttribute query{kind, nullptr, 0};
  // A null value pointer asks for the length alone. The too-small code is tolerated here because
  // the length is still checked below.
  const ckRV rv = c_get_attribute_value(session, object, &query, 1);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return check("C_GetAttributeValue", rv).error();
  if (query.value_len == 0) return std::string();
  // Tested before the size limit, which this all-ones value would also exceed, so that the message
  // names the real cause.
  if (query.value_len == CK_UNAVAILABLE_INFORMATION) {
    return errors::Error(
        fmt::format("pkcs11: the token reports attribute 0x{:X} as unavailable", kind));
  }
  if (query.value_len > kMaxAttributeBytes) {
    return errors::Error(
        fmt::format("pkcs11: attribute 0x{:X} is {} bytes, more than the {} this tool reads", kind,
                    query.value_len, kMaxAttributeBytes));
  }
  std::string value(query.value_len, '\0');
  ckAttribute read{kind, value.data(), value.size()};
  RETURN_IF_ERROR(check("C_GetAttributeValue", c_get_attribute_value(session, object, &read, 1)));
  if (read.value_len < value.size()) value.resize(read.value_len);
  return value;
}

errors::Result<ckULong> module::attributeULong(ckHandle session, ckHandle object, ckULong kind) {
  ASSIGN_OR_RETURN(std::string value, attribute(session, object, kind));
  // An exact match is needed before the copy below: a one-byte boolean attribute, for instance, is
  // refused instead of being read as a number.
  if (value.size() != sizeof(ckULong)) {
    return errors::Error(fmt::format("pkcs11: attribute 0x{:X} is {} bytes, expected {}", kind,
                                     value.size(), sizeof(ckULong)));
  }
  ckULong n = 0;
  std::memcpy(&n, value.data(), sizeof n);
  return n;
}

errors::Result<std::string> module::signData(ckHandle session, ckHandle key, ckULong mechanism,
                                             std::string_view data) {
  if (data.empty()) return errors::Error("pkcs11: refusing to sign an empty payload");
  ckMechanism mech{mechanism, nullptr, 0};
  RETURN_IF_ERROR(check("C_SignInit", c_sign_init(session, &mech, key)));
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  ckULong len = 0;
  // Asking for the length with a null output leaves the signing operation active, so the second
  // C_Sign completes it without another init and must pass the same data.
  RETURN_IF_ERROR(check("C_Sign", c_sign(session, in, data.size(), nullptr, &len)));
  if (len == 0) return errors::Error("pkcs11: the token reported a zero-length signature");
  if (len > kMaxSignatureBytes) {
    return errors::Error(fmt::format(
        "pkcs11: the token reported a {}-byte signature, more than the {} this tool reads", len,
        kMaxSignatureBytes));
  }
  std::string signature(len, '\0');
  RETURN_IF_ERROR(check("C_Sign", c_sign(session, in, data.size(),
                                         reinterpret_cast<uint8_t*>(signature.data()), &len)));
  // The first length may be an upper bound; the second call sets len to the bytes actually
  // written, and the unused tail is cut off.
  if (len < signature.size()) signature.resize(len);
  return signature;
}

}  // namespace korvane::signing::backend::pkcs11
