/*
 * Brings a receiver up in a fixed order: data server, control listener, then the accept loop,
 * spawned last because it may run at once and needs everything before it in place. The handle and
 * the loop share one shutdown flag and one health object, so raising the flag is how a stop
 * reaches the loop. The slot judges a recorded receiver by that same flag, and so notices a stop
 * without being told.
 */
#include "core/services/sessions/receiver/receiver_lifecycle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/services/sessions/receiver/receiver_log_internal.h"
#include "core/transfer/session_error.h"
#include "core/transports/lan/control_net.h"
#include "core/services/nearby/path_probe.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/transport_provider.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::sessions {
namespace detail_receiver_lifecycle {

namespace asio = boost::asio;

// `ended` is set once the loop's frame, and with it every listener it held,
// is gone; a loop that never ran breaks the promise, which counts the same.
boost::asio::awaitable<void> run_accept_loop(ControlAcceptConfig cfg, std::shared_ptr<std::promise<void>> ended) {
  (void)co_await control_accept_loop(std::move(cfg));
  ended->set_value();
}

// The receiver's own "lan-host" candidate: the address it is bound to, or,
// bound to every interface, this device's LAN address; with the control port.
LanCandidates lan_host_candidates(const asio::ip::address& bound, std::uint16_t control_port) {
  // The address is looked up on each call, not once at start, so a LAN address that changes is
  // picked up. The list is empty when the receiver is bound to every interface and no local IPv4
  // is found.
  return [bound, control_port] {
    std::vector<wires::Candidate> out;
    std::optional<asio::ip::address> ip;
    if (!bound.is_unspecified()) {
      ip = bound;
    } else if (auto local = lan::probe_local_ipv4()) {
      ip = asio::ip::address_v4(*local);
    }
    if (ip) out.push_back(wires::Candidate{"lan-host", nearby::candidate_addr_text(ports::SocketEndpoint(*ip, control_port))});
    return out;
  };
}

}  // namespace detail_receiver_lifecycle

ReceiverHandle::ReceiverHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<lan::LanDataServer> server,
                               std::shared_ptr<ports::ListenerHealth> health,
                               std::shared_ptr<ReceiverRegistries> registries,
                               std::shared_future<void> accept_ended)
    : shutdown_(std::move(shutdown)), server_(std::move(server)), health_(std::move(health)),
      registries_(std::move(registries)), accept_ended_(std::move(accept_ended)) {}

// Does not wait for the accept task, so the control port may stay bound briefly afterwards;
// stop_and_release() is the call that waits.
ReceiverHandle::~ReceiverHandle() { stop(); }

void ReceiverHandle::stop() {
  std::lock_guard lock(stop_mu_);
  shutdown_->store(true, std::memory_order_release);
  // Moving the server out leaves server_ null, so a repeated stop, the destructor's included,
  // stops it only once. From then on data_addr() gives nullopt.
  if (auto s = std::move(server_)) s->stop();
}

void ReceiverHandle::stop_and_release() {
  stop();
  // Waits without stop_mu_, so other stop() calls are not held up. A runtime worker waiting here
  // could be the very thread the accept loop needs to finish. A handle built without a future has
  // nothing to wait on, hence valid().
  if (accept_ended_.valid()) accept_ended_.wait();
}

std::optional<ports::ListenerAddr> ReceiverHandle::data_addr() const {
  return server_ ? server_->listener_addr() : std::nullopt;
}
std::optional<ports::ListenerAddr> ReceiverHandle::control_addr() const { return health_->addr(); }

Result<std::unique_ptr<ReceiverHandle>> start_receiver(ReceiverStartInputs in) {
  namespace asio = boost::asio;
  auto started = in.transports->start_dataplane_server(in.bind_ip, in.data_port, in.tls_cert_der,
                                                       in.tls_key_der.clone(), crypto::ByteArray<32>{});
  if (!started) return std::unexpected(started.error());
  // From here every failure stops the data server again, so its port is free.
  auto server = started->server;
  auto stop_server = [&] { server->stop(); };

  // The admission context and its clock must be set by the caller, as both are dereferenced here.
  // The caller's own context is filled in place, not a copy.
  auto registries = std::make_shared<ReceiverRegistries>(*in.admission->clock);
  in.admission->registries = registries;
  in.admission->data = lan_receive_data_plane(server);
  if (in.admission->own_tls_fingerprint.empty()) in.admission->own_tls_fingerprint = server->tls_cert_fingerprint();

  boost::system::error_code ec;
  // Only a numeric address parses; a host name ends in InvalidArgument.
  const auto ip = asio::ip::make_address(in.bind_ip, ec);
  if (ec) {
    stop_server();
    return fail(ErrorKind::InvalidArgument, fmt::format("bind control {}: {}", in.bind_ip, ec.message()));
  }
  const ports::SocketEndpoint control_at(ip, in.control_port);
  const lan::LanControlNet net;
  auto listener = net.bind(in.executor, control_at);
  if (!listener) {
    stop_server();
    return std::unexpected(listener.error());
  }
  // Asked of the listener because a control_port of 0 lets the system pick: the candidate and the
  // health address below must carry the real port, not 0.
  auto local = (*listener)->local_addr();
  if (!local) {
    stop_server();
    return std::unexpected(local.error());
  }
  if (!in.admission->lan_candidates) {
    in.admission->lan_candidates = detail_receiver_lifecycle::lan_host_candidates(ip, local->port());
  }
  auto health = std::make_shared<ports::ListenerHealth>();
  health->set_addr(ports::ListenerAddr{local->address().to_string(), local->port()});
  auto shutdown = std::make_shared<std::atomic<bool>>(false);

  // Settled before the router context is built, so admission and router share the same mirrors.
  if (!in.admission->mirrors) in.admission->mirrors = in.mirrors;
  auto router = std::make_shared<RouterContext>(RouterContext{in.admission, in.pairing, in.admission->mirrors});
  ControlAcceptConfig cfg;
  cfg.listener = lan_accept_source(std::move(*listener));
  // Holds copies of the executor and net, since the accept loop may call it after start_receiver
  // has returned.
  cfg.bind = [ex = in.executor, net](const ports::SocketEndpoint& a) -> Result<std::unique_ptr<ControlAcceptSource>> {
    auto l = net.bind(ex, a);
    if (!l) return std::unexpected(l.error());
    return lan_accept_source(std::move(*l));
  };
  cfg.health = health;
  cfg.shutdown = shutdown;
  cfg.route = [router](AcceptedControl c, PreAdmissionGate::Ticket t) {
    return route_control_connection(std::move(c), std::move(t), router);
  };
  cfg.gate = std::make_shared<PreAdmissionGate>();
  cfg.bounds = in.admission->bounds;
  cfg.connections = in.executor;
  // The loop races its accepts against a timer: on a strand, as every task of
  // the runtime is.
  auto ended = std::make_shared<std::promise<void>>();
  // Taken before the promise moves into the coroutine, which then is its sole owner: if the task
  // is dropped unrun, the promise breaks and waiters wake.
  std::shared_future<void> accept_ended = ended->get_future().share();
  asio::co_spawn(asio::make_strand(in.executor),
                 detail_receiver_lifecycle::run_accept_loop(std::move(cfg), std::move(ended)), asio::detached);
  return std::make_unique<ReceiverHandle>(shutdown, server, health, registries, std::move(accept_ended));
}

namespace detail_receiver_lifecycle {
// A record without a shutdown flag counts as not running, so it never blocks a claim.
bool record_running(const std::optional<NearbyReceiverRecord>& held) {
  return held && held->shutdown && !held->shutdown->load(std::memory_order_acquire);
}
}  // namespace detail_receiver_lifecycle

bool NearbyReceiverSlot::running() const {
  return record_.with([](const std::optional<NearbyReceiverRecord>& held) {
    return detail_receiver_lifecycle::record_running(held);
  });
}

Status NearbyReceiverSlot::claim(NearbyReceiverRecord record) {
  // As in install: the replaced record (and the shell's listeners it holds)
  // is destroyed after the lock is released.
  std::optional<NearbyReceiverRecord> replaced(std::move(record));
  // Check and swap share one lock, so of two concurrent claims only one wins. An empty slot is
  // taken; a second claim fails while the flag is false; after stop() raises it, the next claim
  // succeeds. A refused claim leaves the held record untouched.
  return record_.with([&](std::optional<NearbyReceiverRecord>& held) -> Status {
    if (detail_receiver_lifecycle::record_running(held)) {
      return std::unexpected(session_error_into_core(SessionError(SessionErrorKind::NearbyReceiverRunning)));
    }
    std::swap(held, replaced);
    return {};
  });
}

// Listeners, download directory and receiver context stay empty in a record made this way.
Status NearbyReceiverSlot::claim(const ReceiverHandle& receiver) {
  NearbyReceiverRecord record;
  record.control_addr = receiver.control_addr();
  record.shutdown = receiver.shutdown_flag();
  record.registries = receiver.registries();
  return claim(std::move(record));
}

// Unlike claim(), replaces the record even while its receiver runs.
void NearbyReceiverSlot::install(NearbyReceiverRecord record) {
  // The replaced record (and the shell's listeners it holds) leaves the lock
  // by swap and is destroyed after the lock is released.
  std::optional<NearbyReceiverRecord> replaced(std::move(record));
  record_.with([&](std::optional<NearbyReceiverRecord>& held) { std::swap(held, replaced); });
}

Result<NearbyReceiverRecord> NearbyReceiverSlot::record() const {
  // Copied under the lock, so the caller's shared pointers stay valid if the slot is replaced
  // meanwhile. A stopped receiver's record is still returned; its shutdown flag tells.
  auto copy = record_.with([](const std::optional<NearbyReceiverRecord>& held) { return held; });
  if (!copy) return std::unexpected(session_error_into_core(SessionError(SessionErrorKind::NoNearbyReceiver)));
  return std::move(*copy);
}

Result<std::shared_ptr<ReceiverRegistries>> NearbyReceiverSlot::context() const {
  auto r = record();
  if (!r) return std::unexpected(std::move(r.error()));
  return r->registries;
}

}  // namespace qv::sessions
