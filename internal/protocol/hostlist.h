// A list of host ids as operators keep them in a file: one id a line, blank
// lines and lines starting with # skipped. Fleet signing reads one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace korvane::protocol {

// More hosts than this are refused; a batch that large is split.
inline constexpr size_t kMaxHostListHosts = 100000;
// The most bytes of a list read: every id at its longest on a line of its
// own, with room to spare for comments.
inline constexpr size_t kMaxHostListBytes = 16 << 20;

class HostList {
 public:
  // The ids of text in their order. Fails, naming the line, on an id that is
  // not a host id, on an id listed twice (the first repeat in the text), on
  // more than kMaxHostListHosts ids, and on a text with none. White space
  // around an id and a carriage return before the line feed are not part of
  // it.
  static errors::Result<HostList> Parse(std::string text);

  size_t size() const { return ids_.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(text_).substr(ids_[i].offset, ids_[i].size);
  }

 private:
  // Offsets rather than views: the text may move with the list.
  struct span {
    uint32_t offset;
    uint32_t size;
  };

  std::string text_;
  std::vector<span> ids_;
};

}  // namespace korvane::protocol
