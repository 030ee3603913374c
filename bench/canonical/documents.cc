/*
 * Generates two JSON texts from seeded random draws: one dominated by a single long escaped
 * string, the other by many small nested objects. Values travel as finished JSON text, so strings
 * are quoted once by str and object only joins the pieces. Each generator owns one rng and passes
 * it down, which means that adding, dropping or moving a draw changes what comes after it.
 */
#include "bench/canonical/documents.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/jsonio/jsonio.h"

namespace korvane::bench {
namespace {

// mt19937's sequence is fixed by the standard; only raw draws are used.
class rng {
 public:
  explicit rng(uint32_t seed) : gen_(seed) {}
  // Gives a value from 0 to n - 1, so n must not be zero. A raw draw of 13 with n = 5 gives 3.
  size_t Below(size_t n) { return static_cast<size_t>(gen_() % n); }

 private:
  std::mt19937 gen_;
};

using Members = std::vector<std::pair<std::string, std::string>>;

// An object from members given as (key, JSON text), in shuffled order.
std::string object(Members members, rng& r) {
  // Fisher-Yates from the back: three members take two draws, Below(3) then Below(2), while an
  // empty or single-member object takes none. The list is a by-value copy, so the caller's order
  // stays as it was.
  for (size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[r.Below(i)]);
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    jsonio::AppendString(out, members[i].first);
    out += ':';
    // Goes in verbatim, so it must already be valid JSON; a bare string has to pass through str
    // first.
    out += members[i].second;
  }
  out += '}';
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  jsonio::AppendString(out, s);
  return out;
}

}  // namespace

std::string TemplateDocument() {
  constexpr size_t kTarget = 64 * 1024;
  static constexpr std::string_view kLines[] = {
      "  - [ sh, -c, \"echo \\\"provisioned host-{0:04d}\\\" >> /var/log/first-boot.log\" ]\n",
      "    content: |\n      Willkommen auf \"web-{0}\" — Grüße aus Zürich, café crème, 東京 {0}\n",
      "  - path: /etc/korvane/role-{0}.conf\n    permissions: '0644'\n",
      "# step {0}: keep <nginx> & \"php-fpm\" in sync — naïve résumé ✓\n",
      "  - systemctl enable --now \"service-{0}\" && logger 'ready ✔ {0}'\n",
      "    owner: root:root\n    encoding: text/plain; charset=utf-8 🚀\n",
  };
  rng r(20240601);
  std::string body = "#cloud-config\npackage_update: true\npackages:\n  - nginx\nruncmd:\n";
  // The doubled brace is fmt's escape for a single one. The body is the last member, so this head
  // stays constant while the body grows.
  const std::string head = fmt::format(
      R"({{"name":"web-base","version":3,"signerKeyId":{},"signature":{},"body":)",
      str("ed25519:3f9a0c5be1d24e7781a6c0d4f2b8e915"), str(std::string(88, 'Q') + "=="));
  std::string doc;
  for (int n = 0;; ++n) {
    // The pattern is chosen at run time, so fmt::runtime is needed to bypass the compile-time
    // format check. With n = 7, {0:04d} prints 0007.
    std::string line = fmt::format(fmt::runtime(kLines[r.Below(std::size(kLines))]), n);
    std::string candidate = body + line;
    // The whole document is rebuilt for every line because escaping makes its length differ from
    // that of the raw body.
    std::string next = head;
    jsonio::AppendString(next, candidate);
    next += '}';
    // Returns the last document that fitted. The empty test keeps the first one even if it were
    // too long.
    if (next.size() > kTarget && !doc.empty()) break;
    body = std::move(candidate);
    doc = std::move(next);
  }
  return doc;
}

std::string NestedDocument() {
  constexpr size_t kTarget = 1024 * 1024;
  static constexpr std::string_view kRoles[] = {"web", "db", "cache", "batch", "edge"};
  static constexpr std::string_view kZones[] = {"eu-1", "eu-3", "us-2", "ap-1"};
  static constexpr std::string_view kIntents[] = {"facts.collect", "packages.list",
                                                  "service.restart", "host.reboot"};
  rng r(7);
  Members hosts;
  // Starts at 2 for the outer pair of braces.
  size_t size = 2;
  for (int i = 0; size < kTarget; ++i) {
    Members disks_a{{"dev", str("/dev/sda")},
                    {"sizeGiB", std::to_string(128 << r.Below(4))},
                    {"rotational", r.Below(2) ? "true" : "false"}};
    Members disks_b{{"dev", str("/dev/nvme0n1")},
                    {"sizeGiB", std::to_string(256 << r.Below(4))},
                    {"rotational", "false"}};
    Members os{{"id", str("debian")},
               {"version", str("12")},
               {"kernel", str(fmt::format("6.1.0-{}-amd64", 10 + r.Below(20)))}};
    Members facts{{"cpus", std::to_string(2 << r.Below(5))},
                  {"memoryMiB", std::to_string(4096 << r.Below(5))},
                  {"disks", "[" + object(disks_a, r) + "," + object(disks_b, r) + "]"},
                  {"os", object(os, r)},
                  {"uptimeSeconds", std::to_string(r.Below(10000000))}};
    Members labels{{"role", str(kRoles[r.Below(std::size(kRoles))])},
                   {"zone", str(kZones[r.Below(std::size(kZones))])},
                   {"owner", str(fmt::format("team-{}", r.Below(40)))}};
    // The two picks may be equal, and the array then holds the same intent twice. The literal 4
    // must follow the length of kIntents.
    const std::string intents =
        "[" + str(kIntents[r.Below(4)]) + "," + str(kIntents[r.Below(4)]) + "]";
    Members host{{"hostId", str(fmt::format("h{:06d}", i))},
                 {"status", str(r.Below(5) ? "online" : "offline")},
                 {"lastSeen", std::to_string(1734270000 + r.Below(86400))},
                 {"labels", object(labels, r)},
                 {"facts", object(facts, r)},
                 {"intents", intents}};
    std::string key = fmt::format("h{:06d}", i);
    std::string value = object(host, r);
    // The 4 covers the key's two quotes, the colon and a comma, so the seven-character key h000000
    // adds 11 bytes besides its value. The last host has no comma, so the final text is one byte
    // shorter than size.
    size += key.size() + value.size() + 4;
    hosts.emplace_back(std::move(key), std::move(value));
  }
  return object(std::move(hosts), r);
}

}  // namespace korvane::bench
