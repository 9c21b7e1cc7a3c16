/*
 * Turns each listener call of a send or a receive into one JSON object and writes its text to the
 * LineWriter the listener was given. Small builders make an ordered object that starts with
 * "event", the calls add their members, and text_of makes the single line. Both directions use the
 * same builders for progress, guided steps, blocks, resumes and cancels, so those lines have the
 * same shape. The send listener also keeps the completed file ids, under a mutex of its own.
 * done_line and failed_line only return text; their caller writes it.
 */
#include "testing/qv-peer/peer_lines.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/domain/command_error.h"
#include "core/domain/crypto/hex.h"

namespace qv::peer {
namespace detail_peer_lines {

// Members stay in the order they are written.
using json = nlohmann::ordered_json;

// An indent of -1 keeps the object on one line, and a newline inside a value is escaped, so no
// value can split the line. With the replace handler an ill-formed byte, such as the last one of
// "bad\xff", becomes U+FFFD; the default handler would throw out of a listener call.
std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json event(std::string_view name) { return json{{"event", name}}; }

json progress_json(std::string_view name, const sessions::TransferProgress& p) {
  json j = event(name);
  j["session_id"] = p.session_id;
  j["file_id"] = p.file_id;
  j["total_size"] = p.total_size;
  j["committed_offset"] = p.committed_offset;
  j["committed_sealed_offset"] = p.committed_sealed_offset;
  j["committed_block_index"] = p.committed_block_index;
  j["bytes_per_sec"] = p.bytes_per_sec;
  return j;
}

// Parsed back from its text so that the error nests as an object and not as a quoted string; the
// ordered type keeps the members as that text has them.
json error_json(const QvError& e) { return json::parse(command_error_object_json(command_error_from_qv_error(e))); }

json step_json(std::string_view session_id, const sessions::GuidedStep& s) {
  json j = event("guided_step");
  j["session_id"] = session_id;
  j["lane"] = sessions::guided_lane_text(s.lane);
  j["action"] = sessions::guided_action_text(s.action);
  j["mechanism"] = sessions::mechanism_text(s.mechanism);
  // A step without a reason has no "reason" member at all, not a null one.
  if (s.reason) j["reason"] = *s.reason;
  return j;
}

// flag_name becomes the key of the last member: ("transfer_cancelled", "s", "by_peer", true) gives
// {"event":"transfer_cancelled","session_id":"s","by_peer":true}.
json session_flag(std::string_view name, std::string_view session_id, std::string_view flag_name, bool flag) {
  json j = event(name);
  j["session_id"] = session_id;
  j[std::string(flag_name)] = flag;
  return j;
}

// The calls both directions share, written the same either way.
std::string blocked_line(std::string_view session_id, std::string_view reason, bool by_peer) {
  json j = session_flag("transfer_blocked", session_id, "by_peer", by_peer);
  j["reason"] = reason;
  return text_of(j);
}
std::string resumed_line(std::string_view session_id, std::uint64_t offset) {
  // The braces become an object only because each entry is a pair that starts with a string; one
  // entry of another shape would turn the whole list into an array.
  return text_of({{"event", "transfer_resumed"}, {"session_id", session_id}, {"offset", offset}});
}
std::string cancelled_line(std::string_view session_id, bool by_peer) {
  return text_of(session_flag("transfer_cancelled", session_id, "by_peer", by_peer));
}

}  // namespace detail_peer_lines

using namespace detail_peer_lines;

std::shared_ptr<LineWriter> stdout_lines() {
  return std::make_shared<LineWriter>([](const std::string& line) {
    // These three calls make one whole line only because LineWriter runs them under its lock. Two
    // writers from stdout_lines have separate locks, so listeners that print together must share
    // one. The flush matters on a pipe, where stdout is block buffered and a reader would
    // otherwise wait.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
}

void JsonSendListener::on_progress(sessions::TransferProgress progress) {
  lines_->write(text_of(progress_json("progress", progress)));
}
void JsonSendListener::on_path_dropped(std::string session_id, std::string file_id) {
  lines_->write(text_of({{"event", "path_dropped"}, {"session_id", session_id}, {"file_id", file_id}}));
}
void JsonSendListener::on_send_note(std::string note) {
  lines_->write(text_of({{"event", "send_note"}, {"note", note}}));
}
void JsonSendListener::on_path_restored(std::string session_id, std::string file_id, std::uint64_t offset) {
  lines_->write(
      text_of({{"event", "path_restored"}, {"session_id", session_id}, {"file_id", file_id}, {"offset", offset}}));
}
void JsonSendListener::on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes) {
  lines_->write(text_of({{"event", "bytes_sent"}, {"session_id", session_id}, {"file_id", file_id}, {"bytes", bytes}}));
}
void JsonSendListener::on_file_completed(std::string session_id, std::string file_id) {
  {
    // Recorded before the line goes out, so whoever reacts to the line already finds the id in
    // completed_files. The lock is dropped before the write. A repeated id is printed again but
    // kept once.
    std::lock_guard l(mu_);
    completed_.insert(file_id);
  }
  lines_->write(text_of({{"event", "file_completed"}, {"session_id", session_id}, {"file_id", file_id}}));
}
void JsonSendListener::on_session_failed(std::string session_id, QvError error) {
  lines_->write(text_of({{"event", "session_failed"}, {"session_id", session_id}, {"error", error_json(error)}}));
}
void JsonSendListener::on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) {
  lines_->write(blocked_line(session_id, reason, by_peer));
}
void JsonSendListener::on_transfer_resumed(std::string session_id, std::uint64_t offset) {
  lines_->write(resumed_line(session_id, offset));
}
void JsonSendListener::on_guided_step(std::string session_id, sessions::GuidedStep step) {
  lines_->write(text_of(step_json(session_id, step)));
}
void JsonSendListener::on_send_note_pair(std::string first, std::string second) {
  lines_->write(text_of({{"event", "send_note_pair"}, {"first", first}, {"second", second}}));
}
void JsonSendListener::on_transfer_cancelled(std::string session_id, bool by_peer) {
  lines_->write(cancelled_line(session_id, by_peer));
}
// Returns a copy made under the lock, so the caller can walk it while more files complete.
std::set<std::string> JsonSendListener::completed_files() const {
  std::lock_guard l(mu_);
  return completed_;
}

void JsonReceiveListener::on_incoming_session(sessions::IncomingSession session) {
  json j = event("incoming_session");
  j["session_id"] = session.session_id;
  j["sender_device_id"] = session.sender_device_id;
  j["sender_name"] = session.sender_name;
  j["state"] = sessions::session_state_text(session.state);
  // An explicit array, so a session with no files prints [] and not null.
  json files = json::array();
  for (const auto& f : session.files) {
    files.push_back({{"file_id", crypto::hex_lower(f.file_id)}, {"file_name", f.file_name}, {"size", f.size}});
  }
  j["files"] = std::move(files);
  // Built in one pass: the ids come from a map, each once, and an ordered
  // object searches its keys on every insert by name.
  json::object_t offsets;
  offsets.reserve(session.committed_offsets.size());
  for (const auto& [id, offset] : session.committed_offsets) offsets.emplace_back(id, offset);
  // Built from an object_t, so a session with no offsets prints {} and not null.
  j["committed_offsets"] = json(std::move(offsets));
  lines_->write(text_of(j));
}
void JsonReceiveListener::on_incoming_progress(sessions::TransferProgress progress) {
  lines_->write(text_of(progress_json("incoming_progress", progress)));
}
void JsonReceiveListener::on_incoming_file_completed(std::string session_id, std::string file_id,
                                                     std::string saved_path) {
  lines_->write(text_of(
      {{"event", "incoming_file_completed"}, {"session_id", session_id}, {"file_id", file_id}, {"saved_path", saved_path}}));
}
void JsonReceiveListener::on_receive_note(std::string note) {
  lines_->write(text_of({{"event", "receive_note"}, {"note", note}}));
}
void JsonReceiveListener::on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) {
  lines_->write(blocked_line(session_id, reason, by_peer));
}
void JsonReceiveListener::on_transfer_resumed(std::string session_id, std::uint64_t offset) {
  lines_->write(resumed_line(session_id, offset));
}
void JsonReceiveListener::on_guided_step(std::string session_id, sessions::GuidedStep step) {
  lines_->write(text_of(step_json(session_id, step)));
}
void JsonReceiveListener::on_incoming_session_failed(std::string session_id, QvError error) {
  lines_->write(
      text_of({{"event", "incoming_session_failed"}, {"session_id", session_id}, {"error", error_json(error)}}));
}
void JsonReceiveListener::on_transfer_cancelled(std::string session_id, bool by_peer) {
  lines_->write(cancelled_line(session_id, by_peer));
}

std::string done_line(std::uint64_t bytes, double secs, const std::optional<std::string>& lane,
                      const std::optional<std::string>& pair) {
  // Has no "event" member: "done" is what tells this line from the listener lines. lane and pair
  // are independent, and one that is not set is left out.
  json j = {{"done", true}, {"bytes", bytes}, {"secs", secs}};
  if (lane) j["lane"] = *lane;
  if (pair) j["pair"] = *pair;
  return text_of(j);
}

std::string failed_line(const QvError& error) { return text_of({{"done", false}, {"error", error_json(error)}}); }

}  // namespace qv::peer
