/*
 * Keeps secret bytes in one heap buffer that is overwritten before it is freed. Growth goes
 * through reserveAndAppend; destruction, move assignment and clear release the storage through
 * clear. Throughout, size_ stays within capacity_, and data_ is null exactly when capacity_ is 0.
 */
#include "internal/secret/secret.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace korvane::secret {
namespace {

constexpr size_t kMinCapacity = 32;

void wipeAndFree(char* p, size_t capacity) noexcept {
  if (p == nullptr) return;
  // Unlike a memset just before delete, this call is not optimised away.
  explicit_bzero(p, capacity);
  delete[] p;
}

}  // namespace

Bytes::Bytes(std::string_view s) { append(s); }

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  // Without this check a self-move would wipe the contents.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Bytes::~Bytes() { clear(); }

// Moves the contents and tail into a new buffer of at least min_capacity and
// wipes the old one only afterwards, since tail may point into it.
void Bytes::reserveAndAppend(size_t min_capacity, std::string_view tail) {
  // Holding 30 of 32 bytes, an append of 5 needs 35 and gets 64.
  const size_t capacity = std::max({kMinCapacity, capacity_ * 2, min_capacity});
  // If this throws, the object is still unchanged.
  char* fresh = new char[capacity];
  if (size_ > 0) memcpy(fresh, data_, size_);
  if (!tail.empty()) memcpy(fresh + size_, tail.data(), tail.size());
  wipeAndFree(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
  size_ += tail.size();
}

void Bytes::push_back(char c) { append(std::string_view(&c, 1)); }

void Bytes::append(std::string_view s) {
  if (s.empty()) return;
  if (capacity_ - size_ < s.size()) {
    reserveAndAppend(size_ + s.size(), s);
    return;
  }
  memmove(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

void Bytes::pop_back() noexcept {
  if (size_ == 0) return;
  --size_;
  explicit_bzero(data_ + size_, 1);
}

void Bytes::resize(size_t n) {
  if (n <= size_) {
    if (n < size_) explicit_bzero(data_ + n, size_ - n);
    size_ = n;
    return;
  }
  // The empty tail leaves size_ as it was, so the memset zeroes from the old end up to n.
  if (capacity_ < n) reserveAndAppend(n, {});
  memset(data_ + size_, 0, n - size_);
  size_ = n;
}

void Bytes::clear() noexcept {
  wipeAndFree(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace korvane::secret
