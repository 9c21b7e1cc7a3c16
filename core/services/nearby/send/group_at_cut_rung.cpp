/*
 * Builds a data rung only when a group looks possible, and forms the group only when that rung is
 * opened. group_at_cut_rung checks adapter, adverts and election up front; open() then runs the
 * formation over the session's control, admits the proved line, and opens an inner rung at the
 * peer's group address. From formation on, the group's release travels with open(), which runs it
 * on failure or hands it to keep_release on success.
 */
#include "core/services/nearby/send/group_at_cut_rung.h"

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/send/direct_wifi_lane.h"
#include "core/services/sessions/guidance/service/direct_wifi.h"
#include "core/services/sessions/guidance/service/peer_wifi_election.h"
#include "core/services/sessions/sender/sender_handshake.h"

namespace qv::nearby {
namespace detail_group_at_cut_rung {

using ports::DataPlaneError;
using ports::DataResult;

class GroupAtCutRung final : public ports::DataRung {
 public:
  explicit GroupAtCutRung(GroupAtCutInputs in) : in_(std::move(in)) {}

  ports::RungClass rung_class() const override { return ports::RungClass::PeerWifi; }

  boost::asio::awaitable<DataResult<std::shared_ptr<ports::DataPath>>> open() override {
    const std::string sid_text = crypto::hex_lower(in_.session_id);
    // The rung holds the control weakly, so it doesn't keep a finished session's control alive.
    // The strong reference taken here lasts across the awaits below.
    auto control = in_.control.lock();
    if (!control) co_return std::unexpected(DataPlaneError::transport("the session's control is gone"));
    if (!in_.env.registry || !in_.env.registry->adapter()) {
      co_return std::unexpected(DataPlaneError::transport("no direct wi-fi adapter is registered"));
    }
    log::info(kNearbyLog, "the send's LAN path is gone — forming a direct Wi-Fi group in the session",
              {{"session", short_session(sid_text)}, {"device", short_device(in_.peer_device_id)}});
    sessions::guidance::DirectWifiRequest request;
    request.transfer_id = sid_text;
    request.pair = sessions::guidance::WifiPairContext{in_.own_device_id, in_.peer_device_id, nullptr, 0, in_.env};
    // Asked again at opening time, since the rung may have been built long before the cut. It goes
    // through run_blocking because this coroutine runs on the runtime.
    request.local_caps = run_blocking([&] { return sessions::guidance::awdl_electable(*in_.env.registry); });
    request.peer_caps = in_.peer_caps;
    request.session_id = in_.session_id;
    request.control = control;
    request.control_wire = control;
    request.anchor_kind = WireKind::Ble;
    // Points into this rung's own inputs, so the rung has to stay alive until open() finishes.
    request.probe = &in_.probe;
    sessions::guidance::DirectWifiFormation formation;
    sessions::GuidanceRegistry& registry = in_.registry ? *in_.registry : sessions::GuidanceRegistry::global();
    auto formed = co_await sessions::guidance::run_direct_wifi(request, formation, nullptr, registry);
    if (!formed) co_return std::unexpected(DataPlaneError::transport(formed.error().text));
    sessions::guidance::PeerWifiLink& link = formed->link;
    // The line the probe proved over the group joins the session's control
    // under its seal, as the receiver's half of it does.
    if (link.control && in_.seal_line) {
      // A line that can't be sealed is left out, never admitted bare, and the data path is still
      // tried.
      if (auto sealed = in_.seal_line(link.control)) (void)control->admit(WireKind::PeerWifi, std::move(sealed));
    }
    // The hold leaves the link here, so each failure return below has to run the release itself.
    std::function<void()> release = group_release_of(std::move(link.hold));
    const std::string url = sessions::https_base_url(group_data_addr(link, in_.probe.data_port));
    auto rung = in_.rung_at ? in_.rung_at(url) : nullptr;
    if (!rung) {
      if (release) release();
      co_return std::unexpected(DataPlaneError::transport("no data rung for the group"));
    }
    auto path = co_await rung->open();
    if (!path) {
      if (release) release();
      co_return std::unexpected(std::move(path.error()));
    }
    if (release && in_.keep_release) in_.keep_release(std::move(release));
    log::info(kNearbyLog, "the send's data path is on the direct Wi-Fi group",
              {{"session", short_session(sid_text)}, {"url", url}});
    co_return std::move(*path);
  }

 private:
  GroupAtCutInputs in_;
};

}  // namespace detail_group_at_cut_rung

std::shared_ptr<ports::DataRung> group_at_cut_rung(GroupAtCutInputs in,
                                                   const std::optional<wires::PeerWifiCapsAdv>& peer_caps) {
  // An advert equal to the default one offers no lane and counts the same as no advert.
  if (!peer_caps || *peer_caps == wires::PeerWifiCapsAdv{}) return nullptr;
  if (!in.env.registry || !in.env.registry->adapter() || in.own_device_id.empty()) return nullptr;
  const wires::PeerWifiCapsAdv ours = run_blocking([&] { return sessions::guidance::awdl_electable(*in.env.registry); });
  if (ours == wires::PeerWifiCapsAdv{}) return nullptr;
  // A trial election with the inputs known now: if no role can come of it, the rung is left out
  // and the heal walk spends no time on it.
  if (sessions::guidance::elect_peer_wifi_role(ours, peer_caps, in.own_device_id, in.peer_device_id).kind ==
      sessions::guidance::PeerWifiElection::Kind::Impossible) {
    return nullptr;
  }
  // Overwrites whatever the caller put in the inputs, so open() works from the same advert that
  // was checked above.
  in.peer_caps = *peer_caps;
  return std::make_shared<detail_group_at_cut_rung::GroupAtCutRung>(std::move(in));
}

}  // namespace qv::nearby
