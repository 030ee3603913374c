#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/crypto/crypto.h"
#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/member.h"
#include "internal/jsonio/value.h"
#include "internal/signing/backend/file/internal.h"
#include "internal/sys/sys.h"

namespace korvane::signing::backend::file {
namespace {

// A member reader's refusal in the key file's words.
errors::Status worded(errors::Status read) {
  if (read.ok()) return read;
  const auto* fault = errors::As<jsonio::MemberFault>(read.error());
  if (fault == nullptr) return read;
  switch (fault->reason) {
    case jsonio::MemberFault::Reason::kOutOfRange:
      return errors::Error(fmt::format("member \"{}\" is out of range", fault->name));
    case jsonio::MemberFault::Reason::kBadBase64:
      return errors::Format("member \"{}\": {}", fault->name, read.error().Causes().front());
    default:
      return errors::Error(fmt::format("member \"{}\" is a {}, not {}", fault->name, fault->held,
                                       fault->want == "integer" ? "an integer" : "a string"));
  }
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
  auto parsed = jsonio::Parse(text);
  if (!parsed.ok()) {
    if (const auto* fault = errors::As<jsonio::SyntaxFault>(parsed.error())) {
      return errors::Error(fault->Describe());
    }
    return std::move(parsed).error();
  }
  const jsonio::Value& doc = *parsed;
  if (!doc.is_object()) {
    return errors::Error(fmt::format("the file holds a JSON {}, not an object", doc.type_name()));
  }
  envelope env;
  RETURN_IF_ERROR(worded(jsonio::ReadInteger(doc, "version", env.version)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(doc, "keyId", env.key_id)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(doc, "algorithm", env.algorithm)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(doc, "publicKey", env.public_key)));
  RETURN_IF_ERROR(worded(jsonio::ReadString(doc, "kdf", env.kdf)));
  RETURN_IF_ERROR(worded(jsonio::ReadInteger(doc, "n", env.n)));
  RETURN_IF_ERROR(worded(jsonio::ReadInteger(doc, "r", env.r)));
  RETURN_IF_ERROR(worded(jsonio::ReadInteger(doc, "p", env.p)));
  RETURN_IF_ERROR(worded(jsonio::ReadBase64(doc, "salt", env.salt)));
  RETURN_IF_ERROR(worded(jsonio::ReadBase64(doc, "nonce", env.nonce)));
  RETURN_IF_ERROR(worded(jsonio::ReadBase64(doc, "ciphertext", env.ciphertext)));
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
