// The sends the commands open to a device, and the retry of a parked one.
//
// run_nearby_send_ladder is where a send to a device id starts: a device of
// this account over its proven BLE link, else over the LAN (its control
// address from the unified device list), else through the signalling relay;
// any other over the nearby ladder, which refuses a device neither paired nor
// in a quick share.
// retry_send_parked_body takes a send parked in the last hour out of the
// core's parked sends and runs the ladder again for the files it still had.
// Both block: call them from a plain thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/transfer/file_meta.h"

namespace qv::session {
class CoreSession;
class ParkedSends;
}

namespace qv::sessions {

inline constexpr std::size_t kMaxSendFiles = 4096;

// InvalidArgument "too many files in send session" above 4096 files; for a
// device outside the roster the nearby ladder's answer (UnknownDevice with
// the id when it is neither paired nor in a quick share); for an own device
// PeerNotReachable "device {} not seen on the LAN" when the list holds no
// LAN control address for `peer`, then open_lan_send_session's errors.
// An own device with a proven BLE link goes over the own-device ladder when
// `own_device_file_list_fits_a_ble_line`, else over its LAN control line;
// where that line reached nobody (no address, or a dial nobody answered) or
// went quiet in the candidate exchange, and a signalling server is set, over
// the own-device ladder's server rung alone, whose answer is then the send's
// (the LAN's when the rung did not apply).
Result<SendSessionHandle> run_nearby_send_ladder(session::CoreSession& core, const std::string& peer,
                                                 const std::vector<transfer::FileMeta>& files,
                                                 std::shared_ptr<SendListener> listener, bool retry);

// Whether the files' announcement (the list with every block hash), sealed,
// fits one BLE line, which the own-device ladder sends it in.
bool own_device_file_list_fits_a_ble_line(const std::vector<transfer::FileMeta>& files);

struct RetriedSend {
  SendSessionHandle handle;
  std::vector<SendFile> files;  // the parked files with their local paths
  std::shared_ptr<SendListener> listener;
};

// The ladder seam the retry runs (tests give their own).
using SendLadder = std::function<Result<SendSessionHandle>(const std::string& peer,
                                                           const std::vector<transfer::FileMeta>& files,
                                                           std::shared_ptr<SendListener> listener)>;

// InvalidArgument "send not kept for retry" without an entry of that id
// parked less than `window` (an hour in the product) before `now_ms`. A decline by the peer ("the
// transfer was declined: ...") drops the entry; any other failure parks it
// again with its first parking time.
Result<RetriedSend> retry_send_parked_body(session::ParkedSends& parked, const std::string& session_id,
                                           std::int64_t now_ms, std::chrono::milliseconds window,
                                           const SendLadder& ladder);
// The same over the core's parked sends, clock, window and ladder.
Result<RetriedSend> retry_send_parked(session::CoreSession& core, const std::string& session_id);

// The core's download folder once it passes the write check: Io "no download
// folder set"; Io "download folder not writable: write check failed: {}".
Result<std::filesystem::path> receive_dir_for_offer(session::CoreSession& core);

}  // namespace qv::sessions
