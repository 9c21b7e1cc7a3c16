// The core session's operations as the shell's commands call them: one line
// each over the CoreSession, so a handler reads as its steps and the core's
// layout stays the core's business. Each runs on the caller's thread and
// takes the core locks it names; none is called under a CoreState lock
// except where a command says so ("session lock" is outermost).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/platform/clocks.h"
#include "core/platform/host_key_store/host_key_store.h"
#include "core/ports/ble/ble_radio_maker.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/lan_names.h"

namespace qv::session {
class CoreSession;
}
namespace qv::enroll {
class PeerCompatRecord;
}
namespace qv {
class OfferListener;
}
namespace qv::sessions {
class SendListener;
}
namespace qv::accounts {
class RosterListener;
}

namespace qv::desktop {

namespace core {

// The bounds of the core's LAN data client and control lines, and of its LAN
// data server; the defaults are the product's.
struct LanBounds {
  lan::LanTimeouts client{};
  lan::DataPlaneBounds server{};
};

// Opening and the download folder.
// `radio`: what makes the BLE link's radio (empty: none); `clock`: what every
// timer of the core reads (null: the system clock).
Result<std::shared_ptr<session::CoreSession>> open(const std::filesystem::path& data_folder,
                                                   const sessions::SessionTimeouts& bounds = {},
                                                   ports::BleRadioMaker radio = {},
                                                   const discovery::DiscoveryTimings& discovery = {},
                                                   const LanBounds& lan_bounds = {}, const Clock* clock = nullptr);
Status set_download_dir(session::CoreSession& c, const std::filesystem::path& folder);
std::filesystem::path download_dir(session::CoreSession& c);

// Identity ("identity state lock", the key store's lock).
bool has_identity(session::CoreSession& c);
bool has_account(session::CoreSession& c);
Result<std::string> current_account_id(session::CoreSession& c);
Result<std::string> self_device_id(session::CoreSession& c);
// The self certificate's CertBody bytes; none before an identity exists.
std::optional<crypto::Bytes> self_cert_body(session::CoreSession& c);
// PassphraseWrappedFile unless the key store is wrapped by the OS key store.
platform::KeystoreBackend keystore_backend(session::CoreSession& c);
std::optional<std::string> tls_cert_fingerprint(session::CoreSession& c);
Status apply_device_display_name(session::CoreSession& c, const std::string& device_id, const std::string& name);
Result<std::vector<identity::SignedCertBody>> roster_member_list(session::CoreSession& c);
// The same with every certificate that no longer decodes kept in its place, for
// a caller that fails on it rather than lose that device from view.
Result<std::vector<identity::SignedCertBody>> roster_members_keeping_undecodable(session::CoreSession& c);
// A synced account field ("device.<id>.display_name", ...), when set.
std::optional<std::string> synced_field(session::CoreSession& c, const std::string& key);
const enroll::PeerCompatRecord& peer_compat(session::CoreSession& c);
// The debug_snapshot text of the session.
std::string debug_snapshot_text(session::CoreSession& c);
// Tells the registered roster listener the current roster.
void notify_roster_listener(session::CoreSession& c);

// Settings, PIN, retention ("app settings lock", ...). The setters write their
// file and notify the offer listener's settings-changed operation.
bool app_pin_set(session::CoreSession& c);
Status set_app_pin(session::CoreSession& c, const std::string& pin);
Status clear_app_pin(session::CoreSession& c);
Result<bool> verify_app_pin(session::CoreSession& c, const std::string& pin);
bool presence_online(session::CoreSession& c);
Status set_presence_online(session::CoreSession& c, bool on);
bool read_receipts(session::CoreSession& c);
Status set_read_receipts(session::CoreSession& c, bool on);
std::optional<std::uint32_t> auto_lock_minutes(session::CoreSession& c);
Status set_auto_lock_minutes(session::CoreSession& c, std::optional<std::uint32_t> minutes);
std::optional<std::uint32_t> auto_delete_days(session::CoreSession& c);
Status set_auto_delete_days(session::CoreSession& c, std::optional<std::uint32_t> days);

// Transfer history ("transfer history lock").
Status mark_transfer_seen(session::CoreSession& c, const std::string& transfer_id);
Status transfer_history_delete(session::CoreSession& c, const std::string& id);
Status transfer_history_clear(session::CoreSession& c);
// The answer of list_transfer_history: a JSON array of history rows.
Result<std::string> transfer_history_rows_json(session::CoreSession& c, const std::optional<std::string>& peer);

// Listener slots: each replaces the previous object.
void set_offer_listener(session::CoreSession& c, std::shared_ptr<OfferListener> listener);
void set_auto_send_listener(session::CoreSession& c, std::shared_ptr<sessions::SendListener> listener);
void set_roster_listener(session::CoreSession& c, std::shared_ptr<accounts::RosterListener> listener);

}  // namespace core
}  // namespace qv::desktop
