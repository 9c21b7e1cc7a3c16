#include "core/session/ble_link_access/ble_link_access.h"

#include <string>
#include <utility>

#include "core/platform/runtime/safe_runtime.h"

namespace qv::session {
namespace {

// The reconnect and the link opener as one task, so one block_on covers both.
boost::asio::awaitable<Result<std::string>> ble_reconnect_then_open(std::shared_ptr<ports::BleLinkPort> ble,
                                                                    std::string device_id) {
  Result<std::string> peer_key = co_await ble->ble_transfer_reconnect(std::move(device_id));
  if (!peer_key) co_return peer_key;
  if (Status opened = co_await ble->send_link_opener(*peer_key); !opened) co_return std::unexpected(opened.error());
  co_return peer_key;
}

}  // namespace

BleLinkAccess::BleLinkAccess(std::shared_ptr<ports::BleLinkPort> ble, std::shared_ptr<ports::SignalUrlSource> friends,
                             std::shared_ptr<SafeRuntime> runtime)
    : ble_(std::move(ble)), friends_(std::move(friends)), runtime_(std::move(runtime)) {}

void BleLinkAccess::release_idle_peer_ble_link(std::string_view device_id) {
  const std::optional<ports::BleHandle> handle = ble_->lookup_ble_handle(device_id);
  if (!handle) return;
  const std::string peer_key = ble_->resolve_ble_peer_id(device_id);
  // The port reads the role under its lock and hands the byte back, so the
  // tear-down below runs with no lock held.
  const std::optional<std::uint8_t> role = ble_->ble_role_state(peer_key);
  if (role == ports::kBleRoleReleaseWire) ble_->teardown_ble_control_wire(*handle);
}

std::shared_ptr<ports::BleConnection> BleLinkAccess::ble_conn_for_handle(ports::BleHandle handle) {
  return ble_->ble_conn_for_handle(handle);
}

Result<std::shared_ptr<ports::BleConnection>> BleLinkAccess::ble_transfer_reconnect_sync(std::string_view device_id) {
  // Waiting here for a dial would hold a worker of the runtime that has to
  // land the link; tasks await the reconnect instead.
  if (SafeRuntime::on_runtime_worker())
    return fail(ErrorKind::Internal,
                "ble transfer reconnect: the blocking entry refuses a runtime worker (await the reconnect instead)");
  if (ble_->lookup_ble_handle(device_id)) {
    const std::string peer_key = ble_->resolve_ble_peer_id(device_id);
    if (auto raw = ble_->ble_raw_conn_for(peer_key)) return ble_->ble_conn_from_raw(peer_key, std::move(raw));
  }
  Result<std::string> peer_key = runtime_->block_on(ble_reconnect_then_open(ble_, std::string(device_id)));
  if (!peer_key) return std::unexpected(std::move(peer_key.error()));
  auto raw = ble_->ble_raw_conn_for(*peer_key);
  if (!raw) {
    return fail(ErrorKind::Transport, "ble transfer reconnect " + *peer_key + ": no live wire after connect");
  }
  return ble_->ble_conn_from_raw(*peer_key, std::move(raw));
}

bool BleLinkAccess::has_signal_url() const { return friends_->has_signal_url(); }

}  // namespace qv::session
