// The server side of removing a device: the rotation keys the account's
// devices published, the key-chain link the rotation posts, and the kept
// devices' certificates posted again under the new account key.
//
// Every call blocks on the network (up to the HTTP client's limits): call it
// from a plain thread, the blocking pool, or inside qv::run_blocking.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include "core/domain/error.h"
#include "core/domain/served_payloads.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/account_rotation/rotation_host.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "core/ports/server_api.h"

namespace qv::session {

// The served certificate of `body` for the account `account_id`, signed by
// the account key of `account_secret` (enrolment time in whole seconds).
DeviceCert served_device_cert(std::string_view account_id, const identity::CertBody& body,
                              crypto::KeyView account_secret);

// Publishes this device's signed rotation key as its synced field
// "x25519.{device id}", unless the server already holds exactly that value.
// NoAccount without an account; the server's error converted.
Status publish_rotation_key(const ServerApi& api, identity::DeviceKeystore& keystore,
                            std::string_view account_id, std::int64_t now_secs);

// The rotation keys of the devices in `proven`, read from the synced fields:
// a field "x25519." + id counts only when that device wrote it and its value
// reads as a published rotation key. This device's own key is published first.
// Errors: NoAccount; the server's error converted.
Result<std::map<std::string, identity::PublishedRotationKey>> session_remove_device(
    const ServerApi& api, identity::DeviceKeystore& keystore, std::string_view account_id,
    const std::set<std::string>& proven, std::int64_t now_secs);

// Posts `record` as the account's next key-chain link, signed by this device.
// A refusal carries the server's code text and its catalogue code.
std::expected<void, identity::KeyChainRefusal> post_removal_key_chain(const ServerApi& api,
                                                                      identity::DeviceKeystore& keystore,
                                                                      std::string_view account_id,
                                                                      const identity::AccountRotateWire& record,
                                                                      std::int64_t now_secs);

// Posts each kept device's certificate again, signed by the account key now in
// the key store. A device whose post fails is logged ("kept device server cert
// not re-posted after rotation: {}") and the others go on; without an account
// nothing is posted.
void removal_key_chain_step(const ServerApi& api, identity::DeviceKeystore& keystore,
                            std::string_view account_id, std::span<const identity::KeptDevice> kept);

}  // namespace qv::session
