#include "internal/jsonio/jsonio.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/jsonio/value.h"
#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace korvane::jsonio {
namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  text::AppendHex(out, code, 4);
}

// True for the ASCII bytes that leave a plain run: controls, the quote, the
// backslash and the three characters kept out of HTML contexts.
constexpr bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

struct Frame {
  Value::const_iterator it;
  Value::const_iterator end;
  bool object;
  bool first;
};

void newline(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!needsEscape(c)) {
        ++i;
        continue;
      }
      out.append(s.substr(run, i - run));
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          appendUnicodeEscape(out, c);
          break;
      }
      run = ++i;
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.invalid()) {
      out.append(s.substr(run, i - run));
      out.append(text::kRuneErrorUTF8);
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them out of raw text.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(run, i - run));
      appendUnicodeEscape(out, static_cast<unsigned>(d.rune));
      run = i += d.width;
      continue;
    }
    i += d.width;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  const double mag = std::fabs(d);
  // Plain digits across the range people read as ordinary numbers, so that a
  // whole number held as a double prints like an integer.
  const bool plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  (void)ec;  // the shortest form of any double fits in 64 bytes in either notation
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (!plain) {
    // "1e-07" -> "1e-7": drop the padding zero of a two-digit exponent.
    const size_t e = text.find('e');
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

errors::Result<std::string> Write(const Value& v, Style style) {
  const bool indent = style == Style::kIndented;
  std::string out;
  std::vector<Frame> stack;
  const Value* next = &v;  // the value to write now, or null to continue a frame
  while (true) {
    if (next != nullptr) {
      const Value& cur = *next;
      next = nullptr;
      switch (cur.type()) {
        case Value::value_t::null:
          out.append("null");
          break;
        case Value::value_t::boolean:
          out.append(cur.get<bool>() ? "true" : "false");
          break;
        case Value::value_t::number_integer:
          appendInt(out, cur.get<std::int64_t>());
          break;
        case Value::value_t::number_unsigned:
          appendInt(out, cur.get<std::uint64_t>());
          break;
        case Value::value_t::number_float: {
          const double d = cur.get<double>();
          if (!std::isfinite(d)) {
            return errors::Format("json: unsupported value: {}",
                                  std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
          }
          AppendDouble(out, d);
          break;
        }
        case Value::value_t::string:
          AppendString(out, cur.get_ref<const Value::string_t&>());
          break;
        case Value::value_t::object:
        case Value::value_t::array: {
          const bool object = cur.is_object();
          if (cur.empty()) {
            out.append(object ? "{}" : "[]");
            break;
          }
          out.push_back(object ? '{' : '[');
          stack.push_back(Frame{cur.cbegin(), cur.cend(), object, true});
          break;
        }
        case Value::value_t::binary:
        case Value::value_t::discarded:
          return errors::Format("json: unsupported type: {}", cur.type_name());
      }
    }
    if (stack.empty()) break;
    Frame& top = stack.back();
    if (top.it == top.end) {
      const bool object = top.object;
      stack.pop_back();
      if (indent) newline(out, stack.size());
      out.push_back(object ? '}' : ']');
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (indent) newline(out, stack.size());
    if (top.object) {
      AppendString(out, top.it.key());
      out.append(indent ? ": " : ":");
    }
    next = &*top.it;
    ++top.it;
  }
  return out;
}

Value SortedTable(const Value& v) {
  Value copy = v;
  std::vector<Value*> pending{&copy};
  std::vector<size_t> order;
  while (!pending.empty()) {
    Value* cur = pending.back();
    pending.pop_back();
    if (cur->is_object()) {
      // The container's keys are const, so the sorted object is built anew
      // with the values moved across.
      auto& object = cur->get_ref<Value::object_t&>();
      Value::object_t::Container& members = object;
      order.resize(members.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return members[a].first < members[b].first; });
      Value::object_t sorted;
      sorted.reserve(members.size());
      for (size_t i : order) sorted.emplace_back(members[i].first, std::move(members[i].second));
      object.swap(sorted);
      for (auto& member : members) pending.push_back(&member.second);
    } else if (cur->is_array()) {
      for (auto& element : *cur) pending.push_back(&element);
    }
  }
  return copy;
}

}  // namespace korvane::jsonio
