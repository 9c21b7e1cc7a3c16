#include "core/transports/lan/lan_tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <limits>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qv::lan {

namespace asio = boost::asio;
using asio::awaitable;
using ErrorCode = LanTlsStream::ErrorCode;

namespace {

// Each direction's buffer: one write slice with the overhead of its records
// (a header and a tag per 16 KiB), or the kernel's usual receive burst.
constexpr std::size_t kPairBuffer = LanTlsStream::kWriteSlice + 16 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How much of what is left of a write each send may take: all of it. Asio's
// own rule stops each send at 64 KiB and completes it through the scheduler
// before the next, so a slice cost five sends, five trips through the event
// loop, and its last records left as a small segment of their own; the
// kernel takes what its buffer has room for, the rest goes in the next send.
std::size_t all_at_once(const ErrorCode& ec, std::size_t) { return ec ? 0 : std::numeric_limits<std::size_t>::max(); }

// Holds the right to send and gives it back, and wakes a waiting half,
// however the coroutine that took it leaves (an exception of a cancelled wait
// included).
struct SendingScope {
  bool& flag;
  asio::steady_timer& done;
  SendingScope(bool& f, asio::steady_timer& d) : flag(f), done(d) { flag = true; }
  ~SendingScope() {
    flag = false;
    done.cancel();
  }
  SendingScope(const SendingScope&) = delete;
  SendingScope& operator=(const SendingScope&) = delete;
};

// SSL_get_error reads the thread's error queue, so nothing older may be left
// in it before a call whose failure is asked about. The queue is almost
// always empty: looking costs less than emptying it before every record.
void clear_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

LanTlsStream::LanTlsStream(asio::ip::tcp::socket& sock, SSL_CTX* ctx)
    : sock_(sock), flush_done_(sock.get_executor()) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) throw std::bad_alloc();
  BIO* inner = nullptr;
  if (BIO_new_bio_pair(&inner, kPairBuffer, &net_, kPairBuffer) != 1) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  SSL_set_bio(ssl_, inner, inner);
  // Partial writes let one slice fill the pair, go out and go on; the data
  // plane never renegotiates, so a write never has to wait for a read.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

LanTlsStream::~LanTlsStream() {
  SSL_free(ssl_);  // frees the inner half of the pair
  BIO_free(net_);
}

ErrorCode LanTlsStream::end_of_input() const {
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

ErrorCode LanTlsStream::failure_of(int ret) {
  const int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // The pair never reports an end of its own, so a failure with nothing
  // queued is the peer's TCP ending mid-record.
  if (code == 0) return end_of_input();
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

awaitable<ErrorCode> LanTlsStream::flush() {
  while (flushing_) {
    flush_done_.expires_at(asio::steady_timer::time_point::max());
    co_await flush_done_.async_wait(kTuple);
    // The other half's send ending and this wait being cancelled look alike.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  }
  // A send that failed may have put part of a record on the wire: nothing
  // sent after it could be read, so every later send fails the same way.
  if (send_failed_) co_return send_failed_;
  SendingScope scope(flushing_, flush_done_);
  for (;;) {
    char* at = nullptr;
    const int n = BIO_nread0(net_, &at);
    if (n <= 0) break;
    auto [ec, sent] =
        co_await asio::async_write(sock_, asio::buffer(at, static_cast<std::size_t>(n)), all_at_once, kTuple);
    if (ec) {
      send_failed_ = ec;
      co_return ec;
    }
    BIO_nread(net_, &at, n);  // these bytes are out: free their room
  }
  co_return ErrorCode{};
}

awaitable<ErrorCode> LanTlsStream::flush_unless_sending() {
  // A send in progress drains the pair to its end, what was added meanwhile
  // included; waiting for it here would tie this read to the other half.
  if (flushing_ || BIO_ctrl_pending(net_) == 0) co_return ErrorCode{};
  co_return co_await flush();
}

awaitable<ErrorCode> LanTlsStream::more_input() {
  if (input_ended_) co_return end_of_input();
  co_return co_await fill_in();
}

awaitable<ErrorCode> LanTlsStream::fill_in() {
  char* at = nullptr;
  const int room = BIO_nwrite0(net_, &at);
  // The library takes every byte it is given before it asks for more.
  if (room <= 0) co_return asio::ssl::error::unspecified_system_error;
  auto [ec, got] = co_await sock_.async_read_some(asio::buffer(at, static_cast<std::size_t>(room)), kTuple);
  if (got > 0) BIO_nwrite(net_, &at, static_cast<int>(got));
  if (ec == asio::error::eof) {
    input_ended_ = true;
    co_return ErrorCode{};
  }
  co_return ec;
}

awaitable<ErrorCode> LanTlsStream::handshake(Role role) {
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) co_return co_await flush();
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      if (auto ec = co_await flush()) co_return ec;
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (auto ec = co_await more_input()) co_return ec;
      continue;
    }
    const ErrorCode failed = failure_of(r);
    co_await flush();  // the alert that tells the peer why, if the library wrote one
    co_return failed;
  }
}

awaitable<std::pair<ErrorCode, std::size_t>> LanTlsStream::read_some(std::span<std::uint8_t> into) {
  wrote_since_read_ = false;
  if (read_failure_) co_return std::pair{std::exchange(read_failure_, {}), std::size_t{0}};
  for (;;) {
    std::size_t total = 0;
    ErrorCode failed;
    bool wants_write = false;
    while (total < into.size()) {
      clear_stale_errors();
      std::size_t got = 0;
      const int r = SSL_read_ex(ssl_, into.data() + total, into.size() - total, &got);
      if (r == 1) {
        total += got;
        continue;
      }
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_WANT_WRITE) {
        wants_write = true;
        break;
      }
      failed = failure_of(r);
      break;
    }
    if (total > 0) {
      read_failure_ = failed;
      co_return std::pair{ErrorCode{}, total};
    }
    if (failed) co_return std::pair{failed, std::size_t{0}};
    // What the library answers on its own (a key update) goes out first.
    if (auto ec = co_await flush_unless_sending()) co_return std::pair{ec, std::size_t{0}};
    if (wants_write) continue;
    if (auto ec = co_await more_input()) co_return std::pair{ec, std::size_t{0}};
  }
}

awaitable<std::pair<ErrorCode, std::size_t>> LanTlsStream::write_some(std::span<const std::uint8_t> from) {
  auto [ec, n] = co_await seal(from);
  if (ec) co_return std::pair{ec, n};
  co_return std::pair{co_await flush(), n};
}

awaitable<std::pair<ErrorCode, std::size_t>> LanTlsStream::write_some_held(std::span<const std::uint8_t> from) {
  const bool opens_a_message = !std::exchange(wrote_since_read_, true);
  auto [ec, n] = co_await seal(from);
  if (ec || (opens_a_message && BIO_ctrl_pending(net_) < kHoldLimit)) co_return std::pair{ec, n};
  co_return std::pair{co_await flush(), n};
}

// Up to a slice of `from` into records in the pair, sending only when the
// pair has no room left.
awaitable<std::pair<ErrorCode, std::size_t>> LanTlsStream::seal(std::span<const std::uint8_t> from) {
  const std::size_t take = std::min(from.size(), kWriteSlice);
  std::size_t done = 0;
  while (done < take) {
    clear_stale_errors();
    std::size_t wrote = 0;
    const int r = SSL_write_ex(ssl_, from.data() + done, take - done, &wrote);
    if (r == 1) {
      done += wrote;
      continue;
    }
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_WRITE) co_return std::pair{failure_of(r), done};
    if (auto ec = co_await flush()) co_return std::pair{ec, done};
  }
  co_return std::pair{ErrorCode{}, done};
}

awaitable<ErrorCode> LanTlsStream::write_all(std::span<const std::uint8_t> from) {
  while (!from.empty()) {
    auto [ec, n] = co_await write_some(from);
    if (ec) co_return ec;
    from = from.subspan(n);
  }
  co_return ErrorCode{};
}

awaitable<ErrorCode> LanTlsStream::shutdown() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_);
    if (r == 1) co_return co_await flush();
    if (auto ec = co_await flush()) co_return ec;
    // 0: ours is sent, the peer's has not come yet.
    if (r < 0) {
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) co_return failure_of(r);
      if (err == SSL_ERROR_WANT_WRITE) continue;
    }
    if (auto ec = co_await more_input()) co_return ec;
  }
}

}  // namespace qv::lan
