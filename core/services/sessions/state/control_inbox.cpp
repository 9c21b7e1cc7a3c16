/*
 * Sorts the lines read from a shared control wire into one queue per open file. The file that wins
 * try_start_reading reads the wire and passes each line to route, which queues it for its owner or
 * leaves it to the reader. The others collect theirs with take, woken by the change counter. One
 * mutex guards the queues, the reading flag and the counter.
 */
#include "core/services/sessions/state/control_inbox.h"

#include <variant>

namespace qv::sessions {
namespace detail_control_inbox {

// The file a line is about, when it is about one.
const std::string* file_of(const wires::ControlMessage& line) {
  if (const auto* p = std::get_if<wires::Progress>(&line)) return &p->file_id;
  if (const auto* v = std::get_if<wires::FileVerified>(&line)) return &v->file_id;
  if (const auto* f = std::get_if<wires::FileFailed>(&line)) return &f->file_id;
  return nullptr;
}

}  // namespace detail_control_inbox

// Needs mu_ held, so that counts are published in rising order.
void ControlInbox::bump_locked() { changed_.publish(++changes_); }

void ControlInbox::open(const std::string& file_id) {
  std::lock_guard lock(mu_);
  // Opening a file twice keeps the lines already queued.
  kept_.try_emplace(file_id);
}

void ControlInbox::close(const std::string& file_id) {
  std::lock_guard lock(mu_);
  kept_.erase(file_id);
}

std::optional<wires::ControlMessage> ControlInbox::take(const std::string& file_id) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(file_id);
  if (it == kept_.end() || it->second.empty()) return std::nullopt;
  wires::ControlMessage line = std::move(it->second.front());
  it->second.pop_front();
  return line;
}

bool ControlInbox::route(const std::string& reader_file_id, const wires::ControlMessage& line) {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<wires::Cancel>(line)) {
    bool kept = false;
    for (auto& [file, lines] : kept_) {
      // With A, B and C open and A reading, B and C each get a copy, and false tells A to act on
      // it too.
      if (file == reader_file_id) continue;
      lines.push_back(line);
      kept = true;
    }
    if (kept) bump_locked();
    return false;
  }
  const std::string* file = detail_control_inbox::file_of(line);
  if (file == nullptr || *file == reader_file_id) return false;
  auto it = kept_.find(*file);
  // False here means that nobody kept the line, not that it belongs to the reader.
  if (it == kept_.end()) return false;
  it->second.push_back(line);
  bump_locked();
  return true;
}

bool ControlInbox::try_start_reading() {
  std::lock_guard lock(mu_);
  if (reading_) return false;
  reading_ = true;
  return true;
}

void ControlInbox::end_reading() {
  std::lock_guard lock(mu_);
  reading_ = false;
  // Wakes the waiters, so that one of them can take over the wire.
  bump_locked();
}

}  // namespace qv::sessions
