/*
 * Holds the routing to a separately written list, in both directions. Names in the list must exist
 * in the intent catalogue, and each catalogue intent must get the listed socket, or none if it is
 * not listed. Routing another catalogue intent therefore means extending the list here as well.
 */
#include "internal/privsep/privsep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/intent/intent.h"

namespace korvane::privsep {
namespace {

TEST(SocketFor, EveryCatalogueIntent) {
  const std::map<std::string, std::string> routed = {
      {"packages.applySecurity", "/run/korvane/apply-updates.sock"},
      {"packages.applyAll", "/run/korvane/apply-updates.sock"},
      {"service.start", "/run/korvane/restart-unit.sock"},
      {"service.stop", "/run/korvane/restart-unit.sock"},
      {"service.restart", "/run/korvane/restart-unit.sock"},
      {"host.reboot", "/run/korvane/reboot-host.sock"},
  };
  // Every routed name is a real intent, so a renamed one cannot slip out.
  for (const auto& [name, socket] : routed) {
    EXPECT_TRUE(intent::Lookup(name).has_value()) << name;
  }
  for (const intent::Spec& spec : intent::All()) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    const auto it = routed.find(name);
    const std::optional<std::string_view> got = SocketFor(name);
    if (it == routed.end()) {
      EXPECT_FALSE(got.has_value());
    } else {
      // Stops the test here when there is no route, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, it->second);
    }
  }
  // Lookup is by exact bytes, so a capital letter is enough to miss.
  EXPECT_FALSE(SocketFor("Service.restart").has_value());
  EXPECT_FALSE(SocketFor("").has_value());
}

}  // namespace
}  // namespace korvane::privsep
