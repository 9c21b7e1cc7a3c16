/*
 * Turns the discovery listeners' calls into front-end events and writes their JSON payloads. The
 * unified listener adds one thing the row lacks, whether the peer needs an update, which it looks
 * up in the core's compatibility record at the moment of the event. The nearby and visibility
 * listeners use only what they are handed. The payload writers are free functions without state,
 * so a command can build the same JSON as the events.
 */
#include "desktop/events/device_list_events.h"

#include "core/domain/command_error.h"
#include "core/domain/json_object_writer.h"
#include "core/services/discovery/unified_row_json.h"
#include "core/services/enroll/peer_compat.h"
#include "core/session/core_session.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {

// Both the record and the row's device id are needed for a lookup, so a row without an id never
// asks for an update.
bool unified_peer_needs_update(const discovery::UnifiedDeviceRow& row, const enroll::PeerCompatRecord* compat) {
  if (!compat || !row.device_id) return false;
  const auto level = compat->peer_build_number(*row.device_id);
  // An unknown build number is not a zero: a recorded 0 gives true, a recorded 7 gives false, and
  // a device with no entry gives false too.
  return level && *level == 0;
}

std::string unified_rows_json(const std::vector<discovery::UnifiedDeviceRow>& rows,
                              const enroll::PeerCompatRecord* compat) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The comma goes before each element but the first, so no rows give [] and two rows give
    // [a,b].
    if (i) out.push_back(',');
    discovery::append_unified_row_json(out, rows[i], unified_peer_needs_update(rows[i], compat));
  }
  out.push_back(']');
  return out;
}

std::string unified_device_payload(const discovery::UnifiedDeviceRow& row, const enroll::PeerCompatRecord* compat) {
  std::string out = "{\"device\":";
  discovery::append_unified_row_json(out, row, unified_peer_needs_update(row, compat));
  out.push_back('}');
  return out;
}

// Carries the row key rather than a device id, since a row's device id is optional.
std::string unified_lost_payload(std::string_view key) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("key", key);
  (void)w.close_object();
  return out;
}

// A device without an os still gets the member, as null, so the page finds the same six keys each
// time.
std::string nearby_appeared_payload(const discovery::NearbyDevice& d) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.open_object_member("device");
  (void)w.string_member("device_id", d.device_id);
  (void)w.string_member("display_name", d.display_name);
  (void)w.string_member("device_type", d.device_type);
  (void)w.string_member("advertised_tls_cert_fp", d.advertised_tls_cert_fp);
  (void)w.string_member("control_addr", d.control_addr);
  (void)w.opt_string_member("os", d.os);
  (void)w.close_object();
  (void)w.close_object();
  return out;
}

std::string nearby_lost_payload(std::string_view device_id) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("device_id", device_id);
  (void)w.close_object();
  return out;
}

std::string nearby_visibility_payload(bool visible) {
  return visible ? R"({"visible":true})" : R"({"visible":false})";
}

Status write_nearby_stopped_payload(std::string& out, QvError error) {
  JsonObjectWriter w(out);
  // The error becomes an object under "reason"; a Transport error with the text "socket gone"
  // gives the code "Transport", that message and an errorCode. If writing it fails, the status is
  // returned at once and out is not a complete payload.
  if (auto s = write_command_error_json(w, "reason", command_error_from_qv_error(std::move(error))); !s) return s;
  (void)w.close_object();
  return w.status();
}

void ShellUnifiedListener::emit_row(std::string_view name, const discovery::UnifiedDeviceRow& row) {
  // A core already dropped does not stop the event: the flag is then false.
  const auto core = core_.lock();
  // The local core handle must outlive this call: it keeps the session, and with it the record
  // behind the pointer, alive while the payload is built.
  emit_event_json(*app_, name, unified_device_payload(row, core ? &core->peer_compat() : nullptr));
}

void ShellUnifiedListener::on_device_appeared(const discovery::UnifiedDeviceRow& row) {
  emit_row(event::onUnifiedDeviceAppeared, row);
}

void ShellUnifiedListener::on_device_updated(const discovery::UnifiedDeviceRow& row) {
  emit_row(event::onUnifiedDeviceUpdated, row);
}

void ShellUnifiedListener::on_device_lost(const std::string& key) {
  emit_event_json(*app_, event::onUnifiedDeviceLost, unified_lost_payload(key));
}

void ShellNearbyDiscoveryListener::on_device_appeared(const discovery::NearbyDevice& device) {
  emit_event_json(*app_, event::onNearbyDeviceAppeared, nearby_appeared_payload(device));
}

void ShellNearbyDiscoveryListener::on_device_lost(const std::string& device_id) {
  emit_event_json(*app_, event::onNearbyDeviceLost, nearby_lost_payload(device_id));
}

void ShellNearbyDiscoveryListener::on_discovery_stopped(const QvError& error) {
  // The error is copied into the writer's by-value parameter, so the caller's const object stays
  // as it was.
  emit_event_with(*app_, event::onNearbyDiscoveryStopped,
                  [&](std::string& out) { return write_nearby_stopped_payload(out, error); });
}

void ShellVisibilityListener::on_visibility_changed(bool visible) {
  emit_event_json(*app_, event::onNearbyVisibilityChanged, nearby_visibility_payload(visible));
}

}  // namespace qv::desktop
