/*
 * Carries out the server calls around an account-key rotation. Before it, this device publishes
 * its signed rotation key and collects those of the proven devices from the synced fields. During
 * it, the new link is posted to the key chain, and a refusal is turned into a form the rotation
 * can read. Afterwards the kept devices' certificates are signed with the new account key and
 * posted again. Identity and keys are read from the key store on each call, so the result depends
 * on what is installed there at that moment.
 */
#include "core/session/device_removal/removal_server_steps.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/error_catalogue.h"
#include "core/domain/request_contract.h"
#include "core/identity/identity_names.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/wires/server_api/key_chain_body.h"
#include "core/wires/server_api/online_gate.h"
#include "core/wires/server_api/sync/sync_fields.h"

namespace qv::session {
namespace {

constexpr std::string_view kKeyChainConflict = "key_chain_conflict";

// The catalogue's code for a server code text without a hint of its own.
ErrorCode catalogue_code_of(std::string_view server_code) {
  // A server code such as "key_chain_conflict" is looked up as "errcode::key_chain_conflict"; a
  // code with no row gives 0.
  const std::string key = fmt::format("errcode::{}", server_code);
  for (const auto& row : error_catalogue_rows()) {
    if (row.entry.key == key) return row.code;
  }
  return 0;
}

// The request is signed with the device key over the account id and the time. The same now_secs
// goes into the signed text and into the request, and the two have to agree for the signature to
// match.
Result<std::vector<wires::SyncField>> read_sync_fields(const ServerApi& api,
                                                       const identity::IdentityMaterial& material,
                                                       std::string_view account_id, std::int64_t now_secs) {
  const std::string device_id = identity::key_id_hex(material.device_public);
  const std::string signature = crypto::ed25519_sign_b64(
      crypto::as_bytes(sync_fields_get_contract(account_id, now_secs)), material.device_secret.key());
  auto fields = api.api_get_sync_fields(account_id, {device_id, now_secs, signature});
  if (!fields) return fail(wires::server_error_to_core_error(fields.error()));
  return std::move(fields->fields);
}

// Writes this device's field when the server's copy differs, one revision above it.
Status publish_if_changed(const ServerApi& api, const identity::IdentityMaterial& material,
                          std::string_view account_id, const std::vector<wires::SyncField>& fields,
                          std::int64_t now_secs) {
  const std::string device_id = identity::key_id_hex(material.device_public);
  const std::string name = identity::rotation_key_field_name(device_id);
  const std::string value = identity::encode_published_rotation_key(
      identity::sign_rotation_key(material.kex_public, material.device_secret.key()));
  // With no field of this name the first write gets revision 1; over a copy at revision 4 it gets
  // 5.
  std::int64_t revision = 0;
  for (const auto& f : fields) {
    if (f.field != name) continue;
    // The writer must match as well as the value. Readers accept a key only from the device it
    // belongs to, so the right value written by another device still has to be replaced.
    if (f.writer == device_id && f.value == value) return {};
    revision = std::max(revision, f.revision);
  }
  const wires::SyncFieldPut put[] = {{name, value, revision + 1, now_secs}};
  const std::string sig = wires::sign_sync_fields(account_id, put, material.device_secret.key());
  if (auto ok = api.api_put_sync_fields(account_id, device_id, sig, put); !ok) {
    return fail(wires::server_error_to_core_error(ok.error()));
  }
  return {};
}

}  // namespace

// The signature comes last because it covers the canonical text of the whole payload: a field
// changed after it would make the certificate fail verification. Dividing by 1000 drops the
// milliseconds, so 1'700'000'000'999 is served as 1'700'000'000. The payload version is fixed at
// 1, whatever the body holds.
DeviceCert served_device_cert(std::string_view account_id, const identity::CertBody& body,
                              crypto::KeyView account_secret) {
  DeviceCert cert;
  cert.payload.account_id = std::string(account_id);
  cert.payload.device_id = identity::key_id_hex(body.did);
  cert.payload.device_pubkey = crypto::base64_encode(body.did);
  cert.payload.enrolled_at = body.enrolled / 1000;
  cert.payload.name = body.name;
  cert.payload.type = body.type;
  cert.payload.v = 1;
  cert.sig = crypto::ed25519_sign_b64(crypto::as_bytes(cert_payload_canonical(cert.payload)), account_secret);
  return cert;
}

Status publish_rotation_key(const ServerApi& api, identity::DeviceKeystore& keystore,
                            std::string_view account_id, std::int64_t now_secs) {
  auto material = identity::keystore_identity_material(keystore);
  if (!material) return fail(material.error());
  auto fields = read_sync_fields(api, *material, account_id, now_secs);
  if (!fields) return fail(fields.error());
  return publish_if_changed(api, *material, account_id, *fields, now_secs);
}

// Publishing comes before collecting, and a failed publish ends the call, so a removal doesn't go
// on while this device's own key can't be stored. The result is keyed by device id. A proven
// device without a readable key is simply missing from the map, which is not an error here.
Result<std::map<std::string, identity::PublishedRotationKey>> session_remove_device(
    const ServerApi& api, identity::DeviceKeystore& keystore, std::string_view account_id,
    const std::set<std::string>& proven, std::int64_t now_secs) {
  auto material = identity::keystore_identity_material(keystore);
  if (!material) return fail(material.error());
  auto fields = read_sync_fields(api, *material, account_id, now_secs);
  if (!fields) return fail(fields.error());
  if (auto ok = publish_if_changed(api, *material, account_id, *fields, now_secs); !ok) return fail(ok.error());

  std::map<std::string, identity::PublishedRotationKey> keys;
  for (const wires::SyncField& f : *fields) {
    constexpr std::string_view kPrefix = "x25519.";
    // The type test has to come before the string is taken out below, since reading a JSON value
    // of another type as a string throws.
    if (!f.field.starts_with(kPrefix) || !f.value.is_string()) continue;
    const std::string id = f.field.substr(kPrefix.size());
    // The id is the rest of the field name, so "x25519.ab12" counts only if the writer is "ab12".
    // Without that test one device could supply the rotation key for another. The proven set then
    // keeps out devices the server merely lists.
    if (id != f.writer || !proven.contains(id)) continue;
    if (auto published = identity::parse_published_rotation_key(f.value.get<std::string>())) {
      keys.insert_or_assign(id, *published);
    }
  }
  return keys;
}

// Failures met before the request, in the key store or at the online gate, carry an empty code and
// 0, so the caller can tell them from an answer by the server. Only the posted request's own error
// fills in the server's code.
std::expected<void, identity::KeyChainRefusal> post_removal_key_chain(const ServerApi& api,
                                                                      identity::DeviceKeystore& keystore,
                                                                      std::string_view account_id,
                                                                      const identity::AccountRotateWire& record,
                                                                      std::int64_t now_secs) {
  auto id = identity::keystore_device_id_hex(keystore);
  if (!id) return std::unexpected(identity::KeyChainRefusal{"", 0, id.error()});
  if (auto gate = wires::server_verb_online_gate(); !gate) {
    return std::unexpected(identity::KeyChainRefusal{"", 0, wires::server_error_to_core_error(gate.error())});
  }
  const nlohmann::json link = identity::account_rotate_wire_json(record);
  const auto body =
      wires::key_chain_body(account_id, id->device_id.text(), link, now_secs, id->device_secret.key());
  auto posted = api.api_post_key_chain(account_id, body);
  if (posted) return {};
  const wires::ServerApiError& e = posted.error();
  identity::KeyChainRefusal refusal{e.code, wires::server_api_error_catalog_key(e), wires::server_error_to_core_error(e)};
  // A conflict that comes without a hint takes its number from the error catalogue instead of the
  // one set above.
  if (e.code == kKeyChainConflict && !e.hint.applies) refusal.error_code = catalogue_code_of(e.code);
  return std::unexpected(std::move(refusal));
}

// Call it only once the rotation has installed the new account key: the secret is read from the
// key store here, and an earlier call would sign with the old one. It returns nothing, because a
// failed post must not undo a rotation that is already done.
void removal_key_chain_step(const ServerApi& api, identity::DeviceKeystore& keystore,
                            std::string_view account_id, std::span<const identity::KeptDevice> kept) {
  auto material = identity::keystore_identity_material(keystore);
  if (!material || account_id.empty()) return;
  for (const identity::KeptDevice& device : kept) {
    auto body = identity::decode_cert_body(device.new_cert.body);
    // A body that doesn't decode is passed over without a log line, and the remaining devices are
    // still handled.
    if (!body) continue;
    const DeviceCert cert = served_device_cert(account_id, *body, material->account_secret.key());
    // The gate is asked again for each device, so going offline midway shows up as a logged
    // failure for each one left. Gate and post errors share one variable and therefore one log
    // path.
    auto posted = wires::server_verb_online_gate();
    if (posted) {
      if (auto r = api.api_register_device(account_id, cert); !r) posted = std::unexpected(r.error());
    }
    if (!posted) {
      log::warn(identity::kAccountLogTarget,
                fmt::format("kept device server cert not re-posted after rotation: {}",
                            wires::server_api_error_text(posted.error())),
                {{"device", device.device_id}});
    }
  }
}

}  // namespace qv::session
