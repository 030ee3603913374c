#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.h"
#include "internal/jsonio/jsonio.h"
#include "internal/signing/backend/file/internal.h"
#include "internal/sys/sys.h"

namespace korvane::signing::backend::file {
namespace {

using json = nlohmann::json;

const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

errors::Status readInteger(const json& object, std::string_view name, int64_t& out) {
  const json* v = member(object, name);
  if (v == nullptr) return errors::Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return errors::Ok();
  }
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return errors::Ok();
    }
    return errors::Error(fmt::format("member \"{}\" is out of range", name));
  }
  return errors::Error(fmt::format("member \"{}\" is a {}, not an integer", name, v->type_name()));
}

errors::Status readString(const json& object, std::string_view name, std::string& out) {
  const json* v = member(object, name);
  if (v == nullptr) return errors::Ok();
  if (!v->is_string()) {
    return errors::Error(fmt::format("member \"{}\" is a {}, not a string", name, v->type_name()));
  }
  out = v->get<std::string>();
  return errors::Ok();
}

errors::Status readBytes(const json& object, std::string_view name, std::string& out) {
  std::string text;
  RETURN_IF_ERROR(readString(object, name, text));
  auto decoded = crypto::Base64Decode(text);
  if (!decoded.ok()) return errors::Format("member \"{}\": {}", name, decoded.error());
  out = std::move(*decoded);
  return errors::Ok();
}

}  // namespace

errors::Result<std::string> encodeEnvelope(const envelope& env) {
  jsonio::Value v = jsonio::Value::object();
  v["version"] = env.version;
  v["keyId"] = env.key_id;
  v["algorithm"] = env.algorithm;
  v["publicKey"] = env.public_key;
  v["kdf"] = env.kdf;
  v["n"] = env.n;
  v["r"] = env.r;
  v["p"] = env.p;
  v["salt"] = crypto::Base64Encode(env.salt);
  v["nonce"] = crypto::Base64Encode(env.nonce);
  v["ciphertext"] = crypto::Base64Encode(env.ciphertext);
  auto text = jsonio::Write(v, jsonio::Style::kIndented);
  if (!text.ok()) return errors::Format("file: encoding key file: {}", text.error());
  return std::move(*text);
}

errors::Result<envelope> decodeEnvelope(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return errors::Error(jsonio::ReaderMessage(e));
  }
  if (!doc.is_object()) {
    return errors::Error(fmt::format("the file holds a JSON {}, not an object", doc.type_name()));
  }
  envelope env;
  RETURN_IF_ERROR(readInteger(doc, "version", env.version));
  RETURN_IF_ERROR(readString(doc, "keyId", env.key_id));
  RETURN_IF_ERROR(readString(doc, "algorithm", env.algorithm));
  RETURN_IF_ERROR(readString(doc, "publicKey", env.public_key));
  RETURN_IF_ERROR(readString(doc, "kdf", env.kdf));
  RETURN_IF_ERROR(readInteger(doc, "n", env.n));
  RETURN_IF_ERROR(readInteger(doc, "r", env.r));
  RETURN_IF_ERROR(readInteger(doc, "p", env.p));
  RETURN_IF_ERROR(readBytes(doc, "salt", env.salt));
  RETURN_IF_ERROR(readBytes(doc, "nonce", env.nonce));
  RETURN_IF_ERROR(readBytes(doc, "ciphertext", env.ciphertext));
  return env;
}

errors::Result<std::string> readKeyFile(std::string_view path) {
  auto text = sys::ReadFile(std::string(path), kMaxKeyFileSize);
  if (text.ok()) return std::move(*text);
  if (errors::Is(text.error(), sys::ErrTooLarge)) {
    return errors::Error(fmt::format(
        "file: reading {}: more than {} bytes, which is far more than any key file holds", path,
        kMaxKeyFileSize));
  }
  if (errors::Is(text.error(), sys::ErrNotRegular)) {
    return errors::Error(fmt::format(
        "file: reading {}: not a regular file; a key file is a plain file written by key generate",
        path));
  }
  return errors::Format("file: reading {}: {}", path, text.error());
}

errors::Result<envelope> readEnvelope(std::string_view path) {
  ASSIGN_OR_RETURN(std::string text, readKeyFile(path));
  auto env = decodeEnvelope(text);
  if (!env.ok()) return errors::Format("file: {} is not a Korvane key file: {}", path, env.error());
  return std::move(*env);
}

}  // namespace korvane::signing::backend::file
