/*
 * Finds the device's IPv4 address in two stages. It first takes the interface of the default route
 * and looks up that interface's address; if either step gives nothing, it asks the kernel which
 * local address it would use for an outside destination. Failures at any stage turn into none
 * rather than an error, and nothing is cached, so each call reflects the current network.
 */
#include "core/wires/lan_discovery/local_ipv4.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::lan {

namespace {

// The interface named by the first default route of /proc/net/route.
std::optional<std::string> default_route_iface() {
  std::ifstream in("/proc/net/route");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight columns are skipped rather than ending the search.
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest == "00000000" && mask == "00000000") return iface;
  }
  return std::nullopt;
}

std::optional<Ipv4Bytes> iface_ipv4(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Ipv4Bytes> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    Ipv4Bytes out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    found = out;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<Ipv4Bytes> connected_udp_local_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<Ipv4Bytes> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // An all-zero address means the kernel chose none, so it is not reported as a result.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
      Ipv4Bytes a{};
      std::memcpy(a.data(), &local.sin_addr, 4);
      out = a;
    }
  }
  ::close(fd);
  return out;
}

std::optional<Ipv4Bytes> probe_local_ipv4() {
  if (auto iface = default_route_iface()) {
    // An interface that has the default route but no IPv4 address falls through to the kernel's
    // choice.
    if (auto a = iface_ipv4(*iface)) return a;
  }
  return connected_udp_local_ipv4();
}

InterfaceSource probing_interface_source() {
  return [] { return probe_local_ipv4(); };
}

}  // namespace qv::lan
