// The session's live quick-share records as the rest of the core reads them:
// the nearby send and receive (a peer record standing in for a pairing
// record) and the control seal (the key the peer's sealed lines are opened
// and sealed under). One source for both: a record that lapses, or a session
// that ends, is gone for each at once.
//
// Holds only a weak session handle; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/services/control/trust_records.h"
#include "core/services/nearby/records/nearby_peer_record.h"

namespace qv::session {
class CoreSession;
}

namespace qv::quick_share {

class SessionQuickShareRecords final : public nearby::QuickShareRecordSource {
 public:
  explicit SessionQuickShareRecords(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  // Stale records are pruned first (their sessions end); a found record's
  // last use is refreshed.
  std::optional<nearby::NearbyPeerRecord> quick_share_record(std::string_view peer_device_id) override;
  std::vector<nearby::NearbyPeerRecord> live_quick_share_records() override;
  std::optional<std::string> quick_share_lan_address(std::string_view peer_device_id) override;
  bool recently_ended(std::string_view peer_device_id) override;
  // The same record as the control seal trusts it; without `refresh` it is
  // only read.
  std::optional<control::TrustRecord> trust_record(std::string_view peer_device_id, bool refresh);

 private:
  std::weak_ptr<session::CoreSession> core_;
};

}  // namespace qv::quick_share
