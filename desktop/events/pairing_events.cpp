/*
 * Reports the progress of a pairing twice: as a line on standard error and as a front-end event.
 * In every callback the console line is written before the event is emitted. Payloads made of two
 * texts come from id_payload, the SAS event adds its word array itself, and a failure is written
 * through the bridge's buffer so that an error in the nested record can be returned.
 */
#include "desktop/events/pairing_events.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/domain/command_error.h"
#include "core/domain/json_object_writer.h"
#include "core/wires/pairing/pairing_error.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {
namespace detail_pairing_events {

// The line is an argument and not the format string, so a percent sign in an id or error message
// is printed as it stands.
void console(const std::string& line) { std::fprintf(stderr, "[quorvane/ble] %s\n", line.c_str()); }

// Takes key, value, key, value, all of the same type; the first pair is written first, which fixes
// the key order of the payload.
std::string id_payload(std::string_view first_key, std::string_view first, std::string_view second_key,
                       std::string_view second) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member(first_key, first);
  (void)w.string_member(second_key, second);
  (void)w.close_object();
  return out;
}

}  // namespace detail_pairing_events

using namespace detail_pairing_events;

void ShellPairingListener::on_sas_ready(const std::string& pairing_id, const std::string& device_id,
                                        const std::vector<std::string>& sas) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("pairing_id", pairing_id);
  (void)w.string_member("device_id", device_id);
  (void)w.open_array_member("sas");
  for (const auto& s : sas) (void)w.string_element(s);
  (void)w.close_array();
  (void)w.close_object();
  // Logs only how many words there are, for example "(4 words)"; the words themselves go into the
  // event alone.
  console(fmt::format("pairing SAS ready: pairing_id={} device_id={} ({} words)", pairing_id, device_id, sas.size()));
  emit_event_json(*app_, event::onPairingSasReady, out);
}

void ShellPairingListener::on_waiting(const std::string& pairing_id, const std::string& device_id) {
  console(fmt::format("pairing WAITING for peer confirm: pairing_id={} device_id={}", pairing_id, device_id));
  emit_event_json(*app_, event::onPairingWaiting, id_payload("pairing_id", pairing_id, "device_id", device_id));
}

void ShellPairingListener::on_verified(const std::string& pairing_id, const std::string& device_id) {
  console(fmt::format("pairing VERIFIED: pairing_id={} device_id={}", pairing_id, device_id));
  emit_event_json(*app_, event::onPairingVerified, id_payload("pairing_id", pairing_id, "device_id", device_id));
}

void ShellPairingListener::on_failed(const std::string& pairing_id, const pairing::PairingError& error) {
  // Converted once, before both uses, so the console line and the event describe the same error.
  const QvError core_error = wires::pairing::into_qv_error(error);
  console(fmt::format("pairing FAILED: pairing_id={} reason={}", pairing_id, debug_qv_error(core_error)));
  // The reason is the error record the front end reads for every failure.
  emit_event_with(*app_, event::onPairingFailed, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("pairing_id", pairing_id);
    // On failure the object stays unclosed and the record's error is returned in place of the
    // writer's status.
    if (auto s = write_command_error_json(w, "reason", command_error_from_qv_error(core_error)); !s) return s;
    (void)w.close_object();
    return w.status();
  });
}

// The first id here is the device, not a pairing, because this event has no pairing id. The state
// is forwarded as text, for example "pair-lost".
void ShellPairingListener::on_state_changed(const std::string& device_id, const std::string& state) {
  console(fmt::format("pairing STATE changed: device_id={} state={}", device_id, state));
  emit_event_json(*app_, event::onPairingStateChanged, id_payload("device_id", device_id, "state", state));
}

}  // namespace qv::desktop
