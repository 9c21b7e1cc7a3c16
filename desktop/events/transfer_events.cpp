/*
 * Turns transfer callbacks into named events with JSON payloads. A ShellSendListener method passes
 * its arguments to a free emitter, which gives emit_event_with a callback that writes one object
 * into a string through a JsonObjectWriter; the event name is picked by the method where the
 * emitter takes one, otherwise by the emitter. The callbacks capture by reference, so they can run
 * only while the emitter that made them has not returned. Most member results are discarded, and
 * the writer's status, read once the object is closed, is the callback's answer.
 */
#include "desktop/events/transfer_events.h"

#include "core/domain/command_error.h"
#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {
namespace {

// {"sessionId":..,"fileId":..} plus one number member.
void emit_session_file(AppHandle& app, std::string_view name, std::string_view sid, std::string_view fid,
                       std::string_view number_key = {}, std::uint64_t number = 0) {
  emit_event_with(app, name, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("sessionId", sid);
    (void)w.string_member("fileId", fid);
    // The key decides, not the number: a restored path at offset 0 still gets
    // "resumed_at_offset":0, while a dropped path or a completed file passes no key and gets the
    // two ids alone.
    if (!number_key.empty()) (void)w.u64_member(number_key, number);
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace

// The keys mix snake_case and camelCase, and a reader finds them by exact spelling, so evening
// them out changes the payload. The numbers go out as given; nothing here compares the committed
// offset with the total.
Status write_progress_payload(std::string& out, const sessions::TransferProgress& p) {
  JsonObjectWriter w(out);
  (void)w.string_member("sessionId", p.session_id);
  (void)w.string_member("fileId", p.file_id);
  (void)w.u64_member("committed_offset", p.committed_offset);
  (void)w.u64_member("total_size", p.total_size);
  (void)w.u64_member("bytesPerSec", p.bytes_per_sec);
  (void)w.close_object();
  return w.status();
}

Status write_guided_step_payload(std::string& out, std::string_view session_id, const sessions::GuidedStep& s) {
  JsonObjectWriter w(out);
  (void)w.string_member("sessionId", session_id);
  (void)w.string_member("lane", sessions::guided_lane_text(s.lane));
  (void)w.string_member("action", sessions::guided_action_text(s.action));
  (void)w.string_member("mechanism", sessions::mechanism_text(s.mechanism));
  (void)w.opt_string_member("grant", s.grant);
  (void)w.opt_string_member("reason", s.reason);
  (void)w.opt_string_member("peerName", s.peer_name);
  // Three outcomes: no answer yet writes null for both keys; an answer that accepts no lane writes
  // its text and a null path; an accepting answer writes its text and the lane's text. Both keys
  // are thus present in each case.
  if (s.peer_answer) {
    (void)w.string_member("peerAnswer", sessions::peer_answer_text(*s.peer_answer));
    if (auto lane = sessions::accepted_lane(*s.peer_answer)) {
      (void)w.string_member("peerAnsweredPath", sessions::guided_lane_text(*lane));
    } else {
      (void)w.null_member("peerAnsweredPath");
    }
  } else {
    (void)w.null_member("peerAnswer");
    (void)w.null_member("peerAnsweredPath");
  }
  (void)w.open_array_member("alternatives");
  // With no alternatives the loop adds nothing and the member is an empty array, not null.
  for (auto lane : s.alternatives) (void)w.string_element(sessions::guided_lane_text(lane));
  (void)w.close_array();
  if (s.internet_why) {
    (void)w.string_member("internetWhy", sessions::internet_why_text(*s.internet_why));
  } else {
    (void)w.null_member("internetWhy");
  }
  // The nested object has to be closed before the outer one, since both go through the same
  // writer. Without a summary the key stays, with null as its value.
  if (s.summary) {
    (void)w.open_object_member("summary");
    (void)w.u64_member("fileCount", s.summary->file_count);
    (void)w.u64_member("totalBytes", s.summary->total_bytes);
    (void)w.opt_string_member("firstName", s.summary->first_name);
    (void)w.close_object();
  } else {
    (void)w.null_member("summary");
  }
  (void)w.close_object();
  return w.status();
}

Status write_session_failed_payload(std::string& out, std::string_view session_id, QvError error) {
  JsonObjectWriter w(out);
  (void)w.string_member("sessionId", session_id);
  // A failed error member returns at once, before the outer object is closed, so `out` holds a
  // whole object only when the returned status is good.
  if (auto s = write_command_error_json(w, "error", command_error_from_qv_error(std::move(error))); !s) return s;
  (void)w.close_object();
  return w.status();
}

void emit_progress(AppHandle& app, std::string_view event_name, const sessions::TransferProgress& p) {
  emit_event_with(app, event_name, [&](std::string& out) { return write_progress_payload(out, p); });
}

void emit_session_failed(AppHandle& app, std::string_view event_name, std::string_view session_id, QvError error) {
  // The callback moves `error` into the payload writer, so it can give the real error on one run
  // only.
  emit_event_with(app, event_name,
                  [&](std::string& out) { return write_session_failed_payload(out, session_id, std::move(error)); });
}

void emit_transfer_blocked(AppHandle& app, std::string_view session_id, std::string_view reason, bool by_peer) {
  // No file id is written: blocking is told for the session as a whole.
  emit_event_with(app, event::onTransferBlocked, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("sessionId", session_id);
    (void)w.string_member("reason", reason);
    (void)w.string_member("side", by_peer ? "peer" : "this-device");
    (void)w.close_object();
    return w.status();
  });
}

void emit_transfer_resumed(AppHandle& app, std::string_view session_id, std::uint64_t offset) {
  // This offset stands under "offset" without a file id; the restored path's offset is a separate
  // event with the key "resumed_at_offset".
  emit_event_with(app, event::onTransferResumed, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("sessionId", session_id);
    (void)w.u64_member("offset", offset);
    (void)w.close_object();
    return w.status();
  });
}

void emit_guided_step(AppHandle& app, std::string_view session_id, const sessions::GuidedStep& s) {
  emit_event_with(app, event::onGuidedStep,
                  [&](std::string& out) { return write_guided_step_payload(out, session_id, s); });
}

void emit_transfer_cancelled(AppHandle& app, std::string_view session_id, bool by_peer) {
  // The near side is called "local" here but "this-device" in the blocked event, so a reader can't
  // share one comparison between the two.
  emit_event_with(app, event::onTransferCancelled, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member("sessionId", session_id);
    (void)w.string_member("by", by_peer ? "peer" : "local");
    (void)w.close_object();
    return w.status();
  });
}

// Like the other emitting methods, this dereferences app_ without a check, so the listener must be
// built with a non-null handle. The arguments are taken by value and live until the emitter
// returns, which keeps the views and references passed down valid.
void ShellSendListener::on_progress(sessions::TransferProgress progress) {
  emit_progress(*app_, event::onProgress, progress);
}
void ShellSendListener::on_path_dropped(std::string session_id, std::string file_id) {
  emit_session_file(*app_, event::onPathDropped, session_id, file_id);
}
void ShellSendListener::on_send_note(std::string) {}
void ShellSendListener::on_path_restored(std::string session_id, std::string file_id, std::uint64_t offset) {
  emit_session_file(*app_, event::onPathRestored, session_id, file_id, "resumed_at_offset", offset);
}
// The byte count is passed on as reported; the listener keeps no running total.
void ShellSendListener::on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes) {
  emit_session_file(*app_, event::onBytesSent, session_id, file_id, "bytes_sent", bytes);
}
void ShellSendListener::on_file_completed(std::string session_id, std::string file_id) {
  emit_session_file(*app_, event::onFileCompleted, session_id, file_id);
}
// The error is handed along by move from here to the payload writer, while the session id is only
// viewed.
void ShellSendListener::on_session_failed(std::string session_id, QvError error) {
  emit_session_failed(*app_, event::onSessionFailed, session_id, std::move(error));
}
void ShellSendListener::on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) {
  emit_transfer_blocked(*app_, session_id, reason, by_peer);
}
void ShellSendListener::on_transfer_resumed(std::string session_id, std::uint64_t offset) {
  emit_transfer_resumed(*app_, session_id, offset);
}
void ShellSendListener::on_guided_step(std::string session_id, sessions::GuidedStep step) {
  emit_guided_step(*app_, session_id, step);
}
void ShellSendListener::on_send_note_pair(std::string, std::string) {}
void ShellSendListener::on_transfer_cancelled(std::string session_id, bool by_peer) {
  emit_transfer_cancelled(*app_, session_id, by_peer);
}

}  // namespace qv::desktop
