/*
 * Checks what Reader decodes from well-formed bytes and that a failed read leaves its cursor in
 * place. The first test walks one buffer through a chain of reads, each starting where the last
 * one stopped. The table tests build a new Reader over each row's own string, which must outlive
 * it because Reader holds only a view. Where a row has an ok flag, it picks the checks: the
 * decoded value on success, the bytes remaining on failure.
 */
#include "internal/wire/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::wire {
namespace {

using namespace std::string_literals;

TEST(ReaderTest, FixedWidthAndLengthPrefixed) {
  // The s suffix keeps the zero bytes; a plain literal would end at the first one. The bytes split
  // as 01, then 00 00 01 02 (0x102), then seven zeros and 03, then length 2 with "hi", and a spare
  // "!".
  const std::string data =
      "\x01\x00\x00\x01\x02\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x02hi!"s;
  Reader r(data);
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::string_view s;
  ASSERT_TRUE(r.ReadU8(&u8));
  EXPECT_EQ(u8, 1);
  ASSERT_TRUE(r.ReadU32(&u32));
  EXPECT_EQ(u32, 0x102u);
  ASSERT_TRUE(r.ReadU64(&u64));
  EXPECT_EQ(u64, 3u);
  ASSERT_TRUE(r.ReadLengthPrefixed(&s));
  EXPECT_EQ(s, "hi");
  EXPECT_FALSE(r.Empty());
  EXPECT_EQ(r.Rest(), "!");
  EXPECT_FALSE(r.ReadU32(&u32));
  EXPECT_EQ(r.Rest(), "!") << "a failed read must not move the cursor";
  ASSERT_TRUE(r.ReadBytes(1, &s));
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.ReadU8(&u8));
}

TEST(ReaderTest, TruncatedLengthPrefixedLeavesCursor) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Length and body are separate literals because \x05abcd would read as one long hex escape. In
  // the last two rows ReadU32 has already taken four bytes when ReadBytes fails, so only the saved
  // copy brings Remaining back to 8.
  const Case cases[] = {
      {"short length", "\x00\x00\x00"s},
      {"body shorter than its length",
       "\x00\x00\x00\x05"
       "abcd"s},
      {"length near 2^32",
       "\xff\xff\xff\xff"
       "abcd"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    std::string_view s;
    EXPECT_FALSE(r.ReadLengthPrefixed(&s));
    EXPECT_EQ(r.Remaining(), c.in.size());
  }
}

TEST(ReaderTest, DerElementIsStrict) {
  struct Case {
    const char* name;
    std::string in;
    uint8_t tag;
    bool ok;
    std::string contents;
    std::string rest;
  };
  // 128 is the smallest length that needs the long form: 0x81 announces one length byte and 0x80
  // holds it.
  const std::string long128(128, 'x');
  const Case cases[] = {
      {"short form", "\x04\x02\xaa\xbb"s, kDerOctetString, true, "\xaa\xbb", ""},
      {"empty contents", "\x05\x00"s, kDerNull, true, "", ""},
      {"following data stays", "\x04\x01z\x05\x00"s, kDerOctetString, true, "z", "\x05\x00"s},
      {"long form where needed", "\x04\x81\x80"s + long128, kDerOctetString, true, long128, ""},
      {"long form for a short length", "\x04\x81\x02\xaa\xbb"s, kDerOctetString, false, "", ""},
      {"leading zero length byte", "\x04\x82\x00\x80"s + long128, kDerOctetString, false, "", ""},
      {"indefinite length", "\x30\x80\x05\x00\x00\x00"s, kDerSequence, false, "", ""},
      {"five length bytes", "\x04\x85\x01\x00\x00\x00\x00"s, kDerOctetString, false, "", ""},
      {"contents truncated", "\x04\x03\xaa\xbb"s, kDerOctetString, false, "", ""},
      {"length truncated", "\x04\x82\x01"s, kDerOctetString, false, "", ""},
      {"tag only", "\x04"s, kDerOctetString, false, "", ""},
      {"empty", "", kDerOctetString, false, "", ""},
      {"other tag", "\x04\x01z"s, kDerSequence, false, "", ""},
      {"high tag number", "\x1f\x81\x01\x00"s, 0x1f, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    std::string_view contents;
    ASSERT_EQ(r.ReadDerElement(c.tag, &contents), c.ok);
    if (c.ok) {
      EXPECT_EQ(contents, c.contents);
      EXPECT_EQ(r.Rest(), c.rest);
    } else {
      // The contents are not compared here: on a tag mismatch readDer has stored them before
      // ReadDerElement restores the cursor.
      EXPECT_EQ(r.Remaining(), c.in.size());
    }
  }
}

TEST(ReaderTest, AnyDerElementAndPeek) {
  const std::string data = "\x06\x03\x2b\x65\x70\x05\x00"s;
  Reader r(data);
  EXPECT_TRUE(r.PeekDerTag(kDerObjectIdentifier));
  EXPECT_FALSE(r.PeekDerTag(kDerNull));
  uint8_t tag = 0;
  Reader contents;
  ASSERT_TRUE(r.ReadAnyDerElement(&tag, &contents));
  EXPECT_EQ(tag, kDerObjectIdentifier);
  EXPECT_EQ(contents.Rest(), "\x2b\x65\x70");
  EXPECT_TRUE(r.PeekDerTag(kDerNull));
  EXPECT_FALSE(Reader().PeekDerTag(kDerNull));
}

TEST(ReaderTest, DerUnsignedInteger) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string magnitude;
  };
  // Only a zero that shields a high bit is dropped: 00 80 gives 80, but 00 7f fails because 7f
  // needs no shield. A lone 00 stays, so zero keeps one byte.
  const Case cases[] = {
      {"zero", "\x02\x01\x00"s, true, "\x00"s},
      {"small", "\x02\x01\x7f"s, true, "\x7f"},
      {"sign byte before a high bit", "\x02\x02\x00\x80"s, true, "\x80"},
      {"two bytes", "\x02\x02\x01\x00"s, true, "\x01\x00"s},
      {"negative", "\x02\x01\x80"s, false, ""},
      {"negative, two bytes", "\x02\x02\xff\x80"s, false, ""},
      {"needless leading zero", "\x02\x02\x00\x7f"s, false, ""},
      {"two needless zeros", "\x02\x03\x00\x00\x80"s, false, ""},
      {"no contents", "\x02\x00"s, false, ""},
      {"not an integer", "\x04\x01\x01"s, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    std::string_view magnitude;
    ASSERT_EQ(r.ReadDerUnsignedInteger(&magnitude), c.ok);
    if (c.ok) {
      EXPECT_EQ(magnitude, c.magnitude);
      EXPECT_TRUE(r.Empty());
    } else {
      // For the rejected rows with tag 0x02 the element itself reads well and the integer check
      // fails afterwards, so this shows that the cursor is put back.
      EXPECT_EQ(r.Remaining(), c.in.size());
    }
  }
}

}  // namespace
}  // namespace korvane::wire
