#include "core/services/unpair/pair_state_services.h"

#include "core/services/control/pairing_trust_records.h"
#include "core/services/pairing/live_pairing_state.h"

namespace qv::unpair {
namespace detail_pair_state_services {

// The engine's view of the core. The unpair service is held weakly: it holds
// the engine, which holds this host.
class ServicesHost final : public pair_state::PairStateHost {
 public:
  ServicesHost(std::shared_ptr<pairing::LivePairingState> pairing, std::shared_ptr<sm::PeerTransferTable> transfers,
               std::function<std::optional<LocalDevice>()> local)
      : pairing_(std::move(pairing)), transfers_(std::move(transfers)), local_(std::move(local)) {}
  void bind(std::weak_ptr<UnpairService> unpair) { unpair_ = std::move(unpair); }

  std::optional<crypto::SecretBytes> pairing_key(std::string_view peer) override {
    if (!pairing_->has_pairing_record(peer)) return std::nullopt;
    auto rec = pairing_->lookup_pairing_record(peer);
    if (!rec) return std::nullopt;
    return std::move(rec->pairing_key);
  }
  std::optional<std::string> own_device_id() override {
    auto local = local_ ? local_() : std::nullopt;
    if (!local) return std::nullopt;
    return local->device_id;
  }
  std::optional<wires::PeerTier> peer_tier(std::string_view peer) override {
    if (pairing_->has_pairing_record(peer)) return wires::PeerTier::Paired;
    return std::nullopt;
  }
  std::vector<sm::PeerTransferVerdict> apply_unpair_event(std::string_view peer) override {
    return transfers_->apply(peer, sm::PeerTransferEvent::unpair());
  }
  bool unpair_peer(const std::string& peer) override {
    auto u = unpair_.lock();
    return u && u->unpair_peer(peer);
  }
  void notify_pairing_state(const std::string& peer, pair_state::PairingState state) override {
    if (auto u = unpair_.lock()) u->notify_pairing_state(peer, state);
  }

 private:
  std::shared_ptr<pairing::LivePairingState> pairing_;
  std::shared_ptr<sm::PeerTransferTable> transfers_;
  std::function<std::optional<LocalDevice>()> local_;
  std::weak_ptr<UnpairService> unpair_;
};

}  // namespace detail_pair_state_services

PairStateServices make_pair_state_services(PairStateServicesDeps deps) {
  const Clock& clock = deps.clock ? *deps.clock : system_clock();
  if (!deps.classifier) deps.classifier = std::make_shared<nearby::NoKnownDevices>();
  PairStateServices out;
  out.control = std::make_shared<control::ControlService>(
      std::make_shared<control::PairingTrustRecords>(deps.pairing, std::move(deps.quick_share)), deps.own_half, clock, deps.bounds);
  auto host = std::make_shared<detail_pair_state_services::ServicesHost>(deps.pairing, deps.transfers, deps.local);
  out.engine = std::make_shared<pair_state::PairStateEngine>(host, clock, deps.bounds, deps.console);
  out.unpair = std::make_shared<UnpairService>(UnpairServices{deps.pairing, out.control, out.engine, deps.transfers,
                                                              deps.classifier, deps.link, deps.local, deps.console});
  host->bind(out.unpair);
  return out;
}

}  // namespace qv::unpair
