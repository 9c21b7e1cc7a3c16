// The trust-record sources of a core with the pairing service: pairing
// records from its live state; quick-share records through the lookups the
// quick-share runtime registers (none until it does).
#pragma once

#include <functional>
#include <memory>

#include "core/services/control/trust_records.h"

namespace qv::pairing {
class LivePairingState;
}

namespace qv::control {

class PairingTrustRecords final : public TrustRecordSources {
 public:
  using QuickShareLookup = std::function<std::optional<TrustRecord>(std::string_view peer, bool refresh)>;
  explicit PairingTrustRecords(std::shared_ptr<pairing::LivePairingState> state, QuickShareLookup quick = nullptr)
      : state_(std::move(state)), quick_(std::move(quick)) {}
  std::optional<TrustRecord> pairing_record(std::string_view peer) override;
  std::optional<TrustRecord> quick_share_record(std::string_view peer, bool refresh) override;

 private:
  std::shared_ptr<pairing::LivePairingState> state_;
  QuickShareLookup quick_;
};

}  // namespace qv::control
