/*
 * Finds where each item of a stream ends by watching only quotes, backslashes, brackets and white
 * space. Next reads the source a chunk at a time and keeps its place in the chunk between calls.
 * An item lying within one chunk is returned as a view of it, while one that crosses chunks is
 * gathered in item_.
 */
#include "internal/protocol/stream.h"

#include <cstring>
#include <utility>

namespace korvane::protocol {
namespace {

constexpr size_t kChunkBytes = 64 << 10;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Chosen from an item's first byte, this fixes how the item ends.
enum class itemKind { kContainer, kString, kBare };

// The position of the first '"' or '\\' of text in [from, end), else end.
size_t nextQuoteOrBackslash(const std::string& text, size_t from, size_t end) {
  const char* base = text.data();
  const auto* quote = static_cast<const char*>(std::memchr(base + from, '"', end - from));
  const size_t stop = quote == nullptr ? end : static_cast<size_t>(quote - base);
  // Searching only up to the quote already found keeps the second scan short. In ab\" the quote is
  // at 3 and the backslash at 2, so 2 is returned.
  const auto* slash = static_cast<const char*>(std::memchr(base + from, '\\', stop - from));
  return slash == nullptr ? stop : static_cast<size_t>(slash - base);
}

}  // namespace

ItemReader::ItemReader(Source source, size_t max_item_bytes)
    : source_(std::move(source)), max_item_bytes_(max_item_bytes), chunk_(kChunkBytes, '\0') {}

errors::Result<std::optional<StreamItem>> ItemReader::Next() {
  item_.clear();
  StreamItem out;
  bool started = false;
  itemKind kind = itemKind::kBare;
  // Declared outside the loop, like the flags below, so an item or an escape split between two
  // chunks carries on correctly.
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;

  for (;;) {
    if (pos_ == end_) {
      if (!at_end_) {
        ASSIGN_OR_RETURN(end_, source_(std::span<char>(chunk_.data(), chunk_.size())));
        pos_ = 0;
        at_end_ = end_ == 0;
      }
      if (at_end_) {
        if (!started) return std::optional<StreamItem>();
        // A bare word ends with the stream; anything else was cut short.
        out.complete = kind == itemKind::kBare;
        break;
      }
    }

    size_t i = pos_;
    if (!started) {
      while (i < end_ && isSpace(chunk_[i])) ++i;
      pos_ = i;
      // The chunk held nothing but white space, so go back and refill it.
      if (i == end_) continue;
      started = true;
      const char first = chunk_[i];
      kind = first == '{' || first == '[' ? itemKind::kContainer
                                          : (first == '"' ? itemKind::kString : itemKind::kBare);
    }

    // The first byte is scanned again below, which is what sets depth to 1 or in_string to true.
    bool done = false;
    while (i < end_ && !done) {
      const char c = chunk_[i];
      if (kind == itemKind::kBare) {
        if (isSpace(c) || c == '{' || c == '[' || c == '"') {
          done = true;  // that byte begins the next item or the space between
          break;
        }
      } else if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c != '"' && c != '\\') {
          // Most of an item is inside strings: on to its next quote or
          // backslash at once.
          i = nextQuoteOrBackslash(chunk_, i + 1, end_);
          continue;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          done = kind == itemKind::kString;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Bracket kinds are not matched: [{}] counts 1, 2, 1, 0, and {] would end as well. depth
        // cannot drop below zero, since a container begins with an opening bracket and is done at
        // zero.
        done = --depth == 0;
      }
      ++i;
    }

    const size_t take = i - pos_;
    out.bytes += take;
    // Checked before appending, so item_ never exceeds the limit. With a limit of 10, 8 bytes held
    // and 3 more make 11, which is oversized; exactly 10 is allowed.
    if (!out.oversized && item_.size() + take > max_item_bytes_) {
      out.oversized = true;
      item_.clear();
    }
    // The total equals this chunk's share only if the item also began here.
    if (done && out.bytes == take && !out.oversized) {
      // The whole item lies in this chunk: no copy.
      out.text = std::string_view(chunk_).substr(pos_, take);
      pos_ = i;
      return std::optional<StreamItem>(out);
    }
    if (!out.oversized) item_.append(chunk_, pos_, take);
    pos_ = i;
    if (done) break;
  }
  if (!out.oversized) out.text = item_;
  return std::optional<StreamItem>(out);
}

}  // namespace korvane::protocol
