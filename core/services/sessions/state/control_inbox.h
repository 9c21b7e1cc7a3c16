// ControlInbox: the lines of a send's control wire that one reader took for
// another file. Several files of a send wait on the one wire at once (one
// uploading while earlier ones wait for their verdicts); one of them reads
// at a time, and a line addressed to another file that is still under way
// is kept for that file instead of dropped. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/watch.h"
#include "core/wires/control/control_message.h"

namespace qv::sessions {

class ControlInbox {
 public:
  // Lines for `file_id` are kept from now until `close` drops them.
  void open(const std::string& file_id);
  void close(const std::string& file_id);
  // The oldest line kept for the file.
  std::optional<wires::ControlMessage> take(const std::string& file_id);
  // Keeps `line` for the open file it is addressed to, when that is not the
  // reader's own; a cancel is kept for every open file but the reader's and
  // still given to the reader. True when the line was kept and the reader has
  // nothing to do with it.
  bool route(const std::string& reader_file_id, const wires::ControlMessage& line);
  // The wire has one reader at a time: true when the caller now is it.
  bool try_start_reading();
  void end_reading();
  // Changes with every kept line and every end of a read: a waiter takes
  // its subscriber before it looks, so nothing lands unseen in between.
  platform::WatchSubscriber<std::uint64_t> subscribe() const { return changed_.subscribe(); }

 private:
  void bump_locked();

  mutable std::mutex mu_;
  std::map<std::string, std::deque<wires::ControlMessage>> kept_;
  bool reading_ = false;
  std::uint64_t changes_ = 0;
  platform::Watch<std::uint64_t> changed_{0};
};

}  // namespace qv::sessions
