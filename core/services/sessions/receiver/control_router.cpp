#include "core/services/sessions/receiver/control_router.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "core/domain/crypto/hex.h"
#include "core/platform/clocks.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/platform/runtime/timeout.h"
#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/services/nearby/watcher/lan_watch_tick.h"
#include "core/services/sessions/receiver/opening_line.h"
#include "core/services/sessions/receiver/probe_answer.h"
#include "core/services/sessions/receiver/receiver_log_internal.h"
#include "core/transfer/session_error.h"
#include "core/transports/lan/control_net.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::sessions {
namespace detail_control_router {

namespace asio = boost::asio;
using detail_receiver_log::emit;

asio::awaitable<Result<std::string>> read_opening_line(ports::RawStream& stream, std::chrono::milliseconds bound) {
  auto r = co_await with_timeout(bound, lan::peek_control_line(stream));
  if (!r) {
    co_return std::unexpected(session_error_into_core(
        SessionError(SessionErrorKind::Transport, "control peer sent no opening line (silent peer / slowloris)")));
  }
  co_return std::move(*r);
}

ProbeVerdict probe_verdict(const RouterContext& ctx, const wires::ProbeProof& p) {
  std::optional<crypto::SecretBytes> key;
  if (auto sid = decode_hex_id16(p.session_id)) key = ctx.admission->data->transfer_key(*sid);
  return answer_opening_probe(p, key);
}

asio::awaitable<Status> answer_probe(AcceptedControl& conn, const RouterContext& ctx, const wires::ProbeProof& p) {
  const auto started = monotonic_ms();
  ProbeVerdict v = probe_verdict(ctx, p);
  const bool ok = v.ack.ok;
  auto line = lan::wrap_control_stream(std::move(conn.stream), std::nullopt, conn.peer);
  wires::ControlMessage ack = std::move(v.ack);
  auto sent = co_await line->send(std::move(ack));
  co_await line->flush();
  const auto ms = monotonic_ms() - started;
  if (!sent) {
    emit(log::Level::Debug, "probe answer: write failed", {"session", p.session_id.substr(0, 8)}, {"ok", ok},
         {"why", v.why}, {"error", sent.error().text});
    co_return sent;
  }
  emit(log::Level::Debug, "probe answer: written", {"session", p.session_id.substr(0, 8)}, {"ok", ok}, {"why", v.why},
       {"ms", ms});
  // A proven line of a session with a control mirror stays as its LAN wire;
  // any other probe connection ends here.
  if (ok && ctx.mirrors) {
    // A line that came over a direct Wi-Fi group this receive holds stands
    // for the group: the real LAN line is preferred to it once one comes, so
    // the session's lines do not go into the group after the sender left it.
    nearby::WireKind kind = nearby::WireKind::Lan;
    if (conn.local && nearby::leaves_through_direct_group(sm::peer_wifi_link_table(), p.session_id, conn.local->address())) {
      kind = nearby::WireKind::PeerWifi;
    }
    if (auto sid = decode_hex_id16(p.session_id)) (void)ctx.mirrors->admit_lan(*sid, std::move(line), kind);
  }
  co_return Status{};
}

}  // namespace detail_control_router

boost::asio::awaitable<Status> accept_control_session(AcceptedControl conn, PreAdmissionGate::Ticket ticket,
                                                      std::shared_ptr<RouterContext> ctx) {
  using namespace detail_control_router;
  auto first = co_await read_opening_line(*conn.stream, ctx->admission->bounds.opening_line_wait);
  if (!first) co_return std::unexpected(first.error());
  std::string line = std::move(*first);
  if (ctx->pairing) {
    auto type = line_type(line).value_or("");
    if (type.starts_with("quick-code-")) {
      // A matching code is answered with the window's card on the same
      // connection; anything else gets nothing. The connection ends either way.
      // Wrong codes are counted per source address, whatever port it dials from.
      const std::string asker = ports::socket_addr_of(conn.peer).ip;
      if (auto offer = ctx->pairing->lookup_armed_quick_window(line, asker)) {
        if (auto w = co_await lan::write_control_line(*conn.stream, std::move(*offer)); w) (void)co_await conn.stream->flush();
      }
      co_return Status{};
    }
    if (type.starts_with("nearby-pair-")) {
      auto handler = wires::pairing::is_quick_send_hello(line) ? ctx->pairing->quick_pairing_handler() : ctx->pairing->lan_pairing_handler();
      if (!handler) co_return Status{};
      // Pairing owns the connection from here.
      ticket.release();
      co_await handler(std::move(conn.stream), std::move(line));
      co_return Status{};
    }
    auto decoded = wires::decode_control_line(line);
    if (decoded) {
      if (auto* p = std::get_if<wires::ProbeProof>(&*decoded)) {
        const wires::ProbeProof probe = *p;
        co_return co_await answer_probe(conn, *ctx, probe);
      }
      // A quick-share peer's sealed end arrives alone on a connection of its own.
      if (std::holds_alternative<wires::Sealed>(*decoded) && ctx->pairing->accept_quick_share_lan_end(line))
        co_return Status{};
      if (std::holds_alternative<wires::Candidates>(*decoded) && !ctx->admission->nearby_route) {
        co_return std::unexpected(session_error_into_core(
            SessionError(SessionErrorKind::Candidates, "candidates line on a non-Nearby receiver")));
      }
    }
  }
  // Admission owns the connection from here; it no longer counts against the
  // pre-admission caps.
  ticket.release();
  // The line keeps the address it arrived on: the session's candidate answer
  // names it to the sender.
  std::shared_ptr<ports::ControlTransport> control =
      std::make_shared<lan::LanControlLine>(std::move(conn.stream), std::move(line), conn.peer, conn.local);
  co_return co_await admit_incoming_hello(ctx->admission, std::move(control));
}

boost::asio::awaitable<void> route_control_connection(AcceptedControl conn, PreAdmissionGate::Ticket ticket,
                                                      std::shared_ptr<RouterContext> ctx) {
  using detail_receiver_log::emit;
  const auto started = monotonic_ms();
  const auto peer = conn.peer;
  auto r = co_await accept_control_session(std::move(conn), std::move(ticket), std::move(ctx));
  if (!r) {
    emit(log::Level::Debug, "control conn: route failed", {"scope", int(platform::classify_ip_scope(peer.address()))},
         {"port", peer.port()}, {"ms", monotonic_ms() - started}, {"error", r.error().text});
  }
}

}  // namespace qv::sessions
