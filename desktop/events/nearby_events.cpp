/*
 * Turns quick-share callbacks into front-end events by building one JSON object for each call and
 * handing it to the event bridge with the shared app handle. The writer appends to a string
 * declared before it, and the object has to be closed before that string is returned or emitted.
 * Most payloads go out as finished text; on_failed instead fills a buffer from the bridge, because
 * writing its nested error record can fail and that status has to travel back. No state is kept
 * between calls apart from the handle, so the callbacks do not depend on one another.
 */
#include "desktop/events/nearby_events.h"

#include "core/domain/command_error.h"
#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {
namespace nearby_events_detail {

// Serves the events whose payload is a single text member, such as {"lane":"ble"} for a lane that
// went down.
std::string one_member(std::string_view key, std::string_view value) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member(key, value);
  (void)w.close_object();
  return out;
}

}  // namespace nearby_events_detail

using nearby_events_detail::one_member;

// The expiry is written as a JSON number and the numeric code as a string, so a code such as
// "012345" keeps its leading zero.
std::string quick_share_card_json(const pairing::QuickShareCard& card) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("payload", card.payload);
  (void)w.string_member("numericCode", card.numeric_code);
  (void)w.u64_member("expiresAtMs", card.expires_at_ms);
  (void)w.close_object();
  return out;
}

void ShellQuickShareListener::on_armed(const pairing::QuickShareCard& card) {
  emit_event_json(*app_, event::onQuickShareArmed, quick_share_card_json(card));
}

void ShellQuickShareListener::on_disarmed(pairing::QuickShareDisarmReason reason) {
  emit_event_json(*app_, event::onQuickShareDisarmed, one_member("reason", pairing::quick_share_text(reason)));
}

void ShellQuickShareListener::on_lane_down(pairing::QuickShareLane lane) {
  emit_event_json(*app_, event::onQuickShareLaneDown, one_member("lane", pairing::quick_share_text(lane)));
}

void ShellQuickShareListener::on_established(const std::string& peer_device_id) {
  emit_event_json(*app_, event::onQuickShareEstablished, one_member("peer_device_id", peer_device_id));
}

void ShellQuickShareListener::on_sas_ready(const std::vector<std::string>& sas) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.open_array_member("sas");
  // Words are appended in vector order, and an empty vector still gives the "sas" key with an
  // empty array.
  for (const auto& s : sas) (void)w.string_element(s);
  (void)w.close_array();
  (void)w.close_object();
  emit_event_json(*app_, event::onQuickShareSasReady, out);
}

void ShellQuickShareListener::on_failed(const std::string& window_id, pairing::QuickShareFailure reason,
                                        const QvError& error) {
  emit_event_with(*app_, event::onQuickShareFailed, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("window_id", window_id);
    (void)w.string_member("reason", pairing::quick_share_text(reason));
    // Leaving early returns the nested record's own error and leaves the object unclosed, so the
    // status is what tells the caller that the buffer is not whole JSON.
    if (auto s = write_command_error_json(w, "error", command_error_from_qv_error(error)); !s) return s;
    (void)w.close_object();
    return w.status();
  });
}

void ShellQuickShareListener::on_done(const std::string& peer_device_id, std::uint32_t file_count) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("peer_device_id", peer_device_id);
  (void)w.u64_member("file_count", file_count);
  (void)w.close_object();
  emit_event_json(*app_, event::onQuickShareDone, out);
}

void ShellQuickShareListener::on_session_ended(const std::string& peer_device_id, const std::string& peer_name,
                                               pairing::QuickShareEndReason reason) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("peer_device_id", peer_device_id);
  (void)w.string_member("peer_name", peer_name);
  (void)w.string_member("reason", pairing::quick_share_text(reason));
  (void)w.close_object();
  emit_event_json(*app_, event::onQuickShareSessionEnded, out);
}

}  // namespace qv::desktop
