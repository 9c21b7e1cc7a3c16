/*
 * Keeps one mux session at a time over the registered platform link and swaps it whenever a bridge
 * is opened or lanes are served. Opening binds two loopback listeners, arms a dialing session with
 * them under one token and returns the addresses and token to dial with; serving starts a session
 * that connects the peer's lanes to the local listeners instead. Both read the link from the slot
 * afresh, and the replaced session is shut down explicitly, because its running tasks hold
 * references that would otherwise keep it alive.
 */
#include "core/transports/awdl_mux/awdl_bridge_core.h"

#include <boost/asio/this_coro.hpp>

#include "core/domain/crypto/random.h"
#include "core/obs/log.h"

namespace qv::awdl_mux {

CoreAwdlBridge::CoreAwdlBridge(AwdlLocalListeners local, platform::PlatformStreamSlot& slot, AwdlSessionOptions options)
    : local_(std::move(local)), slot_(slot), options_(options) {}

CoreAwdlBridge::~CoreAwdlBridge() { close_awdl_session(); }

Result<std::shared_ptr<ports::PlatformStream>> CoreAwdlBridge::awdl_link_registered() const {
  auto link = slot_.current();
  if (!link) return fail(ErrorKind::Transport, "awdl: no platform link is registered");
  return link;
}

bool CoreAwdlBridge::platform_link_present() const { return awdl_link_registered().has_value(); }

void CoreAwdlBridge::install_awdl_session(std::shared_ptr<AwdlMuxSession> session) {
  // Only the pointer swap happens under the lock; the old session's shutdown, which takes that
  // session's own locks, runs after it is released.
  std::shared_ptr<AwdlMuxSession> old = current_.with([&](auto& slot) { return std::exchange(slot, std::move(session)); });
  if (old) old->shutdown();
}

boost::asio::awaitable<Result<platform::AwdlDialable>> CoreAwdlBridge::open_awdl_bridge() {
  auto link = awdl_link_registered();
  if (!link) co_return fail(link.error());
  auto ex = co_await boost::asio::this_coro::executor;
  // Everything that can fail comes before the new session is opened, so a failed bind or address
  // lookup leaves the current session in place.
  auto control = bind_awdl_loopback_lane(ex);
  if (!control) co_return fail(control.error());
  auto data = bind_awdl_loopback_lane(ex);
  if (!data) co_return fail(data.error());
  platform::AwdlDialable out;
  out.token = crypto::random_array<16>();  // the system's random source does not fail
  // The addresses are read now because arm() takes the listeners away.
  auto control_at = awdl_loopback_lane_address(**control);
  if (!control_at) co_return fail(control_at.error());
  auto data_at = awdl_loopback_lane_address(**data);
  if (!data_at) co_return fail(data_at.error());
  out.control = *control_at;
  out.data = *data_at;
  // No local listeners are passed, which makes this a dialing session: it refuses lanes opened by
  // the peer.
  auto session = AwdlMuxSession::open(ex, std::move(*link), std::nullopt, options_);
  session->arm(std::move(*control), LaneEndpointKind::Control, out.token);
  session->arm(std::move(*data), LaneEndpointKind::Data, out.token);
  install_awdl_session(std::move(session));
  log::info(kAwdlLogTarget, "awdl bridge dialable on " + out.control.to_string() + " (control) and " +
                                out.data.to_string() + " (data)");
  co_return out;
}

boost::asio::awaitable<Status> CoreAwdlBridge::serve_awdl_lanes() {
  auto link = awdl_link_registered();
  if (!link) co_return fail(link.error());
  auto ex = co_await boost::asio::this_coro::executor;
  // Passing local_ makes this the answering side. Success means the session is installed, not that
  // a lane has connected.
  install_awdl_session(AwdlMuxSession::open(ex, std::move(*link), local_, options_));
  co_return Status{};
}

void CoreAwdlBridge::close_awdl_session() {
  // Leaves null behind, so closing again, or destroying the bridge after a close, does nothing.
  std::shared_ptr<AwdlMuxSession> old = current_.with([](auto& slot) { return std::exchange(slot, nullptr); });
  if (old) old->shutdown();
}

std::shared_ptr<AwdlMuxSession> CoreAwdlBridge::current_session() const {
  // Returns a shared copy, which stays usable after the bridge replaces the session, though it may
  // be shut down by then.
  return current_.with([](const auto& slot) { return slot; });
}

std::shared_ptr<CoreAwdlBridge> make_core_awdl_bridge(std::uint16_t control_port, std::uint16_t data_port) {
  return std::make_shared<CoreAwdlBridge>(
      AwdlLocalListeners{ports::SocketAddr{"127.0.0.1", control_port}, ports::SocketAddr{"127.0.0.1", data_port}});
}

}  // namespace qv::awdl_mux
