#include "internal/collect/collector/collector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/collect/collector/internal.h"
#include "internal/jsonio/value.h"

namespace korvane::collect::collector {
namespace {

TEST(Registry, BuiltinsAndDuplicates) {
  RegisterBuiltins();
  EXPECT_THAT(Names(), ::testing::ElementsAre("containers", "network"));
  ASSERT_NE(Lookup("network"), nullptr);
  EXPECT_EQ(Lookup("network")->Name(), "network");
  EXPECT_EQ(Lookup("absent"), nullptr);
  EXPECT_DEATH(Register(std::make_shared<CollectorFunc>("network", collectNetwork)),
               "collector: two collectors are registered as network");
}

struct inNamespace {
  bool skipped = false;
  std::string reason;
  std::string json;
};

// Runs setup (shell commands) and collectNetwork in a child process inside a
// network namespace of its own, and returns the compact JSON it produced.
inNamespace collectInNewNamespace(const std::string& setup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {true, "pipe failed", ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = std::string("S") + "unshare -n: " + std::strerror(errno);
    } else if (!setup.empty() && std::system(setup.c_str()) != 0) {
      out = "Sthe namespace could not be set up with ip: " + setup;
    } else {
      auto got = collectNetwork(context::Context::Background());
      if (!got.ok()) {
        out = "E" + got.error().Text();
      } else {
        auto text = jsonio::Write(*got);
        out = text.ok() ? "J" + *text : "E" + text.error().Text();
      }
    }
    [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (got.empty()) return {false, "", "child wrote nothing"};
  if (got[0] == 'S') return {true, got.substr(1), ""};
  return {false, "", got[0] == 'J' ? got.substr(1) : "error: " + got.substr(1)};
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
    inNamespace got = collectInNewNamespace(c.setup);
    if (got.skipped) GTEST_SKIP() << "needs root and network namespaces: " << got.reason;
    EXPECT_EQ(got.json, c.want);
  }
}

}  // namespace
}  // namespace korvane::collect::collector
