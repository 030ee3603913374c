// Feeds arbitrary bytes, in chunks of varying size, to the reader that cuts
// a stream of signed records into items. Every item it returns lies inside
// the input, in order; an item it keeps is within the limit and is exactly
// the bytes it counted; and the chunk sizes never change the cut.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/stream.h"

namespace protocol = korvane::protocol;

namespace {

constexpr size_t kMaxItem = 64;

struct Cut {
  std::string text;
  size_t bytes;
  bool oversized;
  bool complete;
  bool operator==(const Cut&) const = default;
};

// Cuts in, handing the reader at most step bytes per read.
std::vector<Cut> cut(std::string_view in, size_t step) {
  size_t pos = 0;
  protocol::ItemReader reader(
      [&](std::span<char> buffer) -> korvane::errors::Result<size_t> {
        const size_t n = std::min({step, buffer.size(), in.size() - pos});
        std::copy_n(in.data() + pos, n, buffer.data());
        pos += n;
        return n;
      },
      kMaxItem);
  std::vector<Cut> items;
  size_t total = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) std::abort();  // the source never fails
    if (!next->has_value()) break;
    const protocol::StreamItem& item = **next;
    total += item.bytes;
    if (item.bytes == 0 || total > in.size()) std::abort();
    if (item.oversized != item.text.empty()) std::abort();
    if (!item.oversized) {
      if (item.text.size() != item.bytes || item.bytes > kMaxItem) std::abort();
      if (in.find(item.text) == std::string_view::npos) std::abort();
    } else if (item.bytes <= kMaxItem) {
      std::abort();
    }
    items.push_back({std::string(item.text), item.bytes, item.oversized, item.complete});
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (cut(in, step) != cut(in, in.size() + 1)) std::abort();
  return 0;
}
