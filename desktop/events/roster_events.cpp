/*
 * Turns signed certificates into device views and sends them to the front end as JSON. A roster
 * update decodes the certificates, marks this device, works out needsUpdate and only then
 * serialises the list. The core is held just long enough to build the views, which own their data
 * and so remain valid after it is released. Single views and lists share one member writer, which
 * keeps their keys the same.
 */
#include "desktop/events/roster_events.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/services/enroll/peer_compat.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {
namespace {

// Writes members only; the caller opens and closes the object. This lets the same code serve a
// top-level object and an array element.
void write_view_members(JsonObjectWriter& w, const RosterDeviceView& v) {
  (void)w.u64_member("v", v.v);
  (void)w.string_member("deviceKey", v.device_key);
  (void)w.string_member("deviceId", v.device_id);
  (void)w.string_member("accountKey", v.account_key);
  (void)w.string_member("name", v.name);
  (void)w.string_member("deviceType", v.device_type);
  (void)w.i64_member("enrolledAt", v.enrolled_at);
  (void)w.bool_member("isSelf", v.is_self);
  (void)w.i64_member("last_active_at", v.last_active_at);
  (void)w.u64_member("last_active_at_rev", v.last_active_at_rev);
  (void)w.string_member("last_active_at_writer", v.last_active_at_writer);
  (void)w.opt_string_member("avatar", v.avatar);
  (void)w.opt_string_member("deviceTypeHint", v.device_type_hint);
  (void)w.opt_string_member("os", v.os);
  (void)w.bool_member("needsUpdate", v.needs_update);
}

}  // namespace

Result<RosterDeviceView> roster_view_from_cert(crypto::ByteView cert_body, bool is_self) {
  auto body = identity::decode_cert_body(cert_body);
  if (!body) return std::unexpected(std::move(body.error()));
  RosterDeviceView v;
  v.v = body->v;
  v.device_key = crypto::hex_lower(body->did);
  // The key and the id both derive from the same bytes: device_key is their plain hex, device_id
  // their key id.
  v.device_id = identity::key_id_hex(body->did);
  v.account_key = crypto::hex_lower(body->aid);
  v.name = std::move(body->name);
  v.device_type = std::move(body->type);
  v.enrolled_at = body->enrolled;
  v.is_self = is_self;
  return v;
}

// Reads is_self and device_id, so both must be set beforehand.
void complete_needs_update(RosterDeviceView& view, const enroll::PeerCompatRecord* compat) {
  if (view.is_self || compat == nullptr) {
    view.needs_update = false;
    return;
  }
  auto level = compat->peer_build_number(view.device_id);
  // No entry and an entry of 0 differ: a missing level gives false, level 0 gives true, and level
  // 7 gives false.
  view.needs_update = level && *level == 0;
}

Status write_roster_view(std::string& out, const RosterDeviceView& view) {
  JsonObjectWriter w(out);
  write_view_members(w, view);
  (void)w.close_object();
  return w.status();
}

Status write_roster_views(std::string& out, const std::vector<RosterDeviceView>& views) {
  auto w = JsonObjectWriter::array(out);
  for (const auto& v : views) {
    (void)w.open_object_element();
    write_view_members(w, v);
    (void)w.close_object();
  }
  (void)w.close_array();
  return w.status();
}

std::vector<RosterDeviceView> roster_event_views(const std::vector<identity::SignedCertBody>& roster,
                                                 const std::optional<std::string>& self_id,
                                                 const enroll::PeerCompatRecord* compat) {
  std::vector<RosterDeviceView> views;
  views.reserve(roster.size());
  for (const auto& cert : roster) {
    auto view = roster_view_from_cert(cert.body, false);
    if (!view) continue;  // an undecodable certificate is left out silently
    // Must come before the next call, which uses is_self to keep this device from being flagged.
    // Without a self id no view is marked as this device.
    view->is_self = self_id && *self_id == view->device_id;
    complete_needs_update(*view, compat);
    views.push_back(std::move(*view));
  }
  return views;
}

void ShellRosterListener::on_roster_updated(std::vector<identity::SignedCertBody> roster) {
  std::vector<RosterDeviceView> views;
  {
    // Holding the shared pointer keeps the core alive while the record obtained from it as a raw
    // pointer is in use. An empty source function is treated like a core that is gone.
    std::shared_ptr<RosterViewSource> core = source_ ? source_() : nullptr;
    std::optional<std::string> self_id = core ? core->self_device_id() : std::nullopt;
    views = roster_event_views(roster, self_id, core ? core->peer_compat() : nullptr);
  }  // the core is released before the emit
  emit_event_with(*app_, event::onRosterUpdated, [&](std::string& out) {
    std::string list;
    // The list is finished in its own string first, so a failure here returns before anything is
    // written to the event's buffer.
    if (auto s = write_roster_views(list, views); !s) return s;
    JsonObjectWriter w(out);
    (void)w.raw_member("roster", list);
    (void)w.close_object();
    return w.status();
  });
}

void ShellRosterListener::on_account_revoked(std::string account_id, std::string handle) {
  emit_event_with(*app_, event::onAccountRevoked, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("account_id", account_id);
    (void)w.string_member("handle", handle);
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace qv::desktop
