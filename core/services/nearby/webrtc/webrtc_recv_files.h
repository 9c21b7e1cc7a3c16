// The per-session file record of a receive over a WebRTC data channel, shared
// by the channel's receive handler (which fills it at prepare) and the
// completion loop (which finalizes what it lists), and the checks a prepare's
// file list goes through before anything is asked or written.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/named_mutex.h"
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
};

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
