/*
 * Keeps the record that links the channel's handler to the completion loop: prepares add files
 * under the map's lock, and the loop reads them as copies. The two checks work on the declared
 * list before anything is registered, and the carrier note keeps the history's lane in step with
 * the blocks.
 */
#include "core/services/nearby/webrtc/webrtc_recv_files.h"

#include <limits>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/sessions/receiver/receive_history.h"

namespace qv::nearby {

bool check_consent_ceiling(WebrtcRecvFiles& record, const std::vector<transfer::FileDesc>& files) {
  if (!record.consent_ceiling || files.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t declared = 0;
  // Adds without wrapping: at the maximum minus 5, a file of size 10 exceeds the 5 left and the
  // sum becomes the maximum. A plain addition would wrap to 4 and pass the ceiling.
  for (const auto& f : files) declared = f.size > kMax - declared ? kMax : declared + f.size;
  if (declared <= *record.consent_ceiling) return false;
  log::warn(kNearbyLog, "the manifest declares more than the internet consent was given for — refusing it",
            {{"declared", declared}, {"ceiling", *record.consent_ceiling}});
  record.rejected.store(true);
  return true;
}

std::expected<std::vector<transfer::FileMeta>, std::string> parse_wire_files(
    const std::vector<transfer::FileDesc>& files) {
  std::vector<transfer::FileMeta> metas;
  metas.reserve(files.size());
  for (const auto& f : files) {
    auto meta = transfer::file_desc_to_meta(f);
    if (!meta) {
      const std::string& code = meta.error();
      if (code == "bad-file-id") return std::unexpected<std::string>("prepare: bad file_id");
      if (code == "bad-sha256") return std::unexpected<std::string>("prepare: bad sha256");
      if (code == "bad-merkle") return std::unexpected<std::string>("prepare: bad merkle_root");
      // The fallback for any code not matched above.
      return std::unexpected<std::string>("prepare: bad block hash");
    }
    metas.push_back(std::move(*meta));
  }
  return metas;
}

void register_webrtc_recv_files(WebrtcRecvFiles& record, const std::vector<transfer::FileMeta>& files) {
  if (record.history) record.history->update_files(files);
  record.files.with([&](auto& map) {
    for (const auto& f : files) {
      // The number of block hashes becomes the block count that the completion loop measures the
      // committed index against.
      map.insert_or_assign(crypto::hex_lower(f.file_id), WebrtcRecvFile{f.file_name, f.block_hashes.size(), f.size});
    }
  });
}

std::vector<WebrtcRecvFileRow> snapshot_webrtc_recv_files(const WebrtcRecvFiles& record) {
  return record.files.with([](const auto& map) {
    std::vector<WebrtcRecvFileRow> rows;
    rows.reserve(map.size());
    for (const auto& [id, f] : map) rows.push_back({id, f.file_name, f.blocks, f.size});
    return rows;
  });
}

void note_blocks_carrier(WebrtcRecvFiles& record, bool over_lan) {
  const std::uint8_t now = over_lan ? 2 : 1;
  // The exchange lets one caller through per change of carrier, so repeated blocks on the same
  // lane leave the history alone. The initial 0 matches neither value, so the first blocks set the
  // lane.
  if (record.last_carrier.exchange(now) == now || !record.history) return;
  if (over_lan) {
    record.history->set_path_class(sessions::HistoryPathClass::LanDirect);
  } else {
    record.history->set_path_class(record.channel_lane ? record.channel_lane() : sessions::HistoryPathClass::ServerP2p);
  }
}

}  // namespace qv::nearby
