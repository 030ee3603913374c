/*
 * Runs the parser of host lists over tables of accepted and refused texts, then at its size limit,
 * and ends with a list that is moved twice. Accepted lists go through idsOf, so the whole order is
 * compared at once by way of size and operator[]. Refusals are compared by their full text, which
 * pins wording, quoting and line numbers.
 */
#include "internal/protocol/hostlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/status.h"

namespace korvane::protocol {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

// Copies each id into a string of its own, since operator[] returns a view into the list's text.
std::vector<std::string> idsOf(const HostList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

TEST(HostListTest, ReadsIdsInOrder) {
  struct {
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {"web1\nweb2\n", {"web1", "web2"}},
      {"web1\nweb2", {"web1", "web2"}},  // no final line feed
      {"# fleet A\n\nweb2\n  # indented comment\nweb1\n", {"web2", "web1"}},
      {"web1\r\nweb2\r\n", {"web1", "web2"}},
      {"  web1 \t\n\tweb2\n", {"web1", "web2"}},
      {"Web1\nweb1\n", {"Web1", "web1"}},  // ids are case-sensitive
      {std::string(64, 'a') + "\n", {std::string(64, 'a')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = HostList::Parse(c.text);
    // Stops here on a failed parse, as the next line dereferences the result.
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(idsOf(*list), c.ids);
  }
}

TEST(HostListTest, Refusals) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "no host id in it"},
      {"# only a comment\n\n  \n", "no host id in it"},
      {"web1\nweb 01\n",
       "line 2: \"web 01\" is not a host id (letters and digits only, at most 64)"},
      {"web1\nweb-01\n",
       "line 2: \"web-01\" is not a host id (letters and digits only, at most 64)"},
      {"web1\x1b[31m\n",
       "line 1: \"web1\\x1b[31m\" is not a host id (letters and digits only, at most 64)"},
      {std::string("web") + '\0' + "1\n",
       "line 1: \"web\\x001\" is not a host id (letters and digits only, at most 64)"},
      {std::string(65, 'a'), "line 1: \"" + std::string(64, 'a') +
                                 "\"... is not a host id (letters and digits only, at most 64)"},
      {"web1 # trailing comment\n",
       "line 1: \"web1 # trailing comment\" is not a host id (letters and digits only, at most "
       "64)"},
      {"a\nb\n\nb\na\n", "line 4: host b is listed again (first on line 2)"},
      {"a\nb\na\nb\n", "line 3: host a is listed again (first on line 1)"},
      {"a\na\na\nb\nb\n", "line 2: host a is listed again (first on line 1)"},
      {"z\nb\nz\nb\n", "line 3: host z is listed again (first on line 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = HostList::Parse(c.text);
    ASSERT_THAT(list, Not(IsOk()));
    EXPECT_EQ(list.error().Text(), c.error);
  }
}

TEST(HostListTest, HostLimit) {
  std::string text;
  // Numbered ids keep every line distinct, so the duplicate check cannot fail before the limit is
  // reached.
  for (size_t i = 0; i < kMaxHostListHosts; ++i) text += "h" + std::to_string(i) + "\n";
  auto full = HostList::Parse(text);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->size(), kMaxHostListHosts);
  EXPECT_EQ((*full)[kMaxHostListHosts - 1], "h99999");

  auto over = HostList::Parse(text + "# the limit counts hosts, not lines\n\nextra\n");
  ASSERT_THAT(over, Not(IsOk()));
  EXPECT_EQ(over.error().Text(),
            "line 100003: more than 100000 hosts; sign the fleet in smaller batches");
}

TEST(HostListTest, ShortTextSurvivesAMove) {
  // A short text lives inside the string object itself; ids are kept as
  // offsets so moving the list cannot leave them pointing at the old one.
  auto list = HostList::Parse("a\nb\n");
  ASSERT_THAT(list, IsOk());
  HostList moved = std::move(*list);
  // The second move starts from a list that was itself moved into.
  HostList again = std::move(moved);
  EXPECT_EQ(idsOf(again), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace korvane::protocol
