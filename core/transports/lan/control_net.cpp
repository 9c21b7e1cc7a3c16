/*
 * Dials, accepts and binds TCP connections for control traffic and exchanges control messages over
 * them as text lines. A connected socket becomes a DialedStream, which turns socket errors into
 * port errors; a LanControlLine takes over such a stream and adds framing, decoding and batching.
 * Senders queue their lines and share writes under a writer lock, while receivers share one buffer
 * under a reader lock, so the two directions do not wait for each other. A first line read from
 * the bare stream can be handed over as pending and is then decoded before anything read from the
 * socket.
 */
#include "core/transports/lan/control_net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/control_seal/plaintext_kinds.h"
#include "core/domain/named_mutex.h"
#include "core/obs/log.h"
#include "core/platform/clocks.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/platform/net_bind/pinned_connect.h"
#include "core/platform/peer_wifi/awdl_dial_tokens.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/platform/runtime/timeout.h"
#include "core/transports/lan/tcp_stream_internal.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/lan/control_tcp/control_line_reader.h"

namespace qv::lan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Reset, abort and broken pipe all become Reset, since each means the connection is gone. Codes
// without a case of their own stay Other, and the system's message is kept either way.
ports::IoError io_error_of(const error_code& ec) {
  ports::IoErrorKind kind = ports::IoErrorKind::Other;
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted || ec == asio::error::broken_pipe) {
    kind = ports::IoErrorKind::Reset;
  } else if (ec == asio::error::eof) {
    kind = ports::IoErrorKind::UnexpectedEof;
  } else if (ec == asio::error::timed_out) {
    kind = ports::IoErrorKind::TimedOut;
  }
  return ports::IoError{kind, ec.message()};
}

std::string socket_addr_text(const SocketEndpoint& addr) {
  const auto a = addr.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), addr.port()) : fmt::format("{}:{}", a.to_string(), addr.port());
}

// Whole seconds print without a fraction: 3000 gives "3". Otherwise trailing zeros go: 2500
// becomes "2.500", then "2.5". The trimming loop cannot reach the decimal point, because a value
// that is no multiple of 1000 has a nonzero digit after it.
std::string bound_seconds_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s;
}

// ---- DialedStream -------------------------------------------------------

DialedStream::DialedStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A pin is recorded by descriptor number, and the system may give that number to another socket as
// soon as this one closes. Unpinning must therefore come first. The state is null in a moved-from
// stream, and the pin is empty for a socket the binder was not involved with; both skip the call.
DialedStream::~DialedStream() {
  if (state_ && state_->pin) {
    if (auto binder = platform::registered_net_binder()) binder->unpin(*state_->pin);
  }
  // The socket closes with the state, after the binder was told.
}

asio::awaitable<ports::IoResult<std::size_t>> DialedStream::read_some(std::span<std::uint8_t> into) {
  auto [ec, n] = co_await state_->sock.async_read_some(asio::buffer(into.data(), into.size()),
                                                       asio::as_tuple(asio::use_awaitable));
  // An orderly end of stream is reported as a successful read of zero bytes, which the line
  // readers below test for. Passing it on as an error would lose the difference between a closed
  // and a failed connection.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(io_error_of(ec));
  co_return n;
}

asio::awaitable<ports::IoResult<std::size_t>> DialedStream::write_some(std::span<const std::uint8_t> from) {
  auto [ec, n] = co_await state_->sock.async_write_some(asio::buffer(from.data(), from.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error_of(ec));
  co_return n;
}

asio::awaitable<ports::IoStatus> DialedStream::shutdown_send() {
  error_code ec;
  state_->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(io_error_of(ec));
  co_return ports::IoStatus{};
}

// Empty once the socket has no peer to name, for example after the connection was reset; callers
// must not assume an address.
std::optional<ports::SocketAddr> DialedStream::peer_addr() const {
  error_code ec;
  auto ep = state_->sock.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ports::socket_addr_of(ep);
}

std::optional<ports::SocketAddr> DialedStream::local_addr() const { return ports::socket_addr_of(local_endpoint()); }

std::optional<SocketEndpoint> DialedStream::local_endpoint() const {
  error_code ec;
  auto ep = state_->sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

asio::any_io_executor DialedStream::executor() const { return state_->sock.get_executor(); }

std::optional<int> DialedStream::pin_record() const { return state_->pin; }

void DialedStream::set_no_delay() {
  error_code ec;
  state_->sock.set_option(tcp::no_delay(true), ec);
}

// Turns keepalive probing on with a bound, or off with none. The idle time before the first probe
// is a third of the bound in whole seconds, at least one: 15000 ms gives 5 s, and 2000 ms would
// give 0 and is raised to 1 s. The option results are ignored, so a refused option leaves the
// connection usable.
void DialedStream::probe_silence(std::optional<std::chrono::milliseconds> bound) {
  const int fd = state_->sock.native_handle();
  const int on = bound ? 1 : 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (bound) {
    // Probes go out within the bound, so an answered one shows in
    // peer_answered_within before the silence reaches it.
    const int idle_s = static_cast<int>(std::max<std::int64_t>(1, bound->count() / 3'000));
    const int interval_s = 1;
    const int probes = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  // This option counts in milliseconds, and zero puts back the system default. A given bound is
  // therefore raised to at least 1, so that it cannot switch the limit off by accident. While set,
  // it decides when unanswered keepalive probes end the connection, in place of the probe count.
  const auto user_timeout = static_cast<unsigned>(bound ? std::max<std::int64_t>(1, bound->count()) : 0);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// The kernel reports the milliseconds since the last acknowledgement arrived. The comparison is
// strict: with a bound of 9000, 8999 counts as answered and 9000 does not. If the socket cannot be
// queried, the peer counts as silent.
bool DialedStream::peer_answered_within(std::chrono::milliseconds bound) const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(state_->sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return static_cast<std::int64_t>(info.tcpi_last_ack_recv) < bound.count();
}

// ---- LanControlLine ----------------------------------------------------

namespace {
constexpr std::size_t kControlReadBuffer = 8 * 1024;
}  // namespace

// Named, not anonymous: a member of the line's shared state, itself a member
// of a public class.
namespace detail_control_net {

// The receiving half: an 8 KiB buffer in front of the stream and the line
// read so far. Lives in the line, not in a receive, so that a cancelled
// receive loses nothing.
struct ControlLineReaderState {
  std::array<std::uint8_t, kControlReadBuffer> buf{};
  // Bytes from `pos` up to `end` are read but not yet fed to the assembler; equal values mean the
  // buffer is used up and the next step must read the stream.
  std::size_t pos = 0;
  std::size_t end = 0;
  wires::lan::ControlLineAssembler line;
};

}  // namespace detail_control_net

namespace {

void log_skipped_control_line() { log::debug(kLanWireLogTarget, "skipped unknown control line kind (forward-compat)"); }

// This line is never sealed: a kind that carries secrets does not go over it,
// either way. The text names the kind only, never what the message holds.
std::string unsealed_refusal(std::string_view direction, const wires::ControlMessage& m) {
  return fmt::format("control {}: {} refused on an unsealed control line", direction, wires::control_message_type_name(m));
}
bool must_be_sealed(const wires::ControlMessage& m) {
  return control_seal::is_sealed_only_kind(wires::control_message_kind(m));
}

// A decoded line: the message, nothing for a kind to skip, or the error.
Result<std::optional<wires::ControlMessage>> decode_lan_line(std::string_view text) {
  // There are three outcomes: an error for text that does not parse or a kind that must be sealed,
  // a message, or an empty optional for an unknown kind. The caller must go on reading after the
  // empty one, so that a peer with newer kinds does not break the line.
  auto parsed = wires::parse_control_line(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto* m = std::get_if<wires::ControlMessage>(&*parsed)) {
    if (must_be_sealed(*m)) return fail(ErrorKind::Protocol, unsealed_refusal("recv", *m));
    return std::optional(std::move(*m));
  }
  log_skipped_control_line();
  return std::optional<wires::ControlMessage>{};
}

}  // namespace

namespace detail_control_net {

// Lines waiting for the writer. Whoever holds the writer lock next writes
// every line queued by then in one write, so sends that meet a write in
// progress (many lanes of one carrier) cost one system call per burst.
struct ControlOutbox {
  struct Line {
    std::uint64_t seq;
    std::string text;
  };
  // What a finished write carried (lines up to `upto`, after the previous
  // entry's) and how it went, the latest few.
  struct Written {
    std::uint64_t upto;
    Status result;
  };
  // Bounds the record of finished writes on a long-lived line: adding the 65th entry drops the
  // oldest.
  static constexpr std::size_t kWrittenKept = 64;
  std::deque<Line> lines;
  std::uint64_t last_queued = 0;
  std::deque<Written> written;
  // The first failed write's outcome. A write that failed may have left part
  // of its lines on the stream, so nothing after it would frame; and a socket
  // the peer reset can leave a later write pending for good, which held a
  // closing core open. Every later send fails the same way, writing nothing.
  std::optional<Status> broken;

  // The outcome of the write that carried `seq`, if one did.
  std::optional<Status> result_for(std::uint64_t seq) const {
    if (written.empty() || written.back().upto < seq) return std::nullopt;
    for (const Written& w : written) {
      if (w.upto >= seq) return w.result;
    }
    return written.back().result;
  }
};

}  // namespace detail_control_net

// Held by shared pointer and copied into each running coroutine, so a send or receive that is
// suspended keeps the stream, locks and buffers alive even if the line object is destroyed
// meanwhile.
struct LanControlLine::Shared {
  Shared(std::unique_ptr<ports::RawStream> s, std::optional<std::string> p, LanTimeouts t)
      : stream(std::move(s)),
        pending("control pending line lock", std::move(p)), timeouts(t) {}
  std::unique_ptr<ports::RawStream> stream;
  AsyncMutex reader_lock;
  detail_control_net::ControlLineReaderState reader;  // guarded by reader_lock
  AsyncMutex writer_lock;
  NamedMutex<detail_control_net::ControlOutbox> outbox{"control outbox lock"};
  NamedMutex<std::optional<std::string>> pending;
  LanTimeouts timeouts;
  // Whether the socket probes the peer now: set from the mirror's tasks
  // while the line's own reads and writes go on.
  NamedMutex<bool> probing{"control probe lock", false};
};

LanControlLine::LanControlLine(std::unique_ptr<ports::RawStream> stream, std::optional<std::string> pending,
                               std::optional<SocketEndpoint> peer, std::optional<SocketEndpoint> local, LanTimeouts timeouts)
    : s_(std::make_shared<Shared>(std::move(stream), std::move(pending), timeouts)),
      peer_(ports::socket_addr_of(peer)),
      local_(ports::socket_addr_of(local)) {}

LanControlLine::~LanControlLine() = default;

void LanControlLine::probe_silent_peer(bool probing) {
  // Under the lock, so two changes that cross reach the socket in the order
  // they were made.
  s_->probing.with([&](bool& in_force) {
    // A repeated request touches no socket option; only a real change reaches the stream.
    if (in_force == probing) return;
    in_force = probing;
    s_->stream->probe_silence(probing ? std::optional(s_->timeouts.silent_carrier) : std::nullopt);
  });
}

asio::awaitable<Status> LanControlLine::send(wires::ControlMessage msg) {
  auto s = s_;
  // Checked before encoding and queueing, so a refused message never reaches the outbox, where
  // another sender could write it.
  if (must_be_sealed(msg)) co_return fail(ErrorKind::InvalidArgument, unsealed_refusal("send", msg));
  auto text = wires::encode_control_line(msg);
  if (!text) co_return std::unexpected(std::move(text.error()));
  text->push_back(wires::lan::kControlLineEnd);
  using detail_control_net::ControlOutbox;
  // The number is given and the line appended under one lock, so queue order and number order
  // agree. The `upto` bookkeeping relies on that.
  const std::uint64_t mine = s->outbox.with([&](ControlOutbox& o) {
    o.lines.push_back(ControlOutbox::Line{++o.last_queued, std::move(*text)});
    return o.last_queued;
  });
  AsyncMutex::Guard guard;
  try {
    // Waiting here can end in an exception on cancellation. The line is then taken out by its
    // number, since lines of other senders may stand before and after it.
    guard = co_await s->writer_lock.lock();
  } catch (...) {
    // A cancelled send writes nothing, as before it waited.
    s->outbox.with([&](ControlOutbox& o) { std::erase_if(o.lines, [&](const auto& l) { return l.seq == mine; }); });
    throw;
  }
  std::string batch;
  std::uint64_t upto = 0;
  std::optional<Status> carried = s->outbox.with([&](ControlOutbox& o) -> std::optional<Status> {
    // Asked before `broken`: a line that an earlier write carried gets that write's own outcome,
    // even if a later write has failed since.
    if (auto r = o.result_for(mine)) return r;
    if (o.broken) {
      // The line must leave the queue, because no later send will write it. Each other waiting
      // sender removes its own line in the same way when its turn comes.
      std::erase_if(o.lines, [&](const auto& l) { return l.seq == mine; });
      return o.broken;
    }
    for (const auto& l : o.lines) batch += l.text;
    // Every number given out so far is either in this batch, already written or withdrawn, so the
    // last one marks the end of what this write covers.
    upto = o.last_queued;
    o.lines.clear();
    return std::nullopt;
  });
  if (carried) co_return *carried;
  Status result;
  // The outbox lock is not held during the write, so others can go on queueing; their lines form
  // the next batch. The writer lock is held throughout, which keeps two batches from mixing on the
  // stream.
  auto w = co_await ports::write_all(*s->stream, std::span(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()));
  if (!w) {
    result = fail(ErrorKind::Transport, fmt::format("control send: {}", w.error().text));
  } else if (auto f = co_await s->stream->flush(); !f) {
    result = fail(ErrorKind::Transport, fmt::format("control flush: {}", f.error().text));
  }
  s->outbox.with([&](ControlOutbox& o) {
    // Recorded while the writer lock is still held, so the next holder sees the outcome before it
    // decides whether to write. Only the first failure is kept as the lasting one.
    if (!result && !o.broken) o.broken = result;
    o.written.push_back(ControlOutbox::Written{upto, result});
    if (o.written.size() > ControlOutbox::kWrittenKept) o.written.pop_front();
  });
  co_return result;
}

// Returns the next message of a known kind, from the pending line if there is one and otherwise
// from the stream. Skipped kinds loop round instead of returning. A decoding error is returned to
// the caller, but the line has been consumed by then, so the next call starts with the one after
// it.
asio::awaitable<Result<wires::ControlMessage>> LanControlLine::recv() {
  auto s = s_;
  for (;;) {
    // A line read before the transport existed comes first, once.
    auto first = s->pending.with([](std::optional<std::string>& p) { return std::exchange(p, std::nullopt); });
    if (first) {
      auto d = decode_lan_line(*first);
      if (!d) co_return std::unexpected(std::move(d.error()));
      if (*d) co_return std::move(**d);
      continue;
    }

    std::string text;
    {
      // Held until a whole line is out, so two receivers cannot each take part of the same one. It
      // is released before decoding, which needs only the local text.
      auto guard = co_await s->reader_lock.lock();
      auto& r = s->reader;
      for (;;) {
        if (r.pos == r.end) {
          auto n = co_await s->stream->read_some(r.buf);
          if (!n) co_return fail(ErrorKind::Transport, fmt::format("control recv: {}", n.error().text));
          // Zero bytes mean the peer has closed. Characters already held by the assembler show
          // that it stopped in the middle of a line, which gets its own error text.
          if (*n == 0) {
            co_return fail(ErrorKind::Transport, r.line.size() > 0 ? "control stream closed mid-message (no newline)"
                                                                   : "control stream closed by peer");
          }
          r.pos = 0;
          r.end = *n;
        }
        const auto fed = r.line.feed(std::span<const std::uint8_t>(r.buf.data() + r.pos, r.end - r.pos));
        // Only the bytes used are passed over. If one read brings 300 bytes and the first line
        // uses 100, `pos` stands at 100 and the next receive starts there without reading the
        // stream.
        r.pos += fed.used;
        if (fed.step == wires::lan::ControlLineAssembler::Step::TooLong) co_return fail(wires::lan::control_line_too_long());
        if (fed.step == wires::lan::ControlLineAssembler::Step::Line) {
          auto line = r.line.take_line();
          if (!line) co_return std::unexpected(std::move(line.error()));
          text = std::move(*line);
          break;
        }
      }
    }
    auto d = decode_lan_line(text);
    if (!d) co_return std::unexpected(std::move(d.error()));
    if (*d) co_return std::move(**d);
  }
}

asio::awaitable<void> LanControlLine::flush() {
  auto s = s_;
  // The shared state is a parameter, not a capture: parameters live in the coroutine's frame,
  // while captures would live in the lambda object, which the coroutine may outlast.
  auto step = [](std::shared_ptr<Shared> sh) -> asio::awaitable<void> {
    auto guard = co_await sh->writer_lock.lock();
    (void)co_await sh->stream->flush();
  };
  (void)co_await with_timeout(s->timeouts.close, step(s));
}

// Takes the writer lock first, so a batch in progress goes out before the sending side is shut. A
// write the peer does not drain could hold that lock for long, so the wait is bounded by the close
// timeout, and running out of time is not reported. Receiving stays possible.
asio::awaitable<void> LanControlLine::close() {
  auto s = s_;
  auto step = [](std::shared_ptr<Shared> sh) -> asio::awaitable<void> {
    auto guard = co_await sh->writer_lock.lock();
    (void)co_await sh->stream->shutdown_send();
  };
  (void)co_await with_timeout(s->timeouts.close, step(s));
}

// ---- first lines, wrapping ---------------------------------------------

asio::awaitable<Result<std::string>> peek_control_line(ports::RawStream& stream) {
  wires::lan::ControlLineAssembler line;
  // Reads one byte at a time on purpose: a larger read could take bytes beyond the first line, and
  // they would be lost when this function returns. As it is, the stream stands exactly at the
  // start of the second line for its next reader.
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    auto n = co_await stream.read_some(byte);
    if (!n) co_return fail(ErrorKind::Transport, fmt::format("control peek recv: {}", n.error().text));
    if (*n == 0) co_return fail(ErrorKind::Transport, "control stream closed before first line");
    const auto fed = line.feed(byte);
    if (fed.step == wires::lan::ControlLineAssembler::Step::TooLong) co_return fail(wires::lan::control_line_too_long());
    if (fed.step == wires::lan::ControlLineAssembler::Step::Line) co_return line.take_line();
  }
}

asio::awaitable<Status> write_control_line(ports::RawStream& stream, std::string line) {
  line.push_back(wires::lan::kControlLineEnd);
  auto w = co_await ports::write_all(stream, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!w) co_return fail(ErrorKind::Transport, fmt::format("control line write: {}", w.error().text));
  co_return Status{};
}

// Joins a stream whose first line was already read with that line, which the first receive then
// returns as if it had just arrived. Pass no pending line if nothing was read ahead.
std::unique_ptr<LanControlLine> wrap_control_stream(std::unique_ptr<ports::RawStream> stream,
                                                    std::optional<std::string> pending, std::optional<SocketEndpoint> peer,
                                                    LanTimeouts timeouts) {
  return std::make_unique<LanControlLine>(std::move(stream), std::move(pending), peer, std::nullopt, timeouts);
}

// ---- dialling ----------------------------------------------------------

namespace {

std::string_view ip_scope_log_name(platform::IpScope s) {
  switch (s) {
    case platform::IpScope::Loopback:
      return "loopback";
    case platform::IpScope::LinkLocal:
      return "link-local";
    case platform::IpScope::UniqueLocal:
      return "unique-local";
    case platform::IpScope::Shared:
      return "shared";
    case platform::IpScope::Private:
      return "private";
    case platform::IpScope::Other:
      return "global";
  }
  return "global";
}

// The TCP connect of a control dial: plain when the binder pins nothing (the
// descriptor is still kept as the pin record when pinning switched on while
// the connect ran), else through the binder's pinned dial.
asio::awaitable<Result<std::unique_ptr<DialedStream>>> control_connect(SocketEndpoint addr) {
  // The state is read again after the connect, since pinning may be switched on during the wait. A
  // recorded descriptor makes the stream's destructor unpin it.
  if (platform::net_binder_pin_state() == platform::kPinStateUnpinned) {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(addr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Transport, ec.message());
    std::optional<int> pin;
    if (platform::net_binder_pin_state() != platform::kPinStateUnpinned) pin = sock.native_handle();
    co_return make_dialed_stream(std::move(sock), pin);
  }
  std::vector<tcp::endpoint> one;
  one.push_back(addr);
  auto sock = co_await platform::connect_pinned(std::move(one));
  if (!sock) co_return fail(ErrorKind::Transport, sock.error().text);
  const int fd = sock->native_handle();
  co_return make_dialed_stream(std::move(*sock), fd);
}

}  // namespace

// Connects within the time limit, then sends the dial token if the address calls for one, and only
// then hands out the stream. Each failure names the address. An early return destroys the stream,
// which unpins and closes the socket.
asio::awaitable<Result<std::unique_ptr<DialedStream>>> control_dial(SocketEndpoint addr, LanTimeouts timeouts) {
  const std::uint64_t started = monotonic_ms();
  const std::string where = socket_addr_text(addr);
  auto connected = co_await with_timeout(timeouts.connect, control_connect(addr));
  // Two layers are unpacked here: an empty outer result means the time ran out, and an inner error
  // means the connect itself failed.
  if (!connected) {
    co_return fail(ErrorKind::Transport,
                   fmt::format("connect control {}: no answer within {}s", where, bound_seconds_text(timeouts.connect)));
  }
  if (!*connected) co_return fail(ErrorKind::Transport, fmt::format("connect control {}: {}", where, connected->error().text));
  auto stream = std::move(**connected);
  log::debug(kLanTransportLogTarget, "control dial: connected",
             {{"scope", ip_scope_log_name(platform::classify_ip_scope(addr.address()))},
              {"port", addr.port()},
              {"ms", monotonic_ms() - started}});
  // Written before the caller gets the stream, so the token comes ahead of the first control line.
  if (auto token = platform::awdl_dial_token_check(ports::socket_addr_of(addr))) {
    auto w = co_await platform::awdl_loopback_write(*stream, *token);
    if (!w) co_return fail(ErrorKind::Transport, fmt::format("connect control {}: dial token: {}", where, w.error().text));
  }
  co_return stream;
}

asio::awaitable<Result<std::unique_ptr<LanControlLine>>> LanControlDialer::dial_control_transport(SocketEndpoint addr) const {
  auto stream = co_await control_dial(addr, timeouts_);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  (*stream)->set_no_delay();
  // Read before the stream is moved into the line; the order in which arguments are evaluated
  // would not guarantee it inside the call.
  const auto local = (*stream)->local_endpoint();
  co_return std::make_unique<LanControlLine>(std::move(*stream), std::nullopt, std::nullopt, local, timeouts_);
}

asio::awaitable<Result<std::unique_ptr<DialedStream>>> LanControlDialer::dial_control_stream(SocketEndpoint addr) const {
  auto stream = co_await control_dial(addr, timeouts_);
  if (stream) (*stream)->set_no_delay();
  co_return stream;
}

// ---- listening ---------------------------------------------------------

struct ControlListener::State {
  tcp::acceptor acceptor;
};

ControlListener::ControlListener(std::unique_ptr<State> state, LanTimeouts timeouts)
    : state_(std::move(state)), timeouts_(timeouts) {}
ControlListener::~ControlListener() = default;

Result<SocketEndpoint> ControlListener::local_addr() const {
  error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Transport, fmt::format("control local_addr: {}", ec.message()));
  return ep;
}

namespace {

// Accepts one connection and hands back its socket with the peer's address. Failing to set
// no-delay is ignored, since it affects only latency and is no reason to turn the connection away.
asio::awaitable<Result<std::pair<tcp::socket, SocketEndpoint>>> accept_one_control(tcp::acceptor& acceptor) {
  tcp::socket sock(acceptor.get_executor());
  SocketEndpoint peer;
  auto [ec] = co_await acceptor.async_accept(sock, peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, fmt::format("accept control: {}", ec.message()));
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::pair{std::move(sock), peer};
}

}  // namespace

asio::awaitable<Result<std::pair<std::unique_ptr<LanControlLine>, SocketEndpoint>>> ControlListener::accept_control_transport() {
  auto got = co_await accept_one_control(state_->acceptor);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // No pin is recorded for an accepted socket, so its destructor tells the binder nothing. The
  // peer's address goes back beside the line, not inside it.
  auto line = std::make_unique<LanControlLine>(make_dialed_stream(std::move(got->first), std::nullopt), std::nullopt,
                                               std::nullopt, std::nullopt, timeouts_);
  co_return std::pair{std::move(line), got->second};
}

asio::awaitable<Result<AcceptedControlStream>> ControlListener::accept_control_stream() {
  auto got = co_await accept_one_control(state_->acceptor);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto stream = make_dialed_stream(std::move(got->first), std::nullopt);
  auto local = stream->local_endpoint();
  co_return AcceptedControlStream{got->second, std::move(stream), local};
}

// Each step runs only if those before it succeeded, so the error reported is that of the first
// failing step. On failure the acceptor closes as it goes out of scope. Port 0 lets the system
// choose, and local_addr() then tells which port it took.
Result<std::unique_ptr<ControlListener>> bind_control_listener(asio::any_io_executor ex, SocketEndpoint addr,
                                                               LanTimeouts timeouts) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(addr.protocol(), ec);
  // Both options must be set before the bind to have an effect on it. Address reuse lets a
  // restarted listener take its port while old connections are still winding down, and the
  // IPv6-only option leaves the same port free for an IPv4 listener.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Transport, fmt::format("bind control {}: {}", socket_addr_text(addr), ec.message()));
  return std::make_unique<ControlListener>(std::make_unique<ControlListener::State>(ControlListener::State{std::move(acceptor)}),
                                           timeouts);
}

}  // namespace qv::lan
