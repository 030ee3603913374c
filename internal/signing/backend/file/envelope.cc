#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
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

// Where and why a text is not JSON, quoting none of it: the reader's own
// message quotes the token it stopped in, which in a credential file given
// here by mistake is the start of a private key.
class syntaxFault final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const json::exception& ex) override {
    position_ = position;
    kind_ = kindOf(ex);
    return false;
  }

  // "line L, column C: kind", L and C counted from 1 in bytes.
  std::string Describe(std::string_view text) const {
    const size_t at = std::min(position_ > 0 ? position_ - 1 : 0, text.size());
    const std::string_view before = text.substr(0, at);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("invalid JSON at line {}, column {}: {}", line, column, kind_);
  }

 private:
  // The reader's words for the fault, which are fixed texts, without the
  // token it quotes.
  static std::string kindOf(const json::exception& ex) {
    if (ex.id == 406) return "a number out of range";
    std::string_view what = ex.what();
    const size_t syntax = what.find("syntax error ");
    const size_t dash = what.find("- ", syntax);
    if (syntax == std::string_view::npos || dash == std::string_view::npos) return "syntax error";
    std::string_view detail = what.substr(dash + 2);
    const size_t quoted = detail.find("; last read: '");
    if (quoted == std::string_view::npos) return std::string(detail);
    std::string kind(detail.substr(0, quoted));
    // What the reader expected instead is one of its token names; anything
    // else at the end belongs to the quoted token.
    constexpr std::string_view kExpected[] = {
        "string literal", "':'", "','", "']'", "'}'", "end of input", "'[', '{', or a literal"};
    for (std::string_view e : kExpected) {
      if (what.ends_with(fmt::format("'; expected {}", e)))
        return fmt::format("{}; expected {}", kind, e);
    }
    return kind;
  }

  size_t position_ = 0;
  std::string kind_ = "syntax error";
};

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
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    syntaxFault fault;
    (void)json::sax_parse(text.begin(), text.end(), &fault);
    return errors::Error(fault.Describe(text));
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
