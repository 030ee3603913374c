#include "internal/wire/wire.h"

namespace korvane::wire {

bool Reader::ReadBytes(size_t n, std::string_view* out) {
  if (n > data_.size()) return false;
  *out = data_.substr(0, n);
  data_.remove_prefix(n);
  return true;
}

bool Reader::ReadU8(uint8_t* out) {
  std::string_view b;
  if (!ReadBytes(1, &b)) return false;
  *out = static_cast<uint8_t>(b[0]);
  return true;
}

namespace {

template <class T>
T bigEndian(std::string_view b) {
  T v = 0;
  for (char c : b) v = static_cast<T>((v << 8) | static_cast<uint8_t>(c));
  return v;
}

}  // namespace

bool Reader::ReadU32(uint32_t* out) {
  std::string_view b;
  if (!ReadBytes(4, &b)) return false;
  *out = bigEndian<uint32_t>(b);
  return true;
}

bool Reader::ReadU64(uint64_t* out) {
  std::string_view b;
  if (!ReadBytes(8, &b)) return false;
  *out = bigEndian<uint64_t>(b);
  return true;
}

bool Reader::ReadLengthPrefixed(std::string_view* out) {
  Reader saved = *this;
  uint32_t n = 0;
  if (!ReadU32(&n) || !ReadBytes(n, out)) {
    *this = saved;
    return false;
  }
  return true;
}

bool Reader::ReadLengthPrefixed(Reader* out) {
  std::string_view b;
  if (!ReadLengthPrefixed(&b)) return false;
  *out = Reader(b);
  return true;
}

bool Reader::readDer(uint8_t* tag, std::string_view* contents) {
  Reader r = *this;
  uint8_t t = 0;
  uint8_t first = 0;
  if (!r.ReadU8(&t) || !r.ReadU8(&first)) return false;
  // High tag numbers (low five bits all set) never occur in what we parse.
  if ((t & 0x1f) == 0x1f) return false;
  size_t length = first;
  if (first & 0x80) {
    const size_t count = first & 0x7f;
    // 0x80 is BER's indefinite length; more than four length bytes would
    // describe more than any input we accept.
    if (count == 0 || count > 4) return false;
    std::string_view bytes;
    if (!r.ReadBytes(count, &bytes)) return false;
    if (static_cast<uint8_t>(bytes[0]) == 0) return false;  // leading zero byte
    length = bigEndian<uint32_t>(bytes);
    if (length < 0x80) return false;  // the short form was required
  }
  if (!r.ReadBytes(length, contents)) return false;
  *tag = t;
  *this = r;
  return true;
}

bool Reader::ReadAnyDerElement(uint8_t* tag, Reader* out) {
  std::string_view contents;
  if (!readDer(tag, &contents)) return false;
  *out = Reader(contents);
  return true;
}

bool Reader::ReadDerElement(uint8_t tag, std::string_view* out) {
  Reader saved = *this;
  uint8_t t = 0;
  if (!readDer(&t, out)) return false;
  if (t != tag) {
    *this = saved;
    return false;
  }
  return true;
}

bool Reader::ReadDerElement(uint8_t tag, Reader* out) {
  std::string_view contents;
  if (!ReadDerElement(tag, &contents)) return false;
  *out = Reader(contents);
  return true;
}

bool Reader::PeekDerTag(uint8_t tag) const {
  return !data_.empty() && static_cast<uint8_t>(data_[0]) == tag;
}

bool Reader::ReadDerUnsignedInteger(std::string_view* out) {
  Reader saved = *this;
  std::string_view v;
  if (!ReadDerElement(kDerInteger, &v)) return false;
  bool ok = !v.empty() && (static_cast<uint8_t>(v[0]) & 0x80) == 0;  // present, not negative
  if (ok && v.size() > 1 && v[0] == 0) {
    // A leading zero is only allowed to keep a high bit from reading as a sign.
    ok = (static_cast<uint8_t>(v[1]) & 0x80) != 0;
    v.remove_prefix(1);
  }
  if (!ok) {
    *this = saved;
    return false;
  }
  *out = v;
  return true;
}

}  // namespace korvane::wire
