#include "core/session/quick_share/session_quick_share_records.h"

#include "core/services/quick_share/quick_share_service.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/peer_record_of.h"
#include "core/session/quick_share/session_quick_share.h"

namespace qv::quick_share {

namespace detail_session_quick_share_records {

std::shared_ptr<QuickShareService> service_of(const std::weak_ptr<session::CoreSession>& weak) {
  auto core = weak.lock();
  return core ? session_quick_share_if_made(*core) : nullptr;
}

nearby::NearbyPeerRecord peer_record(const QuickShareRecord& r) {
  auto out = nearby::nearby_peer_record_of(r.pairing);
  out.quick_share = true;
  return out;
}

}  // namespace detail_session_quick_share_records
using namespace detail_session_quick_share_records;

std::optional<nearby::NearbyPeerRecord> SessionQuickShareRecords::quick_share_record(std::string_view peer_device_id) {
  auto quick = service_of(core_);
  if (!quick) return std::nullopt;
  auto r = quick->touch_quick_share_record(peer_device_id);
  if (!r) return std::nullopt;
  return peer_record(*r);
}

std::vector<nearby::NearbyPeerRecord> SessionQuickShareRecords::live_quick_share_records() {
  std::vector<nearby::NearbyPeerRecord> out;
  auto quick = service_of(core_);
  if (!quick) return out;
  for (const auto& [peer, r] : quick->live_quick_share_records()) out.push_back(peer_record(r));
  return out;
}

std::optional<std::string> SessionQuickShareRecords::quick_share_lan_address(std::string_view peer_device_id) {
  auto quick = service_of(core_);
  return quick ? quick->records().peer_lan_addr(peer_device_id) : std::nullopt;
}

bool SessionQuickShareRecords::recently_ended(std::string_view peer_device_id) {
  auto quick = service_of(core_);
  return quick && quick->records().recently_ended(peer_device_id);
}

std::optional<control::TrustRecord> SessionQuickShareRecords::trust_record(std::string_view peer_device_id,
                                                                           bool refresh) {
  auto quick = service_of(core_);
  if (!quick) return std::nullopt;
  auto r = refresh ? quick->touch_quick_share_record(peer_device_id) : quick->lookup_quick_share_record(peer_device_id);
  if (!r || r->pairing.pairing_key.size() != crypto::kKeySize) return std::nullopt;
  return control::TrustRecord{control::TrustRecordKind::QuickShare, r->pairing.pairing_key.clone(),
                              r->pairing.peer_device_pub};
}

}  // namespace qv::quick_share
