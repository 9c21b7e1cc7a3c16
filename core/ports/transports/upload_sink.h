// What the LAN data server tells the receive side about a session's uploads,
// and the callbacks the receive side installs per session: the event sink
// (UploadSink), the peer-address watcher and the data-path loss watcher. The
// server calls them outside its
// own locks, once per event, in the order the events were produced, from one
// of its worker threads; implementations must not block for long, and
// on_event must not call back into the server's file operations
// (prepare_file, upload_frames, begin_stream, finalize_file): the file's next
// request may be waiting for this delivery to finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/error.h"
#include "core/ports/transports/lan_data_loss.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/partial_file.h"

namespace boost::asio::ip {
class address;
}  // namespace boost::asio::ip

namespace qv::ports {

struct PreparedFile {
  transfer::FileMeta meta;
  std::uint64_t committed_offset = 0;  // plaintext bytes already committed
};

// The first successful HTTP prepare of a session: every file of the session.
struct UploadPrepared {
  transfer::SessionIdBytes session_id{};
  std::vector<PreparedFile> files;
};

// A block newly committed.
struct UploadProgress {
  transfer::SessionIdBytes session_id{};
  transfer::FileId file_id{};
  transfer::CommittedOffsets offsets;
  std::filesystem::path partial_path;
};

// The file finished and matched its whole-file digest.
struct UploadCompleted {
  transfer::SessionIdBytes session_id{};
  transfer::FileId file_id{};
  std::filesystem::path partial_path;
  std::string file_name;
};

// A block or the finalisation failed.
struct UploadFailed {
  transfer::SessionIdBytes session_id{};
  transfer::FileId file_id{};
  std::string message;  // the verification's own message, else the error's display text
  // The failure itself: VerificationFailed when the bytes were not what the
  // sender announced; Io when this device could not store them (a full disk).
  QvError error;
};

// Tags 0..3 in this order.
using UploadEvent = std::variant<UploadPrepared, UploadProgress, UploadCompleted, UploadFailed>;

class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // One event of the session.
  virtual void on_event(const UploadEvent& event) = 0;
  // Accepts or refuses a session's first prepare; a refusal is answered
  // "engine" to the sender and the session stays unadmitted.
  virtual Status admit_prepare(const std::vector<transfer::FileMeta>& files) = 0;
};

// Told the peer IP of every upload request that committed blocks; answers
// true when it has done its work and wants no further calls.
using PeerAddressWatcher = std::function<bool(const boost::asio::ip::address& peer)>;

// Told when an upload stream of the session ended on its carrier (it broke
// or stalled mid-body), with the sender's IP it came from and when the
// stream began; never for a stream the sender ended or this side refused.
using DataPathLossWatcher = std::function<void(LanDataLoss how, const boost::asio::ip::address& peer,
                                               std::chrono::steady_clock::time_point stream_began)>;

}  // namespace qv::ports
