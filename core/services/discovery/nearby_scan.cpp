#include "core/services/discovery/nearby_scan.h"
#include "core/domain/crypto/lower_hex.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/obs/log.h"
#include "core/services/discovery/discovery_names.h"

namespace qv::discovery {

namespace {

constexpr std::array<std::string_view, 8> kAccountLaneKeys = {"accountId", "orvAccount", "cert",   "devicePub",
                                                              "enrollOffer", "enrollPort", "membershipSig", "nonceTs"};
constexpr std::array<std::string_view, 5> kNearbyKnownOs = {"android", "ios", "macos", "windows", "linux"};

bool scan_has_account_key(const nlohmann::json& obj) {
  for (auto key : kAccountLaneKeys) {
    if (obj.contains(key)) return true;
  }
  return false;
}

const nlohmann::json* scan_member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> scan_text(const nlohmann::json& obj, std::string_view key) {
  const auto* v = scan_member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool scan_unsigned(const nlohmann::json& obj, std::string_view key, std::uint64_t max) {
  const auto* v = scan_member(obj, key);
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() <= max;
  if (v->is_number_integer()) return v->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max;
  return false;
}

bool scan_bool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = scan_member(obj, key);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// An optional member: absent or null is none; another type than `want` fails.
enum class ScanOptional : std::uint8_t { Absent, Present, Bad };
ScanOptional scan_optional(const nlohmann::json& obj, std::string_view key, nlohmann::json::value_t want) {
  const auto* v = scan_member(obj, key);
  if (!v || v->is_null()) return ScanOptional::Absent;
  return v->type() == want ? ScanOptional::Present : ScanOptional::Bad;
}

}  // namespace

std::optional<NearbyAdvert> validate_nearby_advert(std::span<const std::uint8_t> datagram,
                                                   std::string_view own_fingerprint) {
  if (datagram.size() > kNearbyMaxDatagram) return std::nullopt;
  auto parsed = parse_strict_json(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()), kStrictJsonMaxDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& top = *parsed;
  if (scan_has_account_key(top)) return std::nullopt;
  const auto* orv = scan_member(top, "orvNearby");
  if (!orv || !orv->is_object() || scan_has_account_key(*orv)) return std::nullopt;

  NearbyAdvert a;
  auto alias = scan_text(top, "alias");
  auto device_type = scan_text(top, "deviceType");
  auto fingerprint = scan_text(top, "fingerprint");
  auto protocol = scan_text(top, "protocol");
  bool announce = false, nearby = false;
  if (!alias || !device_type || !fingerprint || !protocol || !scan_unsigned(top, "port", 0xFFFF) ||
      !scan_bool(top, "announce", announce) || !scan_bool(top, "nearby", nearby)) {
    return std::nullopt;
  }
  auto device_id = scan_text(*orv, "deviceId");
  auto type = scan_text(*orv, "type");
  auto control_addr = scan_text(*orv, "controlAddr");
  if (!scan_unsigned(*orv, "v", UINT64_MAX) || !device_id || !type || !control_addr) return std::nullopt;
  const auto os = scan_optional(*orv, "os", nlohmann::json::value_t::string);
  const auto token = scan_optional(top, "identityToken", nlohmann::json::value_t::string);
  const auto friends = scan_optional(top, "friendTokens", nlohmann::json::value_t::array);
  if (os == ScanOptional::Bad || token == ScanOptional::Bad || friends == ScanOptional::Bad) return std::nullopt;
  if (friends == ScanOptional::Present) {
    for (const auto& t : top.at("friendTokens")) {
      if (!t.is_string()) return std::nullopt;
      a.friend_tokens.push_back(t.get<std::string>());
    }
  }
  // A hidden device names neither its device nor its certificate: only its
  // tokens, which the intake resolves or drops.
  const bool dark = *device_id == kDarkNearbyDeviceId && fingerprint->empty() && !a.friend_tokens.empty();
  if (!nearby || !crypto::is_lower_hex(*device_id, 64) || (!dark && !crypto::is_lower_hex(*fingerprint, 64))) {
    return std::nullopt;
  }
  if (alias->size() > 128 || type->size() > 32) return std::nullopt;
  if (own_fingerprint.size() == 64 && *fingerprint == own_fingerprint) return std::nullopt;

  a.alias = std::move(*alias);
  a.device_type = std::move(*device_type);
  a.fingerprint = std::move(*fingerprint);
  a.orv.device_id = std::move(*device_id);
  a.orv.type = std::move(*type);
  a.orv.control_addr = std::move(*control_addr);
  if (os == ScanOptional::Present) a.orv.os = orv->at("os").get<std::string>();
  if (token == ScanOptional::Present) a.identity_token = top.at("identityToken").get<std::string>();
  return a;
}

NearbyDevice nearby_device_from(const NearbyAdvert& a, const lan::DatagramSource& source, std::uint16_t control_port) {
  NearbyDevice d;
  d.device_id = a.orv.device_id;
  d.display_name = a.alias;
  d.device_type = a.orv.type;
  d.advertised_tls_cert_fp = a.fingerprint;
  d.control_addr = source.v6 ? fmt::format("[{}]:{}", source.ip, control_port)
                             : fmt::format("{}:{}", source.ip, control_port);
  if (a.identity_token && crypto::is_lower_hex(*a.identity_token, 16)) d.identity_token = a.identity_token;
  for (const auto& t : a.friend_tokens) {
    if (d.friend_tokens.size() == kNearbyFriendTokenCap) break;
    if (crypto::is_lower_hex(t, 16) || crypto::is_lower_hex(t, 120)) d.friend_tokens.push_back(t);
  }
  if (a.orv.os && std::find(kNearbyKnownOs.begin(), kNearbyKnownOs.end(), *a.orv.os) != kNearbyKnownOs.end()) {
    d.os = a.orv.os;
  }
  return d;
}

bool NearbyPeerTable::record(const std::string& device_id, std::uint64_t generation, std::uint64_t now,
                             std::string_view source) {
  auto it = peers_.find(device_id);
  if (it == peers_.end() && peers_.size() >= kNearbyPeerCap) return false;
  const bool appearing = it == peers_.end() || it->second.generation != generation || it->second.source != source;
  peers_[device_id] = Entry{generation, now, std::string(source)};
  return appearing;
}

std::vector<std::pair<std::string, std::uint64_t>> NearbyPeerTable::sweep(std::uint64_t now, std::uint64_t stale_ms) {
  std::vector<std::pair<std::string, std::uint64_t>> lost;
  if (last_sweep_ && now - *last_sweep_ < kNearbySweepSpacingMs) return lost;
  last_sweep_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const std::uint64_t age = now >= it->second.last_advert ? now - it->second.last_advert : 0;
    if (age >= stale_ms) {
      lost.emplace_back(it->first, age);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return lost;
}

void recv_nearby_advert(const NearbyScanConfig& c) {
  NearbyPeerTable table;
  lan::DiscoveryFaultState fault;
  const auto& pacing = *c.pacing;
  for (;;) {
    if (c.stop->load()) return;
    auto got = c.socket->recv(kNearbyRecvTimeoutMs);
    if (!got) {
      auto r = lan::handle_discovery_fault(got.error(), "nearby recv", *c.socket, *c.stop, fault, pacing);
      if (r.outcome == lan::FaultOutcome::Resume) continue;
      if (r.outcome == lan::FaultOutcome::Stopped) return;
      c.stop->store(true);
      if (c.listener) {
        c.listener->on_discovery_stopped(
            NearbyScanError::stopped(r.error.value_or(got.error())).to_qv_error());
      }
      return;
    }
    fault.reset();
    const std::uint64_t now = pacing.clock->mono_ms();
    if (got->has_value()) {
      const auto& d = **got;
      if (auto advert = validate_nearby_advert(d.bytes, c.own_fingerprint)) {
        const std::uint64_t generation = c.start_counter->load();
        // Hidden devices share the dark id: each goes by its alias.
        const std::string& key = advert->orv.device_id == kDarkNearbyDeviceId ? advert->alias : advert->orv.device_id;
        if (table.record(key, generation, now, d.source.ip)) {
          NearbyDevice device = nearby_device_from(*advert, d.source, c.control_port);
          log::debug(kNearbyLogTarget, "nearby LAN peer appeared",
                     {{"peer", device.device_id}, {"addr", device.control_addr}});
          if (c.listener) c.listener->on_device_appeared(device);
        }
      }
    }
    for (const auto& [id, age] : table.sweep(now, c.stale_window_ms)) {
      log::debug(kNearbyLogTarget, "nearby LAN peer went stale — no advert within the window",
                 {{"peer", id}, {"last_advert_ms", age}, {"stale_after_ms", c.stale_window_ms}});
      if (c.listener) c.listener->on_device_lost(id);
    }
  }
}

}  // namespace qv::discovery
