#include "core/services/nearby/path_probe.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/net_bind/ip_scope.h"

namespace qv::nearby {
namespace detail_path_probe {

constexpr std::string_view kNearbyTarget = "qv::svc::nearby";
constexpr std::string_view kCandidateTarget = "qv::domain::candidate";
constexpr std::string_view kPrunedCounter = "candidate.probes_pruned";
constexpr std::string_view kLanHost = "lan-host";
constexpr int kPerPass = 8;
constexpr int kPasses = 2;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

void pruned(std::string_view addr, std::string_view reason) {
  obs::bump(kPrunedCounter);
  log::debug(kCandidateTarget, "probe candidate failed", {{"addr", addr}, {"reason", reason}});
}

}  // namespace detail_path_probe

std::string candidate_addr_text(const ports::SocketEndpoint& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

std::optional<ports::SocketEndpoint> parse_candidate_addr(std::string_view text) {
  using namespace detail_path_probe;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(host), ec);
    auto p = parse_port(port);
    if (ec || !p) return std::nullopt;
    return ports::SocketEndpoint(a, *p);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(host), ec);
  auto p = parse_port(port);
  if (ec || !p) return std::nullopt;
  return ports::SocketEndpoint(a, *p);
}

boost::asio::awaitable<Result<ConfirmedPath>> probe_path_candidates(std::vector<wires::Candidate> candidates,
                                                                    const ProbeContext& ctx) {
  using namespace detail_path_probe;
  using namespace boost::asio::experimental::awaitable_operators;
  const WaitClock& clock = *ctx.clock;
  std::optional<QvError> last_error;
  for (int pass = 0; pass < kPasses; ++pass) {
    int probed = 0;
    for (const auto& c : candidates) {
      if (probed >= kPerPass) break;
      if (c.kind != kLanHost) continue;
      ++probed;
      auto addr = parse_candidate_addr(c.addr);
      if (!addr) {
        log::debug(kCandidateTarget, "probe candidate skipped: bad addr", {{"addr", c.addr}});
        obs::bump(kPrunedCounter);
        last_error = QvError{ErrorKind::Protocol, "bad LAN candidate '" + c.addr + "'"};
        continue;
      }
      const auto scope = static_cast<unsigned>(platform::classify_ip_scope(addr->address()));
      const unsigned port = addr->port();
      const std::uint64_t started = clock.mono_ms();
      const std::uint64_t deadline = started + static_cast<std::uint64_t>(ctx.per_candidate.count());
      auto timed_out = [&](std::string_view stage) {
        log::debug(kNearbyTarget, "probe candidate: deadline hit",
                   {{"scope", scope}, {"port", port}, {"stage", stage}, {"ms", clock.mono_ms() - started}});
        return QvError{ErrorKind::Transport, "probe candidate " + candidate_addr_text(*addr) + ": timed out"};
      };

      auto dialled = co_await (ctx.dial(*addr) || clock.sleep_until(deadline));
      if (dialled.index() == 1) {
        last_error = timed_out("connect");
        pruned(c.addr, last_error->text);
        continue;
      }
      auto conn = std::move(std::get<0>(dialled));
      log::debug(kNearbyTarget, "probe candidate: connect returned",
                 {{"scope", scope}, {"port", port}, {"ok", conn.has_value()}, {"ms", clock.mono_ms() - started}});
      if (!conn) {
        last_error = std::move(conn.error());
        pruned(c.addr, last_error->text);
        continue;
      }
      auto acked = co_await (ctx.handshake(**conn) || clock.sleep_until(deadline));
      if (acked.index() == 1) {
        last_error = timed_out("ack");
      } else if (auto& st = std::get<0>(acked); !st) {
        last_error = std::move(st.error());
      } else {
        log::debug(kNearbyTarget, "probe candidate: ack verified",
                   {{"scope", scope}, {"port", port}, {"ms", clock.mono_ms() - started}});
        // The data plane listens on its own port at the address that answered.
        auto ip = addr->address();
        if (ip.is_v6()) {
          auto v6 = ip.to_v6();
          v6.scope_id(0);
          ip = v6;
        }
        co_return ConfirmedPath{ports::SocketEndpoint(ip, ctx.data_port), std::move(*conn)};
      }
      conn->reset();
      pruned(c.addr, last_error->text);
    }
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return fail(ErrorKind::Transport, std::string(kNoLanCandidateConfirmed));
}

}  // namespace qv::nearby
