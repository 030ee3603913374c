// Commands that never speak HTTP must not load the HTTP library: the
// dynamic loader's own trace of a whole run shows every library it mapped,
// the ones opened later with dlopen included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LazyHTTPTest, CommandsWithoutHTTPNeverLoadLibcurl) {
  TempDir dir;
  const std::string key = dir.Path("ops.key");
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {{"version"}, ""},
      {{"catalogue"}, ""},
      {{"--help"}, ""},
      {{"key", "generate", "--out", key, "--id", "ops-laptop"}, "pw\npw\n"},
      {{"key", "show", "--in", key}, ""},
      {{"sign", "--key", key, "--yes", "--host", "web01", "--intent", "packages.applyAll",
        "--params", "{}"},
       "pw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Outcome got = RunKorvane({c.args, c.input, {"PATH=/usr/bin:/bin", "LD_DEBUG=libs"}});
    EXPECT_EQ(got.status, 0) << got.err;
    // The trace is there (so its silence about libcurl means something).
    EXPECT_THAT(got.err, HasSubstr("find library=libcrypto.so.3"));
    EXPECT_THAT(got.err, Not(HasSubstr("libcurl")));
    // Nor the XML library, which only an AWS web-identity exchange opens.
    EXPECT_THAT(got.err, Not(HasSubstr("libxml2")));
  }
}

}  // namespace
}  // namespace korvane::e2e
