// The signalling WebSocket over Boost.Beast: the one source file that
// instantiates the client stream (plain and TLS).
#include "core/wires/server_signal/signal_socket.h"

#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/platform/http/http_client_pool.h"

namespace qv::wires {
namespace signal_socket_impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Larger than any frame the server relays (a send is capped at 64 KiB).
inline constexpr std::size_t kReadMessageMax = 1 << 20;

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

// Only the handshake's own headers: Beast would add a User-Agent.
void set_client_options(auto& ws, std::shared_ptr<std::atomic<std::uint64_t>> seen) {
  // The decorator runs while the upgrade request is being built, so these options have to be set
  // before the WebSocket async_handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // No handshake limit, no idle limit and no automatic pings: Beast will not end a silent
  // connection by itself.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // A longer message makes the read fail, which read_ws reports as a Transport error.
  ws.read_message_max(kReadMessageMax);
  // Counts incoming ping, pong and close frames. Beast calls this from within a read, so the count
  // stands still while no read is running. The lambda shares ownership of the counter, which may
  // therefore outlive the SignalSocket.
  ws.control_callback([seen](websocket::frame_type, beast::string_view) { seen->fetch_add(1); });
}

}  // namespace signal_socket_impl

// State shared by the SignalSocket and its running operations, each holding a shared_ptr. `ws`
// stays monostate until dial_on has finished every handshake; index 1 is the plain stream and
// index 2 the TLS one.
struct SignalSocket::Impl {
  boost::asio::any_io_executor ex;
  // Members are destroyed in reverse order, so this has to stay declared above `ws`.
  std::optional<boost::asio::ssl::context> ssl;  // outlives the stream that uses it
  std::variant<std::monostate, std::unique_ptr<signal_socket_impl::PlainWs>, std::unique_ptr<signal_socket_impl::TlsWs>>
      ws;
  boost::beast::flat_buffer buffer;

  // Closes the TCP socket directly, with no WebSocket close frame or TLS shutdown, so pending
  // operations end with an error. Does nothing while `ws` is monostate, and a second call is
  // harmless because the error is ignored. Must run on `ex`, like the operations on the stream.
  void close_transport() {
    boost::system::error_code ignored;
    if (auto* p = std::get_if<1>(&ws)) boost::beast::get_lowest_layer(**p).socket().close(ignored);
    if (auto* p = std::get_if<2>(&ws)) boost::beast::get_lowest_layer(**p).socket().close(ignored);
  }
};

namespace signal_socket_impl {

// Takes `t` by reference, which holds because dial_on keeps the target in its own coroutine frame
// while it awaits this.
asio::awaitable<Status> connect_tcp(beast::tcp_stream& tcp, const SignalDialTarget& t) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(ErrorKind::Transport, error_text(rec));
  // Tries the resolved endpoints in turn until one accepts.
  auto [cec, ep] = co_await tcp.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(ErrorKind::Transport, error_text(cec));
  // Frames are small and wait for replies, so they should not be held back to be merged with later
  // data.
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  co_return Status{};
}

// The parameters are taken by value because a coroutine resumes after its caller's temporaries are
// gone.
asio::awaitable<Result<std::shared_ptr<SignalSocket::Impl>>> dial_on(std::shared_ptr<SignalSocket::Impl> impl,
                                                                      SignalDialTarget t,
                                                                      std::shared_ptr<std::atomic<std::uint64_t>> seen) {
  if (!t.tls) {
    auto ws = std::make_unique<PlainWs>(impl->ex);
    if (auto c = co_await connect_tcp(beast::get_lowest_layer(*ws), t); !c) co_return std::unexpected(c.error());
    set_client_options(*ws, seen);
    auto [ec] = co_await ws->async_handshake(t.authority, t.target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Transport, error_text(ec));
    impl->ws = std::move(ws);
    co_return impl;
  }
  impl->ssl.emplace(asio::ssl::context::tls_client);
  auto& ctx = *impl->ssl;
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (auto extra = platform::http_extra_ca_file()) {
    // Adds to the default roots rather than replacing them. A configured file that cannot be
    // loaded ends the dial.
    ctx.load_verify_file(extra->string(), ec);
    if (ec) co_return fail(ErrorKind::Transport, fmt::format("ca file {}: {}", extra->string(), error_text(ec)));
  }
  // Has to come before the stream is created, because the new SSL object copies its verify mode
  // from the context.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_unique<TlsWs>(impl->ex, ctx);
  SSL* ssl = ws->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(t.host, addr_ec);
  // make_address succeeds only for an IP literal. The certificate is then matched against its IP
  // entries and no SNI is sent, since SNI carries DNS names. For a name, SNI lets the server
  // choose its certificate, and the same name is what the certificate must match. Both must be set
  // before the TLS handshake.
  if (!addr_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  if (auto c = co_await connect_tcp(beast::get_lowest_layer(*ws), t); !c) co_return std::unexpected(c.error());
  auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(ErrorKind::Transport, error_text(hec));
  set_client_options(*ws, seen);
  auto [wec] = co_await ws->async_handshake(t.authority, t.target, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(ErrorKind::Transport, error_text(wec));
  // Stored only now, so a failed dial leaves no half-open stream in `impl`.
  impl->ws = std::move(ws);
  co_return impl;
}

template <class Ws>
asio::awaitable<Result<SignalMessage>> read_ws(Ws& ws, beast::flat_buffer& buffer) {
  // Drops what a failed earlier read may have left. The buffer belongs to the socket, so reads
  // must not overlap.
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  // A close frame, a bare TCP end and a TLS end without close_notify all count as the peer
  // leaving, which is a normal result and not an error.
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return SignalMessage{SignalMessage::Kind::Closed, {}};
  }
  if (ec) co_return fail(ErrorKind::Transport, error_text(ec));
  SignalMessage m;
  m.kind = ws.got_text() ? SignalMessage::Kind::Text : SignalMessage::Kind::Binary;
  m.bytes = beast::buffers_to_string(buffer.data());
  buffer.consume(n);
  co_return m;
}

template <class Ws>
asio::awaitable<Status> write_ws(Ws& ws, const std::string& text) {
  // Marks the outgoing message as text; the setting stays on the stream.
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, error_text(ec));
  co_return Status{};
}

template <class Ws>
asio::awaitable<Status> ping_ws(Ws& ws) {
  // Completes once the ping is sent, not when the pong arrives. The pong shows up in the control
  // counter during a read.
  auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, error_text(ec));
  co_return Status{};
}

asio::awaitable<Result<SignalMessage>> read_on(std::shared_ptr<SignalSocket::Impl> impl) {
  if (auto* p = std::get_if<1>(&impl->ws)) co_return co_await read_ws(**p, impl->buffer);
  // After a successful dial `ws` holds one of the two streams; on monostate std::get would throw.
  co_return co_await read_ws(*std::get<2>(impl->ws), impl->buffer);
}

// Owns `text` for the whole write, since write_ws passes Asio a view of it and not a copy.
asio::awaitable<Status> write_on(std::shared_ptr<SignalSocket::Impl> impl, std::string text) {
  if (auto* p = std::get_if<1>(&impl->ws)) co_return co_await write_ws(**p, text);
  co_return co_await write_ws(*std::get<2>(impl->ws), text);
}

asio::awaitable<Status> ping_on(std::shared_ptr<SignalSocket::Impl> impl) {
  if (auto* p = std::get_if<1>(&impl->ws)) co_return co_await ping_ws(**p);
  co_return co_await ping_ws(*std::get<2>(impl->ws));
}

// Runs `op` on the socket's strand. A cancellation of the caller closes the
// transport (on the strand), which ends `op`; the cancellation signal itself
// never crosses to the strand, where a handler left behind could outlive the
// caller's signal. Every caller that cancels a socket operation gives up the
// connection anyway.
template <class T>
asio::awaitable<T> on_socket_strand(std::shared_ptr<SignalSocket::Impl> impl, asio::awaitable<T> op) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  // The slot is unconnected when the caller set up no cancellation; `op` then simply runs to its
  // end.
  if (slot.is_connected()) {
    slot.assign([impl](asio::cancellation_type) { asio::post(impl->ex, [impl] { impl->close_transport(); }); });
  }
  // The empty slot stops co_spawn from installing its own handler in the caller's slot, which
  // holds one handler and would lose the one assigned above.
  T r = co_await asio::co_spawn(impl->ex, std::move(op),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // Without this, a cancellation arriving after `op` has finished would still close the
  // connection.
  if (slot.is_connected()) slot.clear();
  co_return r;
}

}  // namespace signal_socket_impl

SignalSocket::SignalSocket(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), control_seen_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Pending operations keep Impl alive but not the connection: letting go of the last SignalSocket
// closes it under them.
SignalSocket::~SignalSocket() { abort(); }

boost::asio::awaitable<Result<std::shared_ptr<SignalSocket>>> SignalSocket::dial(boost::asio::any_io_executor ex,
                                                                                 SignalDialTarget target) {
  namespace asio = boost::asio;
  auto impl = std::make_shared<Impl>();
  // Set before the socket exists, because ~SignalSocket posts through it even when the dial fails.
  // The executor is used as given, so it must run its handlers one at a time.
  impl->ex = ex;
  // Created before dialling so that its counter can be handed to the stream's control callback.
  auto socket = std::make_shared<SignalSocket>(impl);
  auto r = co_await signal_socket_impl::on_socket_strand(
      impl, signal_socket_impl::dial_on(impl, std::move(target), socket->control_seen_));
  if (!r) co_return std::unexpected(r.error());
  co_return socket;
}

boost::asio::awaitable<Result<SignalMessage>> SignalSocket::read() {
  // Nothing starts until the returned awaitable is awaited. It holds its own reference to Impl,
  // not to this object.
  return signal_socket_impl::on_socket_strand(impl_, signal_socket_impl::read_on(impl_));
}

boost::asio::awaitable<Status> SignalSocket::write_text(std::string text) {
  return signal_socket_impl::on_socket_strand(impl_, signal_socket_impl::write_on(impl_, std::move(text)));
}

boost::asio::awaitable<Status> SignalSocket::ping() {
  return signal_socket_impl::on_socket_strand(impl_, signal_socket_impl::ping_on(impl_));
}

void SignalSocket::abort() {
  // Only queues the close, so the transport may still be open on return. Capturing `impl_` instead
  // of `this` lets the destructor use it.
  boost::asio::post(impl_->ex, [impl = impl_] { impl->close_transport(); });
}

}  // namespace qv::wires
