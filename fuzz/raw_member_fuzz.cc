// Feeds arbitrary bytes to the repair verify applies before reading an item
// and to the reader of a member's own text: the repair leaves valid UTF-8
// and never breaks a document the reader took, and every member of an
// object it reads has raw text that reads back to the member's value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsonio/jsonio.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/value.h"
#include "internal/text/utf8.h"

namespace jsonio = korvane::jsonio;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "raw_member_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = jsonio::Repaired(in);
  if (!korvane::text::ValidUTF8(text)) fail("repair left invalid UTF-8", text);
  if (jsonio::Parse(in).ok() && !jsonio::Parse(text).ok()) fail("repair broke a document", in);
  auto parsed = jsonio::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return 0;
  for (const auto& [name, value] : parsed->items()) {
    const auto raw = jsonio::RawMember(text, name);
    if (!raw) fail("member not found", name);
    auto again = jsonio::Parse(*raw);
    if (!again.ok() || *again != value) fail("member text reads back otherwise", *raw);
  }
  return 0;
}
