/*
 * Tests the registry, and the network collector against real kernel interfaces. Each network case
 * runs its optional ip commands and then collectNetwork in a child process, which hands the JSON
 * text back to be compared. Failures in the child come back as text in place of the JSON, so the
 * comparison shows them.
 */
#include "internal/collect/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/collect/collector/internal.h"
#include "internal/jsonio/value.h"
#include "internal/testing/sandbox.h"

namespace korvane::collect::collector {
namespace {

TEST(Registry, BuiltinsAndDuplicates) {
  RegisterBuiltins();
  EXPECT_THAT(Names(), ::testing::ElementsAre("containers", "network"));
  ASSERT_NE(Lookup("network"), nullptr);
  EXPECT_EQ(Lookup("network")->Name(), "network");
  EXPECT_EQ(Lookup("absent"), nullptr);
  // The death test runs Register in a child process, so this process and its registry outlive it.
  EXPECT_DEATH(Register(std::make_shared<CollectorFunc>("network", collectNetwork)),
               "collector: two collectors are registered as network");
}

// Runs setup (shell commands) and collectNetwork in a child inside a
// sandbox of its own, and returns the compact JSON it produced.
std::string collectInNewNamespace(const std::string& setup, std::string* skipped) {
  return testing::Sandbox::InChild(
      [&]() -> std::string {
        // An empty setup skips the shell and leaves the namespace as it was made.
        if (!setup.empty() && std::system(setup.c_str()) != 0) {
          return "the namespace could not be set up with ip: " + setup;
        }
        auto got = collectNetwork(context::Context::Background());
        if (!got.ok()) return "error: " + got.error().Text();
        auto text = jsonio::Write(*got);
        return text.ok() ? *text : "error: " + text.error().Text();
      },
      skipped);
}

TEST(CollectNetwork, InAPrivateNamespace) {
  struct Case {
    std::string name, setup, want;
  };
  std::string x12_addrs, x12_want;
  for (int i = 1; i <= 12; ++i) {
    x12_addrs += " && ip addr add 10.0.0." + std::to_string(i) + "/24 dev x12";
  }
  const Case cases[] = {
      {"loopback only", "",
       R"({"interfaces":[],"note":"no non-loopback interfaces were visible; check )"
       R"(RestrictAddressFamilies includes AF_NETLINK"})"},
      {"truncated, empty, both families",
       "ip link add x12 type veth peer name empty && ip link set x12 mtu 1400 up" + x12_addrs +
           " && ip link add mixed type veth peer name peer"
           " && ip addr add 2001:db8::1/64 dev mixed nodad && ip addr add 192.0.2.1/32 dev mixed",
       R"({"interfaces":[)"
       R"({"name":"empty","mtu":1500,"up":false},)"
       R"({"name":"mixed","mtu":1500,"up":false,"addresses":["192.0.2.1/32","2001:db8::1/64"]},)"
       R"({"name":"peer","mtu":1500,"up":false},)"
       R"({"name":"x12","mtu":1400,"up":true,"addresses":["10.0.0.1/24","10.0.0.10/24",)"
       R"("10.0.0.11/24","10.0.0.12/24","10.0.0.2/24","10.0.0.3/24","10.0.0.4/24",)"
       R"("10.0.0.5/24","10.0.0.6/24","10.0.0.7/24"],"addressesTruncated":true}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string skipped;
    const std::string got = collectInNewNamespace(c.setup, &skipped);
    // GTEST_SKIP returns from the whole test, so the first skipped case also ends the later ones.
    if (!skipped.empty()) GTEST_SKIP() << "needs root and network namespaces: " << skipped;
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace korvane::collect::collector
