#include "core/wires/server_api/keys/key_records.h"

#include <algorithm>
#include <utility>

#include "core/domain/crypto/base64.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "core/obs/log.h"
#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/server_api_names.h"

namespace qv::wires {
namespace key_records_detail {

using detail::decode_fail;
using detail::required_i64;
using detail::required_text;

// The object member `name` of `obj`, itself checked to be an object.
ApiResult<const nlohmann::json*> object_member(const nlohmann::json& obj, std::string_view name,
                                               std::string_view record) {
  auto m = detail::required_member(obj, name);
  if (!m) return m;
  if (auto ok = detail::require_object(**m, record); !ok) return api_fail(std::move(ok.error()));
  return m;
}

ApiResult<DeviceCert> read_device_cert(const nlohmann::json& v) {
  if (auto ok = detail::require_object(v, "DeviceCert"); !ok) return api_fail(std::move(ok.error()));
  if (auto ok = detail::refuse_unknown_members(v, "DeviceCert", {"payload", "sig"}); !ok) {
    return api_fail(std::move(ok.error()));
  }
  auto payload = object_member(v, "payload", "CertPayload");
  if (!payload) return api_fail(std::move(payload.error()));
  const auto& p = **payload;
  if (auto ok = detail::refuse_unknown_members(
          p, "CertPayload", {"account_id", "device_id", "device_pubkey", "enrolled_at", "name", "type", "v"});
      !ok) {
    return api_fail(std::move(ok.error()));
  }
  DeviceCert c;
  auto account = required_text(p, "account_id");
  auto device = required_text(p, "device_id");
  auto pubkey = required_text(p, "device_pubkey");
  auto enrolled = required_i64(p, "enrolled_at");
  auto name = required_text(p, "name");
  auto type = required_text(p, "type");
  auto version = required_i64(p, "v");
  auto sig = required_text(v, "sig");
  for (auto* t : {&account, &device, &pubkey}) {
    if (!*t) return api_fail(std::move(t->error()));
  }
  if (!enrolled) return api_fail(std::move(enrolled.error()));
  for (auto* t : {&name, &type}) {
    if (!*t) return api_fail(std::move(t->error()));
  }
  if (!version) return api_fail(std::move(version.error()));
  if (!sig) return api_fail(std::move(sig.error()));
  c.payload = CertPayload{std::move(*account), std::move(*device), std::move(*pubkey), *enrolled,
                          std::move(*name),    std::move(*type),   *version};
  c.sig = std::move(*sig);
  return c;
}

ApiResult<Revocation> read_revocation(const nlohmann::json& v) {
  if (auto ok = detail::require_object(v, "Revocation"); !ok) return api_fail(std::move(ok.error()));
  if (auto ok = detail::refuse_unknown_members(v, "Revocation", {"payload", "sig"}); !ok) {
    return api_fail(std::move(ok.error()));
  }
  auto payload = object_member(v, "payload", "RevocationPayload");
  if (!payload) return api_fail(std::move(payload.error()));
  const auto& p = **payload;
  if (auto ok = detail::refuse_unknown_members(p, "RevocationPayload",
                                               {"account_id", "device_id", "revoked_at", "roster_version", "v"});
      !ok) {
    return api_fail(std::move(ok.error()));
  }
  auto account = required_text(p, "account_id");
  if (!account) return api_fail(std::move(account.error()));
  auto device = required_text(p, "device_id");
  if (!device) return api_fail(std::move(device.error()));
  auto revoked_at = required_i64(p, "revoked_at");
  if (!revoked_at) return api_fail(std::move(revoked_at.error()));
  auto roster_version = required_i64(p, "roster_version");
  if (!roster_version) return api_fail(std::move(roster_version.error()));
  auto version = required_i64(p, "v");
  if (!version) return api_fail(std::move(version.error()));
  auto sig = required_text(v, "sig");
  if (!sig) return api_fail(std::move(sig.error()));
  return Revocation{RevocationPayload{std::move(*account), std::move(*device), *revoked_at, *roster_version, *version},
                    std::move(*sig)};
}

ApiResult<X25519FieldResp> read_x25519_field(const nlohmann::json& v) {
  if (auto ok = detail::require_object(v, "X25519FieldResp"); !ok) return api_fail(std::move(ok.error()));
  auto field = required_text(v, "field");
  if (!field) return api_fail(std::move(field.error()));
  auto value = detail::required_member(v, "value");
  if (!value) return api_fail(std::move(value.error()));
  auto writer = required_text(v, "writer");
  if (!writer) return api_fail(std::move(writer.error()));
  auto ts = required_i64(v, "ts");
  if (!ts) return api_fail(std::move(ts.error()));
  return X25519FieldResp{std::move(*field), **value, std::move(*writer), *ts};
}

ApiResult<ResetIntoResp> read_reset_into(const nlohmann::json& v) {
  if (auto ok = detail::require_object(v, "ResetIntoResp"); !ok) return api_fail(std::move(ok.error()));
  auto account = required_text(v, "account_id");
  if (!account) return api_fail(std::move(account.error()));
  auto pubkey = required_text(v, "pubkey");
  if (!pubkey) return api_fail(std::move(pubkey.error()));
  auto at = required_i64(v, "at");
  if (!at) return api_fail(std::move(at.error()));
  return ResetIntoResp{std::move(*account), std::move(*pubkey), *at};
}

ApiResult<ServedKeyChain> read_chain(const std::string& genesis, const std::optional<std::vector<nlohmann::json>>& links) {
  auto key = crypto::base64_decode(genesis);
  if (!key) return decode_fail("genesis_pubkey base64: " + key.error().text);
  if (key->size() != 32) return decode_fail("genesis_pubkey is not 32 bytes");
  ServedKeyChain chain;
  std::copy(key->begin(), key->end(), chain.genesis.begin());
  if (links) {
    for (const auto& link : *links) {
      auto wire = read_served_rotate_wire(link);
      if (!wire) return api_fail(std::move(wire.error()));
      chain.links.push_back(std::move(*wire));
    }
  }
  return chain;
}

}  // namespace key_records_detail

ApiResult<std::vector<DeviceCert>> parse_device_certs(std::span<const nlohmann::json> values) {
  std::vector<DeviceCert> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto c = key_records_detail::read_device_cert(v);
    if (!c) return api_fail(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

ApiResult<std::vector<Revocation>> parse_revocations(std::span<const nlohmann::json> values) {
  std::vector<Revocation> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto r = key_records_detail::read_revocation(v);
    if (!r) return api_fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

ApiResult<identity::AccountRotateWire> read_served_rotate_wire(const nlohmann::json& value) {
  constexpr std::string_view kRecord = "AccountRotateWire";
  if (auto ok = detail::require_object(value, kRecord); !ok) return api_fail(std::move(ok.error()));
  if (auto ok = detail::refuse_unknown_members(
          value, kRecord, {"v", "newAccountPub", "removedDeviceId", "newRosterVersion", "rotEphPub", "sealed", "sig"});
      !ok) {
    return api_fail(std::move(ok.error()));
  }
  if (auto it = value.find("newRosterVersion"); it != value.end()) {
    if (auto ok = detail::require_object(*it, "WireVersioned"); !ok) return api_fail(std::move(ok.error()));
  }
  if (auto it = value.find("sealed"); it != value.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (auto ok = detail::require_object(entry, "SealedEntryWire"); !ok) return api_fail(std::move(ok.error()));
      if (auto ok = detail::refuse_unknown_members(entry, "SealedEntryWire", {"x25519Pub", "env"}); !ok) {
        return api_fail(std::move(ok.error()));
      }
    }
  }
  auto wire = identity::parse_account_rotate_wire(value);
  if (!wire) return detail::decode_fail(std::move(wire.error().text));
  return std::move(*wire);
}

std::optional<ServedKeyChain> parse_served_key_chain(const std::optional<std::string>& genesis,
                                                     const std::optional<std::vector<nlohmann::json>>& links) {
  if (!genesis || genesis->empty()) return std::nullopt;
  auto chain = key_records_detail::read_chain(*genesis, links);
  if (chain) return std::move(*chain);
  log::warn(kServerApiLogTarget, "served key chain dropped: " + server_api_error_text(chain.error()));
  return std::nullopt;
}

ApiResult<KeysResp> read_keys_resp(const nlohmann::json& value) {
  using detail::decode_fail;
  if (auto ok = detail::require_object(value, "KeysResp"); !ok) return api_fail(std::move(ok.error()));
  KeysResp k;
  auto pubkey = detail::required_text(value, "account_pubkey");
  if (!pubkey) return api_fail(std::move(pubkey.error()));
  k.account_pubkey = std::move(*pubkey);
  auto version = detail::required_i64(value, "roster_version");
  if (!version) return api_fail(std::move(version.error()));
  k.roster_version = *version;
  for (const char* list : {"devices", "revocations"}) {
    auto m = detail::required_member(value, list);
    if (!m) return api_fail(std::move(m.error()));
    if (!(*m)->is_array()) return decode_fail(std::string("member \"") + list + "\" is not an array");
  }
  const auto& devices = value["devices"];
  const auto& revocations = value["revocations"];
  auto certs = parse_device_certs(std::vector<nlohmann::json>(devices.begin(), devices.end()));
  if (!certs) return api_fail(std::move(certs.error()));
  k.devices = std::move(*certs);
  auto revs = parse_revocations(std::vector<nlohmann::json>(revocations.begin(), revocations.end()));
  if (!revs) return api_fail(std::move(revs.error()));
  k.revocations = std::move(*revs);
  if (auto it = value.find("x25519_fields"); it != value.end()) {
    if (!it->is_array()) return decode_fail("member \"x25519_fields\" is not an array");
    for (const auto& f : *it) {
      auto field = key_records_detail::read_x25519_field(f);
      if (!field) return api_fail(std::move(field.error()));
      k.x25519_fields.push_back(std::move(*field));
    }
  }
  std::optional<std::string> genesis;
  if (auto it = value.find("genesis_pubkey"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return decode_fail("member \"genesis_pubkey\" is not a string");
    genesis = it->get<std::string>();
  }
  std::optional<std::vector<nlohmann::json>> links;
  if (auto it = value.find("key_chain"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return decode_fail("member \"key_chain\" is not an array");
    links.emplace(it->begin(), it->end());
  }
  k.key_chain = parse_served_key_chain(genesis, links);
  if (auto it = value.find("reset_into"); it != value.end() && !it->is_null()) {
    auto reset = key_records_detail::read_reset_into(*it);
    if (!reset) return api_fail(std::move(reset.error()));
    k.reset_into = std::move(*reset);
  }
  return k;
}

ApiResult<KeysResp> HttpServerApi::api_get_friend_keys(std::string_view account_id, const Sig& sig) const {
  auto reply = get_json(friend_keys_path(account_id), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_keys_resp(*reply);
}

}  // namespace qv::wires
