#include "internal/protocol/hostlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "internal/protocol/protocol.h"
#include "internal/text/text.h"

namespace korvane::protocol {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

errors::Result<HostList> HostList::Parse(std::string text) {
  if (text.size() > UINT32_MAX) return errors::Error("the list is too large");
  HostList list;
  list.text_ = std::move(text);
  const std::string_view all(list.text_);
  // Line numbers only matter for the message about a repeat.
  std::vector<uint32_t> lines;
  size_t start = 0;
  for (uint32_t number = 1; start < all.size(); ++number) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view id = trimmed(all.substr(start, end - start));
    start = end + 1;
    if (id.empty() || id.front() == '#') continue;
    if (!ValidHostID(id)) {
      return errors::Format("line {}: {} is not a host id (letters and digits only, at most 64)",
                            number, text::QuoteExcerpt(id));
    }
    if (list.ids_.size() == kMaxHostListHosts) {
      return errors::Format("line {}: more than {} hosts; sign the fleet in smaller batches",
                            number, kMaxHostListHosts);
    }
    list.ids_.push_back(
        {static_cast<uint32_t>(id.data() - all.data()), static_cast<uint32_t>(id.size())});
    lines.push_back(number);
  }
  if (list.ids_.empty()) return errors::Error("no host id in it");

  // Sorting positions finds repeats without a second copy of every id.
  std::vector<uint32_t> order(list.ids_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&list](uint32_t a, uint32_t b) { return list[a] < list[b]; });
  std::optional<std::pair<uint32_t, uint32_t>> repeat;  // first listing, first repeat
  for (size_t i = 1; i < order.size(); ++i) {
    if (list[order[i - 1]] != list[order[i]]) continue;
    // In a run of equal ids the stable sort keeps file order, so the
    // run's second entry is its first repeat.
    if (i >= 2 && list[order[i - 2]] == list[order[i]]) continue;
    if (!repeat || order[i] < repeat->second) repeat = {order[i - 1], order[i]};
  }
  if (repeat) {
    return errors::Format("line {}: host {} is listed again (first on line {})",
                          lines[repeat->second], list[repeat->second], lines[repeat->first]);
  }
  return list;
}

}  // namespace korvane::protocol
