#include "desktop/state/platform_wiring.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/runtime/plain_thread.h"
#include "desktop/commands/desktop_names.h"

namespace qv::desktop {
namespace {

constexpr std::uint8_t kCostMetered = 0;
constexpr std::uint8_t kCostUnmetered = 1;
constexpr std::uint8_t kCostUnknown = 2;

// Opens a routing socket, optionally subscribed to route changes.
Result<std::shared_ptr<platform::UniqueFd>> open_route_socket(bool subscribe) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(ErrorKind::Io, fmt::format("netlink: {}", std::strerror(errno)));
  // Owned from here on, so a failing bind closes the descriptor too.
  auto owned = std::make_shared<platform::UniqueFd>(fd);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Link changes are included beside IPv4 and IPv6 route changes. Without a subscription the
  // groups stay 0 and the socket receives only replies to its own requests.
  if (subscribe) addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(ErrorKind::Io, fmt::format("netlink: {}", std::strerror(errno)));
  }
  return owned;
}

// One RTM_GETROUTE dump of `family`, adding its default routes to `out`.
Status dump_default_routes(int fd, unsigned char family, std::vector<DefaultRoute>& out) {
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = family;
  if (send(fd, &req, req.h.nlmsg_len, 0) < 0) return fail(ErrorKind::Io, fmt::format("netlink: {}", std::strerror(errno)));
  std::array<char, 16384> buf;
  // A dump can span several receives, so reading goes on until NLMSG_DONE, an error message or a
  // failed recv.
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, fmt::format("netlink: {}", std::strerror(errno)));
    }
    int len = static_cast<int>(n);
    // NLMSG_OK, its unsigned length compared once the int one is known positive.
    const auto whole = [&len](const nlmsghdr* h) {
      return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(len);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); whole(h); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) return fail(ErrorKind::Io, "netlink: route dump refused");
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // A destination length of 0 marks a default route. Routes of other tables and non-unicast
      // types, such as unreachable ones, are passed over.
      if (r->rtm_dst_len != 0 || r->rtm_table != RT_TABLE_MAIN || r->rtm_type != RTN_UNICAST) continue;
      int attr_len = static_cast<int>(RTM_PAYLOAD(h));
      DefaultRoute route;
      for (auto* a = RTM_RTA(r); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type == RTA_OIF) {
          int index = 0;
          // Copied out because the attribute data is raw bytes in the buffer.
          std::memcpy(&index, RTA_DATA(a), sizeof index);
          char name[IF_NAMESIZE] = {};
          if (if_indextoname(static_cast<unsigned>(index), name) != nullptr) route.interface_name = name;
        }
      }
      // Added even when no name was found, so the route still counts as a connection in
      // cost_class_of.
      out.push_back(std::move(route));
    }
  }
}

}  // namespace

std::shared_ptr<AwdlStandIn> make_awdl_stand_in() {
  const auto bytes = crypto::random_array<16>();
  return std::make_shared<AwdlStandIn>("qv-" + crypto::hex_lower(bytes));
}

std::uint8_t cost_class_of(const std::vector<DefaultRoute>& routes) {
  if (routes.empty()) return kCostUnknown;
  // One metered route decides the result: eth0 with ppp0 gives 0, eth0 alone gives 1.
  for (const auto& r : routes) {
    if (r.interface_name.starts_with("ppp") || r.interface_name.starts_with("wwan")) return kCostMetered;
  }
  return kCostUnmetered;
}

Result<std::vector<DefaultRoute>> read_default_routes() {
  auto fd = open_route_socket(false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::vector<DefaultRoute> routes;
  // Both families go into one list. If either dump fails the whole read fails, so a partial list
  // is never classified.
  for (unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
    if (auto s = dump_default_routes((*fd)->get(), family, routes); !s) return std::unexpected(std::move(s.error()));
  }
  return routes;
}

struct NetCostMonitor::State {
  std::atomic<std::uint8_t> cost{kCostUnknown};
  std::atomic<bool> stop{false};
};

std::shared_ptr<NetCostMonitor> NetCostMonitor::start() {
  auto state = std::make_shared<State>();
  auto monitor = std::shared_ptr<NetCostMonitor>(new NetCostMonitor(state));
  // Subscribed before the first read, so a change that arrives during that read waits in the
  // socket and triggers another one.
  auto events = open_route_socket(true);
  if (!events) {
    log::warn(names::kNetCostTarget, "net-cost: no routing socket; this device reports Unknown and warns about nothing",
              {{"error", events.error().text}});
    return monitor;
  }
  auto refresh = [](State& s) {
    auto routes = read_default_routes();
    const std::uint8_t next = routes ? cost_class_of(*routes) : kCostUnknown;
    // exchange returns the previous class, so the call is made only when the class has changed. A
    // failed read counts as unknown.
    if (s.cost.exchange(next) != next) (void)platform::current_network_cost();
  };
  refresh(*state);
  // The thread holds the state and not the monitor. Holding the monitor would keep it alive, and
  // its destructor, which sets the stop flag, would never run.
  auto body = [state, fd = std::move(*events), refresh]() mutable {
    std::array<char, 8192> buf;
    while (!state->stop.load()) {
      pollfd p{fd->get(), POLLIN, 0};
      // With no routing news the flag is seen within about 500 ms.
      const int n = poll(&p, 1, 500);  // wakes to see the stop flag
      if (n <= 0) continue;
      // The message content is ignored; its arrival is enough, since refresh reads the routes
      // again over a separate socket.
      if (recv(fd->get(), buf.data(), buf.size(), 0) <= 0) continue;
      refresh(*state);
    }
  };
  if (auto t = PlainThread::try_start(names::kNetCostThread, std::move(body))) {
    t->detach();
  } else {
    // The monitor is still returned and keeps the class from the first read, but nothing refreshes
    // it.
    log::warn(names::kNetCostTarget, "net-cost: monitor thread did not start", {{"error", t.error().text}});
  }
  return monitor;
}

// Only signals and does not wait; the thread's own reference keeps the state valid until it leaves
// the loop.
NetCostMonitor::~NetCostMonitor() { state_->stop.store(true); }

std::uint8_t NetCostMonitor::current_cost() { return state_->cost.load(); }

}  // namespace qv::desktop
