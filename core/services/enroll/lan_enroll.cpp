/*
 * Supplies the TCP ends of an enrollment: the listener an offer accepts on, the dial, and a
 * joiner's whole run over one stream. run_stream_join takes the address from the offer, dials
 * through the given hook, wraps the stream in a carrier and hands it to run_joiner_exchange. Each
 * of its returns goes through `end`, so the listener hears one ending whether the address, the
 * dial or the exchange failed.
 */
#include "core/services/enroll/lan_enroll.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/enroll/enroll_stream.h"
#include "core/transports/lan/control_net.h"

namespace qv::enroll {
namespace detail_lan_enroll {

namespace asio = boost::asio;
constexpr std::string_view kLanEnrollLog = "qv::svc::enroll";

}  // namespace detail_lan_enroll

struct TcpOfferAcceptor::State {
  std::unique_ptr<lan::ControlListener> listener;
  std::uint16_t port = 0;
};

TcpOfferAcceptor::TcpOfferAcceptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the header only declares State, and a unique_ptr needs the complete type to
// destroy it.
TcpOfferAcceptor::~TcpOfferAcceptor() = default;

std::uint16_t TcpOfferAcceptor::port() const { return state_->port; }

boost::asio::awaitable<Result<std::optional<std::unique_ptr<ports::RawStream>>>> TcpOfferAcceptor::accept_within(
    std::chrono::milliseconds wait) {
  using Accepted = std::optional<std::unique_ptr<ports::RawStream>>;
  auto accept = state_->listener->accept_control_stream();
  auto got = co_await with_timeout(wait, std::move(accept));
  // Running out of time is not a failure: the caller gets an empty optional and may accept again,
  // while a listener error is returned as one.
  if (!got) co_return Accepted{};
  if (!*got) co_return std::unexpected(std::move(got->error()));
  (*got)->stream->set_no_delay();
  co_return Accepted{std::move((*got)->stream)};
}

Result<std::unique_ptr<TcpOfferAcceptor>> bind_offer_acceptor(boost::asio::any_io_executor ex, ports::SocketEndpoint addr) {
  using namespace detail_lan_enroll;
  auto bound = lan::bind_control_listener(std::move(ex), addr);
  // Joins the bind and the address lookup into one result, so a single branch handles both
  // failures and `*bound` is valid after it.
  Result<ports::SocketEndpoint> local = bound ? (*bound)->local_addr() : std::unexpected(bound.error());
  if (!local) {
    log::warn(kLanEnrollLog, "enrollment offer listener bind failed", {{"port", addr.port()}, {"err", local.error().text}});
    return enroll_fail(EnrollErrorKind::PortInUse, std::to_string(addr.port()));
  }
  auto state = std::make_unique<TcpOfferAcceptor::State>();
  state->listener = std::move(*bound);
  // Taken from the bound socket, not from `addr`: asking for port 0 lets the system choose, and
  // this is the port it chose.
  state->port = local->port();
  return std::make_unique<TcpOfferAcceptor>(std::move(state));
}

EnrollDial tcp_enroll_dial() {
  return [](ports::SocketEndpoint addr) -> boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> {
    // The join's own bound is the one that counts; the dial's is only a floor.
    lan::LanTimeouts timeouts;
    timeouts.connect = std::chrono::hours(1);
    auto dialed = co_await lan::control_dial(addr, timeouts);
    if (!dialed) co_return std::unexpected(std::move(dialed.error()));
    (*dialed)->set_no_delay();
    co_return std::unique_ptr<ports::RawStream>(std::move(*dialed));
  };
}

boost::asio::awaitable<Result<JoinOutcome>> run_stream_join(StreamJoin j) {
  const std::string id = crypto::hex_lower(j.offer.enroll_id);
  auto end = [&](Result<JoinOutcome> r) {
    report_join_outcome(r, j.listener, id);
    return r;
  };
  std::optional<ports::SocketEndpoint> addr;
  if (j.offer.address) addr = ports::socket_endpoint_of(*j.offer.address);
  // An offer without an address and one whose address yields no endpoint end the same way. Past
  // this line `j.offer.address` is known to be set.
  if (!addr) co_return end(fail(ErrorKind::InvalidArgument, "the add-device offer has no address"));
  const std::string where = j.offer.address->to_string();
  // An absolute time on the join's own clock: at 50,000 ms with the default bound of 10,000 the
  // dial has until 60,000.
  const std::uint64_t deadline = j.clock.mono_ms() + static_cast<std::uint64_t>(j.timings.connect.count());
  auto dialing = j.dial(*addr);
  auto dialed = co_await with_timeout(j.clock, deadline, std::move(dialing));
  // The outer layer is empty when the deadline passed; the inner one holds the dial's own error.
  // They are told apart so that the message says which happened.
  if (!dialed) {
    co_return end(fail(ErrorKind::Transport, fmt::format("connect to the add-device offer at {}: no answer within {}s",
                                                         where, lan::bound_seconds_text(j.timings.connect))));
  }
  if (!*dialed) {
    co_return end(fail(ErrorKind::Transport,
                       fmt::format("connect to the add-device offer at {}: {}", where, dialed->error().text)));
  }
  auto carrier = stream_enroll_carrier(std::make_unique<EnrollStream>(std::move(**dialed)));
  // The exchange holds the carrier by reference, so `carrier` stays a local here until the run is
  // over. `install_after_ack` is left empty: the install comes before the ack, and a lost ack
  // still counts as a join.
  JoinerExchange x{*carrier, j.offer, j.identity, "desktop", "desktop", j.listener, j.abort, std::move(j.install)};
  auto run = run_joiner_exchange(std::move(x));
  Result<JoinOutcome> r = co_await std::move(run);
  co_return end(std::move(r));
}

}  // namespace qv::enroll
