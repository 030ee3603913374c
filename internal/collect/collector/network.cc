/*
 * Reports the host's non-loopback interfaces as JSON with name, MTU, up state and addresses.
 * collectNetwork takes one getifaddrs list, makes a record from each link entry, then walks the
 * list again for each record to gather the addresses under the same name. Addresses and records
 * are both sorted, so the output doesn't depend on the order in which the kernel lists them.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/collect/collector/internal.h"
#include "internal/jsonio/value.h"
#include "internal/sys/sys.h"

namespace korvane::collect::collector {
namespace {

struct networkInterface {
  std::string Name;
  int MTU = 0;
  bool Up = false;
  std::vector<std::string> Addresses;
  bool AddressesTruncated = false;
};

int prefixLength(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

// "192.0.2.1/24", "2001:db8::1/64"; empty for other families.
std::string prefixText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN];
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return "";
    // An entry without a netmask counts as a single host: /32 here, /128 for IPv6.
    const int bits = m ? prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4) : 32;
    return std::string(buf) + "/" + std::to_string(bits);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return "";
    const int bits =
        m ? prefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16) : 128;
    return std::string(buf) + "/" + std::to_string(bits);
  }
  return "";
}

// Returns 0 when the MTU can't be learned, so a failed query costs one field and not the whole
// report.
int interfaceMTU(int sock, const std::string& name) {
  // The name must leave room for its terminating zero, which the copy below includes.
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
  if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

jsonio::Value toJSON(const networkInterface& i) {
  jsonio::Value v = jsonio::Value::object();
  v["name"] = i.Name;
  v["mtu"] = i.MTU;
  v["up"] = i.Up;
  // The key is left out when there are no addresses, so readers must not expect an empty array.
  if (!i.Addresses.empty()) v["addresses"] = i.Addresses;
  if (i.AddressesTruncated) v["addressesTruncated"] = true;
  return v;
}

}  // namespace

errors::Result<jsonio::Value> collectNetwork(const context::Context&) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return errors::Format("getifaddrs: {}", sys::ErrnoError(errno));
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  // Only asked for MTUs, and closed before the addresses are gathered.
  sys::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  // Links come first, one entry each in index order; addresses follow.
  std::vector<networkInterface> records;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Taking only the AF_PACKET entries keeps an interface that has no address, and doesn't repeat
    // one that has several.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    networkInterface rec;
    rec.Name = a->ifa_name;
    rec.MTU = interfaceMTU(sock.get(), rec.Name);
    rec.Up = (a->ifa_flags & IFF_UP) != 0;
    records.push_back(std::move(rec));
  }
  sock = sys::Fd();
  for (networkInterface& rec : records) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // The link's own AF_PACKET entry matches by name too, but prefixText returns empty for it.
      if (a->ifa_addr == nullptr || rec.Name != a->ifa_name) continue;
      std::string text = prefixText(a->ifa_addr, a->ifa_netmask);
      if (!text.empty()) rec.Addresses.push_back(std::move(text));
    }
    // Sorting must come before the cut, so that the same ten addresses stay whatever order they
    // were listed in.
    std::sort(rec.Addresses.begin(), rec.Addresses.end());
    if (rec.Addresses.size() > kMaxAddresses) {
      rec.Addresses.resize(kMaxAddresses);
      rec.AddressesTruncated = true;
    }
  }
  std::sort(records.begin(), records.end(),
            [](const networkInterface& x, const networkInterface& y) { return x.Name < y.Name; });

  jsonio::Value out = jsonio::Value::object();
  jsonio::Value list_json = jsonio::Value::array();
  for (const networkInterface& rec : records) list_json.push_back(toJSON(rec));
  out["interfaces"] = std::move(list_json);
  if (records.empty()) out["note"] = kNoInterfacesNote;
  return out;
}

}  // namespace korvane::collect::collector
