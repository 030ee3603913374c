// Package wire owns the one bounds-checked cursor that every parser of
// outside bytes reads through: big-endian integers, length-prefixed strings
// and strict DER elements. Every read either succeeds and advances, or fails
// and leaves the cursor where it was, so parsers never index raw buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::wire {

// DER tags the parsers use (universal class; constructed where it applies).
inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerNull = 0x05;
inline constexpr uint8_t kDerObjectIdentifier = 0x06;
inline constexpr uint8_t kDerSequence = 0x30;

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view data) : data_(data) {}

  bool Empty() const { return data_.empty(); }
  size_t Remaining() const { return data_.size(); }
  // The bytes not yet read.
  std::string_view Rest() const { return data_; }

  bool ReadU8(uint8_t* out);
  bool ReadU32(uint32_t* out);
  bool ReadU64(uint64_t* out);
  bool ReadBytes(size_t n, std::string_view* out);
  // A big-endian u32 length and that many bytes (the SSH "string").
  bool ReadLengthPrefixed(std::string_view* out);
  bool ReadLengthPrefixed(Reader* out);

  // One DER element with exactly this single-byte tag; out receives its
  // contents. Only the definite, minimal length encodings are accepted:
  // BER's indefinite lengths, long forms for short lengths and leading zero
  // length bytes all fail, as do high tag numbers.
  bool ReadDerElement(uint8_t tag, Reader* out);
  bool ReadDerElement(uint8_t tag, std::string_view* out);
  // One DER element of whatever single-byte tag.
  bool ReadAnyDerElement(uint8_t* tag, Reader* out);
  // True when the next byte is this tag (nothing is read).
  bool PeekDerTag(uint8_t tag) const;
  // A DER INTEGER that is minimally encoded and not negative. out receives
  // its big-endian magnitude without the sign byte ("" for zero is never
  // produced: zero reads as one 0x00 byte).
  bool ReadDerUnsignedInteger(std::string_view* out);

 private:
  bool readDer(uint8_t* tag, std::string_view* contents);

  std::string_view data_;
};

}  // namespace korvane::wire
