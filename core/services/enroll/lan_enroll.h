// The local-network road of adding a device: the ports and bounds an offer
// and a join use (one value each, so tests in one process pass their own),
// the offer's TCP listener, and the joiner's stream to an offer: dialled
// within its bound, then the joiner exchange over it.
//
// Coroutines on the caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/raw_stream.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/enroll/joiner_exchange.h"
#include "core/services/enroll/enroll_timings.h"
#include "core/services/enroll/offer_task.h"

namespace qv::enroll {

// The offer's bound TCP listener.
class TcpOfferAcceptor final : public OfferAcceptor {
 public:
  struct State;
  explicit TcpOfferAcceptor(std::unique_ptr<State> state);
  ~TcpOfferAcceptor() override;
  boost::asio::awaitable<Result<std::optional<std::unique_ptr<ports::RawStream>>>> accept_within(
      std::chrono::milliseconds wait) override;
  std::uint16_t port() const;

 private:
  std::unique_ptr<State> state_;
};

// Binds the offer's listener to `addr`. A failure is logged and becomes
// PortInUse for the port asked for ("could not open the add-device session on
// port {} …").
Result<std::unique_ptr<TcpOfferAcceptor>> bind_offer_acceptor(boost::asio::any_io_executor ex, ports::SocketEndpoint addr);

// Opens a byte stream to an offer's listener.
using EnrollDial =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>>(ports::SocketEndpoint)>;
// The plain TCP dial (through the network binder when it pins sockets).
EnrollDial tcp_enroll_dial();

struct StreamJoin {
  const AddDeviceUrl& offer;
  const EnrollIdentity& identity;
  EnrollListener& listener;
  std::shared_ptr<JoinAbort> abort;
  JoinInstall install;
  EnrollDial dial;
  const WaitClock& clock;
  EnrollTimings timings;
};

// Dials the offer within `timings.connect`, runs the joiner exchange over the
// stream as "desktop", and reports the outcome to the listener. Transport
// "connect to the add-device offer at {addr}: no answer within {n}s",
// "connect to the add-device offer at {addr}: {}"; InvalidArgument "the
// add-device offer has no address".
boost::asio::awaitable<Result<JoinOutcome>> run_stream_join(StreamJoin j);

}  // namespace qv::enroll
