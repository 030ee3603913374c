// Streams of signed records: JSON texts written one after another (one
// indented request as `sign` prints it, or many, one per line), cut into
// items without being parsed, in constant memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::protocol {

// One item of a stream, as cut.
struct StreamItem {
  std::string_view text;   // the item's bytes; empty when oversized
  size_t bytes = 0;        // the item's whole length
  bool oversized = false;  // longer than the reader's limit; its bytes were skipped
  bool complete = true;    // false when the stream ended inside it
};

// Cuts a stream into items: an object or array ends where its brackets
// balance (brackets inside strings do not count), a string where it closes,
// any other text at the next white space, bracket or quote. White space
// between items is skipped. An item is held only up to max_item_bytes; a
// longer one is read to its end and reported as oversized, so the memory
// used stays bounded whatever the stream holds.
class ItemReader {
 public:
  // Fills the buffer with the next bytes of the stream; 0 at its end.
  using Source = std::function<errors::Result<size_t>(std::span<char> buffer)>;

  ItemReader(Source source, size_t max_item_bytes);

  // The next item (its text stays valid until the next call), or nothing at
  // the end of the stream. Only a failing source is an error.
  errors::Result<std::optional<StreamItem>> Next();

 private:
  Source source_;
  size_t max_item_bytes_;
  std::string chunk_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  std::string item_;
};

}  // namespace korvane::protocol
