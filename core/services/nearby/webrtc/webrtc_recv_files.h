// The per-session file record of a receive over a WebRTC data channel, shared
// by the channel's receive handler (which fills it at prepare) and the
// completion loop (which finalizes what it lists), and the checks a prepare's
// file list goes through before anything is asked or written.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/transfer/file_meta.h"

namespace qv::sessions {
class ReceiveHistory;
}

namespace qv::nearby {

struct WebrtcRecvFile {
  std::string file_name;
  std::uint64_t blocks = 0;
  std::uint64_t size = 0;
};

// One row of a snapshot: the file's id as 32 lowercase hex digits first.
struct WebrtcRecvFileRow {
  std::string file_id;
  std::string file_name;
  std::uint64_t blocks = 0;
  std::uint64_t size = 0;
};

struct WebrtcRecvFiles {
  // The byte ceiling the internet consent was given for; none: unbounded.
  std::optional<std::uint64_t> consent_ceiling;
  NamedMutex<std::map<std::string, WebrtcRecvFile>> files{"webrtc recv files lock"};
  std::shared_ptr<sessions::ReceiveHistory> history;  // may be null
  // Set when the session was refused at prepare; the completion then ends.
  std::atomic<bool> rejected{false};
  // The carrier of the last blocks committed, so the history row names the
  // lane the receive ended on: 0 none yet, 1 the channel, 2 the LAN data
  // plane (the sender moved the session up to a LAN both devices came to
  // share).
  std::atomic<std::uint8_t> last_carrier{0};
  // The channel's lane as the history names it (relayed or not); empty:
  // server-p2p. Set before the offer is answered.
  std::function<sessions::HistoryPathClass()> channel_lane;
};

// Blocks of the session were committed over the channel (`over_lan` false)
// or the LAN data plane: when that is another carrier than the last blocks',
// the history row's lane follows it.
void note_blocks_carrier(WebrtcRecvFiles& record, bool over_lan);

// True when the declared sizes (summed, saturating) exceed the record's
// ceiling; it then sets `rejected` and logs the refusal. No ceiling or no
// files: false.
bool check_consent_ceiling(WebrtcRecvFiles& record, const std::vector<transfer::FileDesc>& files);

// The wire entries as file metas, or the refusal of the first bad field:
// "prepare: bad file_id", "prepare: bad sha256", "prepare: bad merkle_root",
// "prepare: bad block hash". Pure.
std::expected<std::vector<transfer::FileMeta>, std::string> parse_wire_files(
    const std::vector<transfer::FileDesc>& files);

// Announces the files to the receive history (when the record has one) and
// puts each into the map under its id text, replacing an entry there.
void register_webrtc_recv_files(WebrtcRecvFiles& record, const std::vector<transfer::FileMeta>& files);

// The map's files, in id order.
std::vector<WebrtcRecvFileRow> snapshot_webrtc_recv_files(const WebrtcRecvFiles& record);

}  // namespace qv::nearby
