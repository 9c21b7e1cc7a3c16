/*
 * Opens TCP connections as coroutines, tying each socket to a network before it connects. Both
 * entry points end in dial_list, which tries the addresses in order through dial_one; that opens a
 * socket, has pin_for_dial ask the binder, and then connects. Ordinary failures move on to the
 * next address, while a cancellation ends the whole dial. The two differ in when the pin state is
 * read: connect_pinned reads it before each address, pinned_connect once before the name lookup.
 */
#include "core/platform/net_bind/pinned_connect.h"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/log_targets.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/platform/net_bind/net_binder_internal.h"

namespace qv::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// IPv6 addresses get brackets so that the port's colon stands apart, as in "[::1]:80".
std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The reverse of net_binder_pin_state: 2 becomes nullopt, meaning no pin step at all; 0 and 1
// become the target.
std::optional<PinTarget> target_of(std::uint8_t pin_state) {
  if (pin_state == kPinStateUnpinned) return std::nullopt;
  return static_cast<PinTarget>(pin_state);
}

// Forgets the pin of a dial's socket unless disarmed. Declared after the
// socket in the dial's frame, so it runs before the socket is closed, also when
// the frame is destroyed while suspended.
class UnpinOnAbandon {
 public:
  UnpinOnAbandon() = default;
  UnpinOnAbandon(const UnpinOnAbandon&) = delete;
  UnpinOnAbandon& operator=(const UnpinOnAbandon&) = delete;
  ~UnpinOnAbandon() {
    if (binder_) binder_->unpin(fd_);
  }
  // Keeps the very binder that made the pin, so the unpin reaches it even if another one is
  // registered in the meantime.
  void arm(std::shared_ptr<NetBinder> binder, int fd) {
    binder_ = std::move(binder);
    fd_ = fd;
  }
  void disarm() { binder_.reset(); }

 private:
  std::shared_ptr<NetBinder> binder_;
  int fd_ = -1;
};

// Pins `sock` to `target`, asking again while the binder defers. Returns false
// when the wait was cancelled.
asio::awaitable<bool> pin_for_dial(tcp::socket& sock, PinTarget target, const PinDialTiming& timing,
                                   UnpinOnAbandon& guard) {
  // Fetched once, so retries go to the same binder. If it was unregistered after the pin state was
  // read, the dial goes ahead unpinned.
  auto binder = registered_net_binder();
  if (!binder) co_return true;
  const Clock& clock = timing.clock ? *timing.clock : system_clock();
  const std::uint64_t first = clock.mono_ms();
  asio::steady_timer timer(sock.get_executor());
  for (;;) {
    switch (detail::pin_with(*binder, sock.native_handle(), target)) {
      case detail::PinAttempt::Pinned:
        guard.arm(binder, sock.native_handle());
        co_return true;
      case detail::PinAttempt::Unpinned:
        co_return true;
      case detail::PinAttempt::Deferred:
        break;
    }
    // Checked after an attempt, so the binder is asked at least once even with a limit of 0. With
    // a limit of 500 ms and a retry every 200 ms, attempts fall at about 0, 200, 400 and 600 ms,
    // and the last one gives up. Giving up still returns true: the dial continues without a pin.
    if (clock.mono_ms() - first >= timing.give_up_after_ms) {
      log::warn(kNetBindLogTarget, fmt::format("pin to {} still deferred after {}ms \u2014 dialing unpinned",
                                               pin_target_name(target), timing.give_up_after_ms));
      co_return true;
    }
    timer.expires_after(timing.retry_every);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer reports an error when the wait is cancelled; false tells dial_one to stop rather
    // than connect.
    if (ec) co_return false;
  }
}

// Sorts an exception into the error kinds dial_list tells apart: an aborted operation becomes
// Cancelled and ends the dial, while other system errors become Transport and let the next address
// be tried.
QvError from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const boost::system::system_error& se) {
    // A cancelled coroutine throws at its next suspension.
    if (se.code() == asio::error::operation_aborted) return QvError(ErrorKind::Cancelled);
    return QvError(ErrorKind::Transport, fmt::format("dial: {}", se.code().message()));
  } catch (const std::exception& ex) {
    return QvError(ErrorKind::Internal, fmt::format("dial: {}", ex.what()));
  } catch (...) {
    return QvError(ErrorKind::Internal, "dial: unknown exception");
  }
}

// One address on a fresh socket; pinned first when `target` is set.
asio::awaitable<Result<tcp::socket>> dial_one(tcp::endpoint ep, std::optional<PinTarget> target,
                                              PinDialTiming timing) {
  tcp::socket sock(co_await asio::this_coro::executor);
  UnpinOnAbandon guard;
  std::exception_ptr thrown;
  try {
    error_code ec;
    // Opened explicitly, because the pin needs a descriptor and has to be in place before the
    // connect starts.
    sock.open(ep.protocol(), ec);
    if (ec) co_return fail(ErrorKind::Transport, fmt::format("open socket for {}: {}", endpoint_text(ep), ec.message()));
    if (target && !co_await pin_for_dial(sock, *target, timing, guard)) co_return fail(ErrorKind::Cancelled);
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return fail(ErrorKind::Cancelled);  // the guard unpins
    // From here on the destructor no longer calls unpin, so a connected socket keeps its pin when
    // it is moved to the caller.
    guard.disarm();
    if (ec) co_return fail(ErrorKind::Transport, fmt::format("connect to {}: {}", endpoint_text(ep), ec.message()));
    co_return std::move(sock);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return fail(from_exception(std::move(thrown)));
}

// `sampled` is the pin state to use for every address, or nullopt to read it
// afresh before each one.
asio::awaitable<Result<tcp::socket>> dial_list(std::vector<tcp::endpoint> addresses,
                                               std::optional<std::uint8_t> sampled, PinDialTiming timing) {
  // Without this check an empty list would fall through the loop and return a blank error.
  if (addresses.empty()) co_return fail(ErrorKind::InvalidArgument, "could not resolve to any address");
  QvError last;
  for (const auto& ep : addresses) {
    // Read on whichever thread runs this step, because the pin target is thread-local.
    const std::uint8_t state = sampled ? *sampled : net_binder_pin_state();
    auto r = co_await dial_one(ep, target_of(state), timing);
    // Cancelled must not count as a failed address, or a cancelled dial would go on to the next
    // one.
    if (r || r.error().kind == ErrorKind::Cancelled) co_return r;
    // Only the latest failure is kept: if the first address refuses and the second times out, the
    // caller sees the timeout.
    last = std::move(r.error());
  }
  co_return fail(std::move(last));
}

// "[addr]:port" with an IPv6 address (a zone suffix allowed) and a decimal port.
std::optional<tcp::endpoint> parse_bracketed(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  const auto close = text.find(']');
  // In "[::1]:80" the bracket closes at 4, the colon must be at 5 and the port starts at 6.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
  const std::string_view port_text = text.substr(close + 2);
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range check
  // below.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  error_code ec;
  const auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_pinned(std::vector<tcp::endpoint> addresses, PinDialTiming timing) {
  // The addresses move into dial_list's own frame, so the caller's vector need not outlive the
  // call.
  return dial_list(std::move(addresses), std::nullopt, timing);
}

asio::awaitable<Result<tcp::socket>> pinned_connect(std::string host, std::uint16_t port, PinDialTiming timing) {
  // Sampled before the lookup suspends, so a change of binder or pin target during the lookup does
  // not alter the choice for these addresses.
  const std::uint8_t state = net_binder_pin_state();
  std::vector<tcp::endpoint> addresses;
  // A bracketed host is taken as an IPv6 literal and skips the resolver: "[::1]" with port 443 is
  // parsed as "[::1]:443". An unbracketed literal goes through the resolver below.
  if (host.starts_with('[')) {
    const std::string joined = fmt::format("{}:{}", host, port);
    auto ep = parse_bracketed(joined);
    if (!ep) co_return fail(ErrorKind::InvalidArgument, fmt::format("invalid socket address: {}", joined));
    addresses.push_back(*ep);
  } else {
    std::exception_ptr thrown;
    try {
      tcp::resolver resolver(co_await asio::this_coro::executor);
      error_code ec;
      // numeric_service makes the resolver take the port text as a number instead of looking up a
      // service name.
      auto results = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return fail(ErrorKind::Cancelled);
      if (ec) co_return fail(ErrorKind::Transport, fmt::format("resolve {}: {}", host, ec.message()));
      for (const auto& entry : results) addresses.push_back(entry.endpoint());
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) co_return fail(from_exception(std::move(thrown)));
  }
  co_return co_await dial_list(std::move(addresses), state, timing);
}

}  // namespace qv::platform
