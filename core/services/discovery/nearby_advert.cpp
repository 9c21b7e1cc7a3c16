#include "core/services/discovery/nearby_advert.h"

#include <fmt/format.h>

#include "core/domain/json_object_writer.h"
#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/services/discovery/discovery_names.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::discovery {

namespace {

void advert_text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  append_json_key(out, key, first);
  append_json_string(out, value);
}

}  // namespace

std::string serialize_nearby_advert(const NearbyAdvert& a) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  advert_text(out, "alias", a.alias, true);
  advert_text(out, "deviceType", a.device_type);
  advert_text(out, "fingerprint", a.fingerprint);
  advert_text(out, "protocol", "https");
  append_json_key(out, "port");
  out += std::to_string(lan::kDataPort);
  append_json_key(out, "announce");
  out += "true";
  append_json_key(out, "nearby");
  out += "true";
  append_json_key(out, "orvNearby");
  out += "{\"v\":1";
  advert_text(out, "deviceId", a.orv.device_id);
  advert_text(out, "type", a.orv.type);
  advert_text(out, "controlAddr", a.orv.control_addr);
  if (a.orv.os) advert_text(out, "os", *a.orv.os);
  out.push_back('}');
  if (a.identity_token) advert_text(out, "identityToken", *a.identity_token);
  if (!a.friend_tokens.empty()) {
    append_json_key(out, "friendTokens");
    out.push_back('[');
    for (std::size_t i = 0; i < a.friend_tokens.size(); ++i) {
      if (i) out.push_back(',');
      append_json_string(out, a.friend_tokens[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

NearbyAdvertiser::NearbyAdvertiser(NearbyAdvert visible, std::shared_ptr<lan::DiscoverySocket> socket,
                                   NearbyAdvertSources sources)
    : visible_(std::move(visible)), socket_(std::move(socket)), sources_(std::move(sources)) {
  if (visible_.alias.empty()) visible_.alias = std::string(kNearbyDefaultAlias);
}

std::expected<void, NearbyScanError> NearbyAdvertiser::build_nearby_advert() const {
  const bool visible = sources_.visible_now && sources_.visible_now();
  NearbyAdvert advert;
  std::vector<std::string> targets;
  if (visible) {
    advert = visible_;
    if (sources_.friend_tokens) advert.friend_tokens = sources_.friend_tokens();
    if (sources_.visible_targets) targets = sources_.visible_targets();
  } else {
    auto dark = sources_.dark_advert ? sources_.dark_advert() : std::nullopt;
    if (!dark) return {};
    advert = std::move(*dark);
    if (sources_.dark_targets) targets = sources_.dark_targets();
  }
  const std::string text = serialize_nearby_advert(advert);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bool supplement_sent = false;
  for (const auto& target : targets) {
    if (auto r = socket_->send_unicast(bytes, target); r) {
      supplement_sent = true;
    } else {
      log::debug(kDiscoveryLogTarget, fmt::format("unicast advert supplement failed: {}", r.error().text),
                 {{"target", target}});
    }
  }
  auto m = socket_->send_multicast(bytes);
  if (m) return {};
  if (supplement_sent) {
    log::debug(kDiscoveryLogTarget,
               fmt::format("multicast advert refused; the unicast supplement carried it: {}", m.error().text));
    return {};
  }
  return std::unexpected(NearbyScanError::stopped(m.error()));
}

void run_nearby_advert_loop(std::uint64_t interval_ms, const NearbyAdvertiser& advertiser, std::atomic<bool>& stop,
                            const lan::DiscoveryPacing& pacing) {
  lan::DiscoveryFaultState fault;
  const std::uint64_t slice = std::max<std::uint64_t>(interval_ms / 4, 1);
  while (!stop.load()) {
    auto sent = advertiser.build_nearby_advert();
    if (sent) {
      fault.reset();
      for (std::uint64_t waited = 0; waited < interval_ms; waited += slice) {
        if (stop.load()) return;
        if (lan::discovery_pause(std::min(slice, interval_ms - waited), stop, pacing) == lan::PauseEnd::Stopped) {
          return;
        }
      }
      continue;
    }
    const QvError err = sent.error().wrapped().value_or(sent.error().to_qv_error());
    auto r = lan::handle_discovery_fault(err, "nearby advert send", advertiser.socket(), stop, fault, pacing);
    switch (r.outcome) {
      case lan::FaultOutcome::Resume: break;
      case lan::FaultOutcome::Stopped: return;
      case lan::FaultOutcome::Fatal:
        stop = true;
        log::warn(kDiscoveryLogTarget, fmt::format("nearby advert loop stopped — discovery socket unusable: {}",
                                                   r.error ? r.error->text : std::string()));
        return;
    }
  }
}

}  // namespace qv::discovery
