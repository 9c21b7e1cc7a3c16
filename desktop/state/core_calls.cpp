#pragma GCC diagnostic ignored "-Wunused-parameter"
// Until the core session is built into this tree, a core cannot be opened:
// open() refuses, so no other call here is ever reached.
#include "desktop/state/core_calls.h"

#include <cstdlib>

namespace qv::desktop::core {
namespace {
QvError not_built() { return QvError(ErrorKind::Internal, "core session not built"); }
}  // namespace

Result<std::shared_ptr<session::CoreSession>> open(const std::filesystem::path& data_folder) { return std::unexpected(not_built()); }
Status set_download_dir(session::CoreSession& c, const std::filesystem::path& folder) { return std::unexpected(not_built()); }
std::filesystem::path download_dir(session::CoreSession& c) { return {}; }
bool has_identity(session::CoreSession& c) { return false; }
bool has_account(session::CoreSession& c) { return false; }
Result<std::string> current_account_id(session::CoreSession& c) { return std::unexpected(not_built()); }
Result<std::string> self_device_id(session::CoreSession& c) { return std::unexpected(not_built()); }
std::optional<crypto::Bytes> self_cert_body(session::CoreSession& c) { return std::nullopt; }
bool keystore_os_wrapped(session::CoreSession& c) { return false; }
std::optional<std::string> tls_cert_fingerprint(session::CoreSession& c) { return std::nullopt; }
Status apply_device_display_name(session::CoreSession& c, const std::string& device_id, const std::string& name) { return std::unexpected(not_built()); }
Result<std::vector<identity::SignedCertBody>> roster_member_list(session::CoreSession& c) { return std::unexpected(not_built()); }
std::optional<std::string> synced_field(session::CoreSession& c, const std::string& key) { return std::nullopt; }
const enroll::PeerCompatRecord& peer_compat(session::CoreSession& c) { std::abort(); }
const introspect::IntrospectCoreView& introspect_view(session::CoreSession& c) { std::abort(); }
void notify_roster_listener(session::CoreSession& c) {}
bool app_pin_set(session::CoreSession& c) { return false; }
Status set_app_pin(session::CoreSession& c, const std::string& pin) { return std::unexpected(not_built()); }
Status clear_app_pin(session::CoreSession& c) { return std::unexpected(not_built()); }
Result<bool> verify_app_pin(session::CoreSession& c, const std::string& pin) { return std::unexpected(not_built()); }
bool presence_online(session::CoreSession& c) { return false; }
Status set_presence_online(session::CoreSession& c, bool on) { return std::unexpected(not_built()); }
bool read_receipts(session::CoreSession& c) { return false; }
Status set_read_receipts(session::CoreSession& c, bool on) { return std::unexpected(not_built()); }
std::optional<std::uint32_t> auto_lock_minutes(session::CoreSession& c) { return std::nullopt; }
Status set_auto_lock_minutes(session::CoreSession& c, std::optional<std::uint32_t> minutes) { return std::unexpected(not_built()); }
std::optional<std::uint32_t> auto_delete_days(session::CoreSession& c) { return std::nullopt; }
Status set_auto_delete_days(session::CoreSession& c, std::optional<std::uint32_t> days) { return std::unexpected(not_built()); }
Status mark_transfer_seen(session::CoreSession& c, const std::string& transfer_id) { return std::unexpected(not_built()); }
Status transfer_history_delete(session::CoreSession& c, const std::string& id) { return std::unexpected(not_built()); }
Status transfer_history_clear(session::CoreSession& c) { return std::unexpected(not_built()); }
Result<std::string> transfer_history_rows_json(session::CoreSession& c, const std::optional<std::string>& peer) { return std::unexpected(not_built()); }
void set_offer_listener(session::CoreSession& c, std::shared_ptr<void> listener) {}
void set_auto_send_listener(session::CoreSession& c, std::shared_ptr<sessions::SendListener> listener) {}
void set_roster_listener(session::CoreSession& c, std::shared_ptr<accounts::RosterListener> listener) {}

}  // namespace qv::desktop::core
