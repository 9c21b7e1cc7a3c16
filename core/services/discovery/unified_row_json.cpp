/*
 * Writes one device row as JSON by appending to the caller's string, so several rows can be built
 * up in one buffer. Two helpers write a key together with an optional text or a flag, while
 * numbers and enum names are written in place. The sequence of calls is the order of the keys in
 * the output.
 */
#include "core/services/discovery/unified_row_json.h"

#include "core/domain/json_object_writer.h"

namespace qv::discovery {

namespace {

// Only an absent value becomes null; a present but empty text is written as an empty string.
void row_json_opt(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  append_json_key(out, key);
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

void row_json_bool(std::string& out, std::string_view key, bool v) {
  append_json_key(out, key);
  out += v ? "true" : "false";
}

}  // namespace

void append_unified_row_json(std::string& out, const UnifiedDeviceRow& r, bool peer_needs_update) {
  out.push_back('{');
  // The flag marks the first member, and later keys leave it at its default. A member put ahead of
  // this one has to take the flag over.
  append_json_key(out, "key", true);
  append_json_string(out, r.key);
  row_json_opt(out, "device_id", r.device_id);
  row_json_opt(out, "display_name", r.display_name);
  row_json_opt(out, "device_type", r.device_type);
  row_json_opt(out, "os", r.os);
  row_json_bool(out, "on_lan", r.on_lan);
  row_json_bool(out, "on_ble", r.on_ble);
  row_json_bool(out, "on_server", r.on_server);
  row_json_opt(out, "lan_control_addr", r.lan_control_addr);
  row_json_opt(out, "ble_addr", r.ble_addr);
  row_json_opt(out, "ble_token", r.ble_token);
  row_json_bool(out, "paired", r.paired);
  row_json_bool(out, "same_account", r.same_account);
  append_json_key(out, "rssi");
  // Tests presence, not value: a reading of 0 is written as 0, and -60 as a bare number without
  // quotes.
  out += r.rssi ? std::to_string(*r.rssi) : "null";
  append_json_key(out, "tier");
  append_json_string(out, tier_name(r.tier));
  append_json_key(out, "link_state");
  append_json_string(out, link_state_name(r.link_state));
  row_json_opt(out, "failed_reason", r.failed_reason);
  row_json_opt(out, "friend_account_id", r.friend_account_id);
  append_json_key(out, "peer_radio_hint");
  if (auto h = peer_radio_hint_name(r.peer_radio_hint)) {
    append_json_string(out, *h);
  } else {
    out += "null";
  }
  row_json_bool(out, "peer_needs_update", peer_needs_update);
  out.push_back('}');
}

}  // namespace qv::discovery
