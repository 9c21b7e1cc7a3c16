/*
 * Turns the core's enrollment callbacks into front-end events. Each method passes emit_event_with
 * a function that writes the payload into the string it is given and returns the writer's status,
 * so a payload that could not be written is reported to the bridge. Those functions capture the
 * method's arguments by reference and must therefore run before the method returns. The listeners
 * hold nothing but the app handle and keep no record of earlier calls, so the enroll id is what
 * ties the events of one enrollment together.
 */
#include "desktop/events/enroll_events.h"

#include "core/domain/command_error.h"
#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"
#include "desktop/events/roster_events.h"

namespace qv::desktop {

void ShellEnrollListener::on_sas_ready(const std::string& enroll_id, const std::vector<std::string>& sas) {
  emit_event_with(*app_, event::onSasReady, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("enrollId", enroll_id);
    (void)w.open_array_member("sas");
    // The words keep the order they were given in, which the page needs to show the same sequence.
    for (const auto& word : sas) (void)w.string_element(word);
    (void)w.close_array();
    (void)w.close_object();
    return w.status();
  });
}

void ShellEnrollListener::on_enrollment_completed(const std::string& enroll_id,
                                                  const identity::SignedCertBody& device_cert) {
  // The view comes from the certificate alone: what no certificate carries
  // (activity, avatar, update need) keeps its empty value.
  auto view = roster_view_from_cert(device_cert.body, true);
  // Leaves before anything is emitted, so the page hears nothing of this completion.
  if (!view) return;
  emit_event_with(*app_, event::onEnrollmentCompleted, [&](std::string& out) {
    // The view is first written as JSON text of its own and then embedded raw, which makes
    // deviceCert an object. As a string member it would arrive as quoted text.
    std::string cert;
    // A failed view is returned before the payload is begun, so out is still untouched.
    if (auto s = write_roster_view(cert, *view); !s) return s;
    JsonObjectWriter w(out);
    (void)w.string_member("enrollId", enroll_id);
    (void)w.raw_member("deviceCert", cert);
    (void)w.close_object();
    return w.status();
  });
}

void ShellEnrollListener::on_enrollment_failed(const std::string& enroll_id, const QvError& error) {
  emit_event_with(*app_, event::onEnrollmentFailed, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("enrollId", enroll_id);
    // Here the enroll id is already in out, so a failure leaves a partial payload that only the
    // returned status marks as unusable.
    if (auto s = write_command_error_json(w, "error", command_error_from_qv_error(error)); !s) return s;
    (void)w.close_object();
    return w.status();
  });
}

// The reason is passed on as a plain string, unlike a failure, whose "error" member is an object
// with a code.
void ShellEnrollListener::on_enrollment_aborted(const std::string& enroll_id, const std::string& reason) {
  emit_event_with(*app_, event::onEnrollmentAborted, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("enrollId", enroll_id);
    (void)w.string_member("reason", reason);
    (void)w.close_object();
    return w.status();
  });
}

void ShellEnrollListener::on_enrollment_invite(const std::string& enroll_id, const std::string& offerer_name,
                                               const std::string& offerer_device_type,
                                               const std::string& offerer_account_id) {
  emit_event_with(*app_, event::onEnrollmentInvite, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("enrollId", enroll_id);
    (void)w.string_member("offererName", offerer_name);
    (void)w.string_member("offererDeviceType", offerer_device_type);
    (void)w.string_member("offererAccountId", offerer_account_id);
    (void)w.close_object();
    return w.status();
  });
}

void ShellEnrollOfferSeenListener::on_offer_seen(const std::string& enroll_id, const std::string& enrolled_device_address,
                                                 const std::string& enrolled_display_name) {
  emit_event_with(*app_, event::onEnrollOfferSeen, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("enrollId", enroll_id);
    (void)w.string_member("enrolledDeviceAddress", enrolled_device_address);
    (void)w.string_member("enrolledDisplayName", enrolled_display_name);
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace qv::desktop
