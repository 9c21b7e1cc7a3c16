// A request's bytes on a connection: the deadline each step runs under, the
// head and the ordinary body read within it, and the reply and the close
// written within it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/domain/saturating.h"
#include "core/transports/lan/server_runtime_internal.h"

namespace qv::lan {

// Outlives the guard, so a watch still winding down finds no socket.
struct SrvDeadline::Shared {
  Shared(tcp::socket* s, const WaitClock& c) : sock(s), clock(c) {}
  tcp::socket* sock;
  const WaitClock& clock;
  std::uint64_t generation = 0;  // a watch of an older step does nothing
  std::uint64_t deadline = 0;
  std::optional<std::uint64_t> stall;
  std::uint64_t last_progress = 0;
  // Set only by a watch that closes the socket, and reset by the next arm; disarming keeps it.
  bool expired = false;
  std::shared_ptr<asio::cancellation_signal> stop;
};

SrvDeadline::SrvDeadline(tcp::socket& sock, const WaitClock& clock) : shared_(std::make_shared<Shared>(&sock, clock)) {}

void SrvDeadline::arm_at(std::uint64_t deadline_ms, std::optional<std::chrono::milliseconds> stall) {
  // The old watch reads these same fields, so it must go stale before they change, or two watches
  // would act on the new deadline.
  stop_watch();
  auto& sh = *shared_;
  sh.deadline = deadline_ms;
  sh.stall = stall ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(stall->count())) : std::nullopt;
  sh.last_progress = now();
  sh.expired = false;
  auto stop = std::make_shared<asio::cancellation_signal>();
  sh.stop = stop;
  // The completion handler keeps the signal alive while the watch uses its slot.
  asio::co_spawn(sh.sock->get_executor(), watch(shared_, sh.generation),
                 asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) {}));
}

void SrvDeadline::progress() { shared_->last_progress = now(); }

std::function<void()> SrvDeadline::closer(std::shared_ptr<const bool> live) const {
  return [sh = shared_, ex = shared_->sock->get_executor(), live = std::move(live)] {
    asio::post(ex, [sh, live] {
      if (!*live || sh->sock == nullptr) return;
      error_code ignored;
      sh->sock->cancel(ignored);
      sh->sock->close(ignored);
    });
  };
}

bool SrvDeadline::expired() const { return shared_->expired; }

std::uint64_t SrvDeadline::now() const { return shared_->clock.mono_ms(); }

std::uint64_t SrvDeadline::after(std::chrono::milliseconds d) const {
  const auto n = now();
  const auto add = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return add_saturating(n, add);
}

SrvDeadline::~SrvDeadline() {
  stop_watch();
  shared_->sock = nullptr;
}

// The earlier of the step's deadline and the end of the stall. With a deadline of 9000, a stall of
// 500 and progress at 1400 this gives 1900; with progress at 8800 it gives 9000, so progress never
// moves a step past its deadline.
std::uint64_t SrvDeadline::due(const Shared& sh) {
  if (!sh.stall) return sh.deadline;
  const std::uint64_t idle_end = add_saturating(sh.last_progress, *sh.stall);
  return std::min(sh.deadline, idle_end);
}

awaitable<void> SrvDeadline::watch(std::shared_ptr<Shared> sh, std::uint64_t generation) {
  for (;;) {
    co_await sh->clock.sleep_until(due(*sh));
    // The sleep may also end for a step that was replaced or disarmed; then the fields belong to a
    // newer step or the socket is gone, so nothing is touched.
    if (sh->generation != generation || sh->sock == nullptr) co_return;
    // Progress since the sleep began moves a stall's end on.
    if (sh->clock.mono_ms() < due(*sh)) continue;
    // Set before the close, so the read this makes fail can tell a passed deadline from a peer
    // that ended.
    sh->expired = true;
    error_code ignored;
    sh->sock->cancel(ignored);
    sh->sock->close(ignored);
    co_return;
  }
}

void SrvDeadline::stop_watch() {
  auto& sh = *shared_;
  // The signal alone is not enough: a watch whose sleep has already ended can no longer be
  // cancelled out of it, and the new generation makes it return.
  ++sh.generation;
  if (auto stop = std::exchange(sh.stop, nullptr)) stop->emit(asio::cancellation_type::terminal);
}

namespace {

// Each piece of at most kWriteChunk gets the whole of `d` anew, so a long reply may take longer
// than `d` in all. Empty input returns true without arming.
awaitable<bool> srv_write_all(SrvTlsStream& s, SrvDeadline& g, std::chrono::milliseconds d, crypto::ByteView bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(kWriteChunk, bytes.size() - at);
    g.arm(d);
    const error_code ec = co_await s.write_all(bytes.subspan(at, n));
    g.disarm();
    if (ec) co_return false;
    at += n;
  }
  co_return true;
}

}  // namespace

awaitable<void> srv_close_now(SrvTlsStream& s) {
  error_code ec = co_await s.shutdown();
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> srv_close_sequence(SrvTlsStream& s, SrvDeadline& g, std::chrono::milliseconds d) {
  g.arm(d);
  co_await srv_close_now(s);
  g.disarm();
}

awaitable<void> srv_linger_close(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b, std::uint64_t unread) {
  co_await srv_close_sequence(s, g, b.shutdown);
  auto& sock = s.socket();
  // A deadline that passed during the close sequence has closed the socket, and there is nothing
  // left to drain.
  if (!sock.is_open()) co_return;
  // The sender's records are dropped unopened: our half is closed already.
  std::array<std::uint8_t, kReadChunk> sink{};
  g.arm_at(body_deadline_ms(g.now(), unread, b.body_whole), b.body_read);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    g.progress();
  }
  g.disarm();
}

awaitable<bool> srv_write_response(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b, const LanResponse& r) {
  const auto head = response_head(r.status, r.body.size());
  // A small reply goes out as one record in one send.
  if (r.body.size() <= kWriteChunk) {
    crypto::Bytes whole(head.begin(), head.end());
    whole.insert(whole.end(), r.body.begin(), r.body.end());
    co_return co_await srv_write_all(s, g, b.write_chunk, whole);
  }
  if (!co_await srv_write_all(s, g, b.write_chunk, crypto::as_bytes(head))) co_return false;
  if (!co_await srv_write_all(s, g, b.write_chunk, r.body)) co_return false;
  co_return true;
}

// `head` may run past the terminator into the body. No path here disarms, so the deadline still
// runs on return and the caller must replace or disarm it.
awaitable<SrvHeadEnd> srv_read_head(SrvTlsStream& s, SrvDeadline& g, std::vector<std::uint8_t>& buf,
                                    std::optional<std::chrono::milliseconds> whole_from_first, std::string& head,
                                    std::size_t& term) {
  head.clear();
  head.reserve(1024);
  for (;;) {
    if (head.size() >= 4) {
      term = head.find("\r\n\r\n");
      if (term != std::string::npos) co_return SrvHeadEnd::Head;
    }
    // Comes after the search, so a head whose terminator arrives in the read that passes the limit
    // is still accepted.
    if (head.size() > kMaxHeadBytes) co_return SrvHeadEnd::Failed;
    auto [ec, n] = co_await s.read_some(std::span(buf.data(), buf.size()));
    if (ec || n == 0) {
      // A peer may drop TCP without the TLS close notification, which shows as stream_truncated;
      // before the first byte that counts as a quiet end too. After a byte, or once the deadline
      // passed, it is a failure.
      const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || n == 0;
      co_return head.empty() && ended && !g.expired() ? SrvHeadEnd::Quiet : SrvHeadEnd::Failed;
    }
    // Only at the first byte: arming at every read would let a dripping peer hold the connection
    // on.
    if (head.empty() && whole_from_first) g.arm(*whole_from_first);
    head.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

awaitable<bool> srv_read_body(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b,
                              std::vector<std::uint8_t>& buf, LanRequest& req) {
  auto& body = req.body;
  // The head's read may have brought the whole body, and a length of 0 is met at once; the
  // deadline is then left as the caller had it.
  if (body.size() >= req.content_length) co_return true;
  // The deadline is worked out from the whole declared length, the bytes already here included,
  // and is set once; progress only moves the stall's end.
  g.arm_at(body_deadline_ms(g.now(), req.content_length, b.body_whole), b.body_read);
  body.reserve(static_cast<std::size_t>(req.content_length));
  while (body.size() < req.content_length) {
    auto [ec, n] = co_await s.read_some(std::span(buf.data(), buf.size()));
    if (ec || n == 0) co_return false;
    g.progress();
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  g.disarm();
  co_return true;
}

}  // namespace qv::lan
