// TCP dials that honour the registered NetBinder.
//
// Each address is dialled on a fresh socket. When the pin state is not 2 the
// socket is first pinned to the thread's pin target; while the binder answers
// deferred the dial asks again every 25 ms, and once 500 ms have passed since
// the first ask it logs "pin to {} still deferred after {}ms — dialing unpinned"
// and goes on unpinned. Pin errors and long deferrals never fail a dial.
// A dial that is abandoned (its coroutine cancelled or destroyed) after its
// socket was pinned calls NetBinder::unpin before the socket is closed.
//
// Run from a coroutine on any executor; nothing here blocks a thread. Wrap in
// with_pin_target to dial on a network other than Wi-Fi.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/domain/error.h"
#include "core/platform/clocks.h"

namespace qv::platform {

// The bounds of the deferred-pin wait, replaceable by tests.
struct PinDialTiming {
  std::chrono::milliseconds retry_every{25};
  std::uint64_t give_up_after_ms = 500;
  const Clock* clock = nullptr;  // measures the give-up bound; system_clock() when null
};

// Dials `addresses` in order; the first connected stream is the result.
// Errors: InvalidArgument "could not resolve to any address" for an empty
// list; otherwise the last address's failure (Transport "connect to {addr}: ...");
// Cancelled when the dial is abandoned.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_pinned(
    std::vector<boost::asio::ip::tcp::endpoint> addresses, PinDialTiming timing = {});

// Dials `host`:`port`. A host starting with "[" is a bracketed IPv6 literal
// ("[fe80::1%eth0]") and is parsed without the resolver (InvalidArgument
// "invalid socket address: {text}" when it does not parse); any other host goes
// through the system resolver (Transport "resolve {host}: ..." when it fails).
// The pin state is sampled once, before resolving, and the addresses are
// dialled in the resolver's order as connect_pinned does.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> pinned_connect(std::string host, std::uint16_t port,
                                                                             PinDialTiming timing = {});

}  // namespace qv::platform
