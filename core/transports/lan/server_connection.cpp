// A connection from accept to close: the caps it is admitted under, then its
// handshake and its requests one at a time, each sent to its route; past the
// caps, a busy reply or a plain close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/transports/lan/routes.h"
#include "core/transports/lan/server_runtime_internal.h"

namespace qv::lan {

LanResponse srv_busy_response() { return error_response(503, "busy"); }

namespace {

// How a connection is closed from outside to make room for another: on its
// strand, where its socket lives; a close that comes before the connection's
// task began ends it at its start.
struct SrvEviction {
  tcp::socket* sock = nullptr;
  bool evicted = false;
};

awaitable<void> serve_lan_connection(std::shared_ptr<ServerRuntime> rt, tcp::socket sock, asio::ip::address peer,
                                     ConnectionRoom::Id place, std::shared_ptr<SrvEviction> eviction) {
  const auto& b = rt->bounds;
  SrvTlsStream s(sock, rt->tls.native_handle());
  struct Leave {
    std::shared_ptr<ServerRuntime> rt;
    ConnectionRoom::Id place;
    std::shared_ptr<SrvEviction> eviction;
    ~Leave() {
      eviction->sock = nullptr;
      rt->gate.leave(place);
    }
  } leave{rt, place, eviction};
  if (eviction->evicted) co_return;
  eviction->sock = &sock;
  auto prove = [&] { rt->gate.prove(place); };
  SrvDeadline g(sock, *rt->clock);
  g.arm(b.tls_handshake);
  error_code ec = co_await s.handshake(LanTlsStream::Role::Server);
  g.disarm();
  if (ec) co_return;  // dropped without a close sequence
  bool first = true;
  std::vector<std::uint8_t> readbuf(kReadChunk);
  std::string head;
  std::uint64_t unread = 0;  // of the last request's body, when its reply came first
  for (;;) {
    // The first request's head must be whole soon after the handshake; a
    // later one may wait long for its first byte, then must be whole soon.
    g.arm(first ? b.first_head : b.idle_head);
    std::size_t term = 0;
    const auto got = co_await srv_read_head(s, g, readbuf, first ? std::nullopt : std::optional(b.mid_head), head,
                                            term);
    g.disarm();
    if (got == SrvHeadEnd::Quiet) {
      co_await srv_close_sequence(s, g, b.shutdown);
      co_return;
    }
    if (got == SrvHeadEnd::Failed) break;
    auto req = parse_request_head(std::string_view(head).substr(0, term));
    if (!req) break;
    req->peer_ip = peer.to_string();
    crypto::Bytes rest(head.begin() + static_cast<std::ptrdiff_t>(term + 4), head.end());
    std::optional<LanResponse> reply;
    bool keep = req->keep_alive;
    std::uint64_t left = 0;
    if (is_upload_stream_request(*req)) {
      auto out = co_await serve_upload_stream(s, g, b, *req, std::move(rest), *rt->state, rt->budget, prove);
      if (!out.reply) break;
      reply = std::move(out.reply);
      keep = out.keep_alive;
      left = out.unread;
    } else {
      if (req->content_length > kMaxBodyBytes) break;
      // Bytes past the body are dropped: requests are answered one at a time.
      if (rest.size() > req->content_length) rest.resize(static_cast<std::size_t>(req->content_length));
      // A large body is read only for a route, session and token that can
      // take it, and only while the budget of held bodies has room.
      if (req->content_length > kSmallBodyBytes) reply = refuse_before_body(*req, *rt->state);
      if (!reply && head_proves_session(*req, *rt->state)) prove();
      const bool to_read = !reply && req->content_length > rest.size();
      const auto lease = to_read ? rt->budget.take(req->content_length) : std::nullopt;
      if (to_read && !lease) reply = srv_busy_response();
      if (reply) {
        // The unread rest of the body would be taken for the next request.
        keep = keep && rest.size() == req->content_length;
        left = req->content_length - rest.size();
      } else {
        req->body = std::move(rest);
        if (!co_await srv_read_body(s, g, b, readbuf, *req)) break;
        reply = route_lan_request(*req, *rt->state);
        crypto::Bytes().swap(req->body);
        if (reply->status == 200) prove();
      }
    }
    if (!co_await srv_write_response(s, g, b, *reply)) break;
    if (!keep) {
      unread = left;
      break;
    }
    first = false;
  }
  if (!sock.is_open()) co_return;
  if (unread > 0) {
    co_await srv_linger_close(s, g, b, unread);
  } else {
    co_await srv_close_sequence(s, g, b.shutdown);
  }
}

// A connection over the caps: the handshake, its request's head, a 503 and
// the close, all within one bound, so a sender learns the receiver is busy
// rather than that its certificate failed.
awaitable<void> srv_answer_busy(std::shared_ptr<ServerRuntime> rt, tcp::socket sock) {
  struct Leave {
    std::shared_ptr<ServerRuntime> rt;
    ~Leave() { rt->gate.leave_busy(); }
  } leave{rt};
  SrvTlsStream s(sock, rt->tls.native_handle());
  SrvDeadline g(sock, *rt->clock);
  g.arm(rt->bounds.busy_reply);
  if (co_await s.handshake(LanTlsStream::Role::Server)) co_return;
  std::vector<std::uint8_t> readbuf(kReadChunk);
  std::string head;
  std::size_t term = 0;
  if (co_await srv_read_head(s, g, readbuf, std::nullopt, head, term) != SrvHeadEnd::Head) co_return;
  const auto r = srv_busy_response();
  const auto reply_head = response_head(r.status, r.body.size());
  crypto::Bytes whole(reply_head.begin(), reply_head.end());
  whole.insert(whole.end(), r.body.begin(), r.body.end());
  if (co_await s.write_all(whole)) co_return;
  co_await srv_close_now(s);
}

void srv_hand_over(const std::shared_ptr<ServerRuntime>& rt, tcp::socket sock) {
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  auto exec = sock.get_executor();
  auto eviction = std::make_shared<SrvEviction>();
  auto evict = [exec, eviction] {
    asio::post(exec, [eviction] {
      eviction->evicted = true;
      if (eviction->sock == nullptr) return;
      error_code ignored;
      eviction->sock->cancel(ignored);
      eviction->sock->close(ignored);
    });
  };
  if (auto place = rt->gate.enter(peer.address(), evict)) {
    asio::co_spawn(exec, serve_lan_connection(rt, std::move(sock), peer.address(), *place, eviction), asio::detached);
  } else if (rt->gate.enter_busy()) {
    asio::co_spawn(exec, srv_answer_busy(rt, std::move(sock)), asio::detached);
  } else {
    sock.close(ec);  // too many told already: closed without a byte
  }
}

}  // namespace

awaitable<void> srv_accept_on(std::shared_ptr<ServerRuntime> rt, tcp::acceptor* acc, bool companion) {
  for (;;) {
    error_code ec;
    // Each connection gets its own strand: its reads, writes and stall timer
    // never run at once.
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(rt->connection_context()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (rt->stopped || !acc->is_open()) co_return;
    if (ec) {
      if (companion) co_return;  // not watched again until the next re-bind
      rt->accept_errors = rt->accept_errors == UINT32_MAX ? UINT32_MAX : rt->accept_errors + 1;
      if (rt->accept_errors > 2) {
        rt->rebind_mark = true;
        srv_signal_control(rt);
        co_return;
      }
      continue;
    }
    if (companion) {
      error_code pe;
      auto peer = sock.remote_endpoint(pe);
      const auto a = peer.address();
      const bool allowed = !pe && a.is_v6() && (a.to_v6().is_loopback() || a.to_v6().is_link_local());
      if (!allowed) {
        sock.close(pe);
        continue;
      }
    } else {
      rt->accept_errors = 0;
    }
    srv_hand_over(rt, std::move(sock));
  }
}

}  // namespace qv::lan
