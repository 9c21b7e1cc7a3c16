// run_send_session: one file of a send, from the receiver's committed offset
// to its verification. It pushes the remaining blocks as sealed frames over
// the send's current data stream (one streamed upload, or one upload per
// block), watches cancel and pause while an upload runs, heals onto another
// rung when the stream dies, moves to a better lane at a block boundary, and
// ends with the completion phase. Every frame is made as it is sent, so one
// block is in memory at a time whichever way the receiver takes them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/services/sessions/sender/block_seal.h"
#include "core/services/sessions/sender/data_supervisor.h"

namespace qv::sessions {

// Where a file goes when every path is gone: it comes back with an adopted
// stream or ends the file (the sender's blocked hold, blocked_hold.h).
class BlockedHold {
 public:
  virtual ~BlockedHold() = default;
  virtual boost::asio::awaitable<SessionResult<AdoptedStream>> hold(SenderSession& s, DataSupervisor& sup,
                                                                    std::string file_id_text,
                                                                    SessionError walk_error) = 0;
};
// A hold that ends the file at once with the heal walk's error (tests of
// the loop's own paths).
std::shared_ptr<BlockedHold> failing_blocked_hold();

// What a file's loop ended with: success, or the QvError and whether the loop
// already reported it (a cancel and a few start-up failures are not).
struct FileOutcome {
  Status result;
  bool reported = false;
};

struct SendFileInput {
  const transfer::FileMeta* meta = nullptr;
  std::filesystem::path path;
  std::shared_ptr<FileSource> files;
  std::string upload_token;
  bool upload_stream_allowed = false;
  std::shared_ptr<DataSupervisor> supervisor;  // the session's, or one for this file alone
  std::shared_ptr<BlockedHold> blocked_hold;   // null: failing_blocked_hold()
  std::string next_file_id_text;               // the send's next file, asked about ahead; empty for none
  // Called once when every block was handed over, before the file waits for
  // its verdict: the send may start its next file meanwhile. Unset: nobody
  // waits for it.
  std::function<void()> on_uploaded;
  // Waited for once the file is ready to send (its source read, its
  // committed offset known, its first block sealed when one is left), before
  // its first upload and before any failure of those steps is told: the files
  // before it hand over their blocks first. Gives what ends the file instead.
  // Unset: the file goes at once.
  std::function<boost::asio::awaitable<std::optional<FileOutcome>>()> await_turn;
};

// The stream in `stream` is replaced after a heal or an upgrade.
boost::asio::awaitable<FileOutcome> run_send_session(SenderSession& s, std::shared_ptr<ports::DataPath>& stream,
                                                     SendFileInput in);

// Hands `path` the session's word on whether another control wire than a
// LAN line reaches the peer (ControlTransport::peer_heard_off_lan), so a LAN
// stream that goes silent meanwhile is given up within seconds. Nothing for
// a null path or a session without a control line.
void watch_lan_silence_of(SenderSession& s, ports::DataPath* path);

// Reports a failure to the listener once per start (however many files in
// flight fail), unless the session was cancelled.
void report_send_failure(SenderSession& s, const QvError& error);

}  // namespace qv::sessions
