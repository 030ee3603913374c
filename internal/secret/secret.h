// Package secret owns the buffer that passphrases, PINs and private keys live
// in: move-only, never printable, and wiped whenever its memory is released or
// replaced by a larger one, so no stale copy of a secret stays on the heap.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::secret {

class Bytes {
 public:
  Bytes() noexcept = default;
  explicit Bytes(std::string_view s);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  // Never null; valid until the next change of the buffer.
  const char* data() const noexcept { return data_ != nullptr ? data_ : ""; }
  // Writable bytes (for C APIs that fill or take a non-const buffer); null
  // while nothing was ever stored.
  char* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }

  void push_back(char c);
  // s may point into this buffer.
  void append(std::string_view s);
  // Removes and wipes the last byte; no effect when empty.
  void pop_back() noexcept;
  // Grows with zero bytes or shrinks, wiping the bytes cut off.
  void resize(size_t n);
  // Wipes and frees the storage.
  void clear() noexcept;

 private:
  void reserveAndAppend(size_t min_capacity, std::string_view tail);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace korvane::secret
