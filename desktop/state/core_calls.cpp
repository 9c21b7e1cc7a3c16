#include "desktop/state/core_calls.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/domain/error_code.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/keystore/keystore_backend.h"
#include "core/identity/roster/roster_member_list.h"
#include "core/session/account_link/account_link.h"
#include "core/session/presence/session_presence.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/self_cert_changes.h"
#include "core/services/accounts/link_state.h"
#include "core/services/accounts/profile_fields.h"
#include "core/services/accounts/roster_listener.h"
#include "core/services/peer_wifi/service/capability_watch.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/session/app_pin.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/journal_state/journal_state.h"
#include "core/session/discovery/discovery_restart_hooks.h"
#include "core/session/peer_links/peer_link_refresher.h"
#include "core/session/profile_gossip/gossip_lane.h"
#include "core/session/roster_relabel/roster_relabel.h"
#include "core/session/download_dir.h"
#include "core/session/introspect/introspect_core_view.h"
#include "core/session/introspect/introspect_providers.h"
#include "core/session/introspect/introspect_snapshot.h"
#include "core/session/introspect/session_introspect_view.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/retention.h"
#include "core/session/session_hooks.h"
#include "core/session/session_transports.h"
#include "core/session/transfer_history.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/transport_provider.h"

namespace qv::desktop::core {
namespace {

// The display-name change's follow-up on this device: the own roster entry,
// the synced "device.<id>.display_name" field (gossip comes with the
// profile-gossip service), and the roster listener.
class NameFollowUp final : public identity::DisplayNameFollowUp {
 public:
  explicit NameFollowUp(session::CoreSession& c) : c_(c) {}
  void self_cert_renamed(const identity::SignedCertBody& cert, std::string_view device_id,
                         std::string_view full_name) override {
    if (auto roster = c_.roster()) (void)roster->update_self(cert, static_cast<std::int64_t>(c_.clock().unix_ms()));
    (void)accounts::set_profile_field(c_, "device." + std::string(device_id) + ".display_name", full_name);
    notify_roster_listener(c_);
  }

 private:
  session::CoreSession& c_;
};


std::string_view status_text(const session::TransferStatus& s) {
  switch (s.kind) {
    case session::TransferStatus::Kind::Completed:
      return "completed";
    case session::TransferStatus::Kind::Failed:
      return "failed";
    case session::TransferStatus::Kind::Cancelled:
      return "cancelled";
    case session::TransferStatus::Kind::Declined:
      return "declined";
    case session::TransferStatus::Kind::InternetRefused:
      return "internet-refused";
  }
  return "completed";
}

void write_side(JsonObjectWriter& w, std::string_view key, const session::TransferStatus& s,
                session::TransferStatus::Kind kind) {
  if (s.kind != kind) {
    (void)w.null_member(key);
    return;
  }
  (void)w.string_member(key, s.by == session::StatusSide::Peer ? "peer" : "local");
}

// The product's transports, with the LAN bounds given: the data client's
// through the provider's own, the data server's at its start; the WebRTC
// lane as every core session has it.
class BoundedLanProvider final : public transports::TransportProvider {
 public:
  explicit BoundedLanProvider(const LanBounds& b)
      : TransportProvider(session::session_webrtc_transport(), b.client), server_(b.server) {}
  Result<lan::DataServerStart> start_dataplane_server(std::string_view bind_addr, std::uint16_t port,
                                                      crypto::Bytes cert_der, crypto::SecretBytes key_der,
                                                      crypto::KeyView default_transfer_key) override {
    lan::DataServerOptions options;
    options.bounds = server_;
    return lan::start_dataplane_server(bind_addr, port, std::move(cert_der), std::move(key_der), default_transfer_key,
                                       std::move(options));
  }

 private:
  lan::DataPlaneBounds server_;
};

}  // namespace

Result<std::shared_ptr<session::CoreSession>> open(const std::filesystem::path& data_folder,
                                                   const sessions::SessionTimeouts& bounds,
                                                   ports::BleRadioMaker radio,
                                                   const discovery::DiscoveryTimings& discovery,
                                                   const LanBounds& lan_bounds, const Clock* clock) {
  // The services join the process-wide open sequence once, before the first open.
  static std::once_flag joined;
  std::call_once(joined, [] {
    nearby::join_nearby_session_hooks(session::session_hooks());
    pairing::join_pairing_session_hooks(session::session_hooks());
    peer_wifi::join_peer_wifi_session_hooks(session::session_hooks());
    session::join_journal_state_hooks(session::session_hooks());
    session::join_peer_link_session_hooks(session::session_hooks());
    session::join_gossip_lane_session_hooks(session::session_hooks());
    session::join_discovery_restart_session_hooks(session::session_hooks());
    session::join_presence_session_hooks(session::session_hooks());
  });
  session::CoreSessionOptions options;
  options.clock = clock;
  options.session_timeouts = bounds;
  options.discovery_timings = discovery;
  options.ble_radio = std::move(radio);
  options.transport_provider = std::make_shared<BoundedLanProvider>(lan_bounds);
  return session::open_core_session(data_folder, std::move(options));
}

Status set_download_dir(session::CoreSession& c, const std::filesystem::path& folder) {
  return session::session_set_download_dir(c, folder);
}

std::filesystem::path download_dir(session::CoreSession& c) { return session::download_dir(c).value_or(""); }

bool has_identity(session::CoreSession& c) { return c.identity().installed(); }

bool has_account(session::CoreSession& c) { return identity::account_installed(c.identity_context()); }

Result<std::string> current_account_id(session::CoreSession& c) {
  auto id = c.identity().current_account_id();
  if (!id) return std::unexpected(std::move(id.error()));
  return id->text();
}

Result<std::string> self_device_id(session::CoreSession& c) {
  auto id = identity::self_device_id(c.identity_context());
  if (!id) return std::unexpected(std::move(id.error()));
  return id->text();
}

std::optional<crypto::Bytes> self_cert_body(session::CoreSession& c) {
  auto cert = c.identity().current_self_cert();
  if (!cert) return std::nullopt;
  return std::move(cert->body);
}

platform::KeystoreBackend keystore_backend(session::CoreSession& c) { return identity::keystore_backend_kind(c.keystore()); }

std::optional<std::string> tls_cert_fingerprint(session::CoreSession& c) {
  return identity::tls_cert_fingerprint_hex(c.keystore());
}

Status apply_device_display_name(session::CoreSession& c, const std::string& device_id, const std::string& name) {
  NameFollowUp follow_up(c);
  return identity::apply_device_display_name(c.identity_context(), device_id, name, follow_up);
}

Result<std::vector<identity::SignedCertBody>> roster_member_list(session::CoreSession& c) {
  return accounts::session_roster_members(c);
}

Result<std::vector<identity::SignedCertBody>> roster_members_keeping_undecodable(session::CoreSession& c) {
  return accounts::session_roster_members(c, identity::UndecodableCert::Kept);
}

std::optional<std::string> synced_field(session::CoreSession& c, const std::string& key) {
  const accounts::LinkState state = accounts::load_link_state(c);
  auto it = state.profile.fields.find(key);
  if (it == state.profile.fields.end()) return std::nullopt;
  return it->second.value;
}

const enroll::PeerCompatRecord& peer_compat(session::CoreSession& c) { return c.peer_compat(); }

std::string debug_snapshot_text(session::CoreSession& c) {
  introspect::SessionIntrospectView view(c);
  // The sections' instants read the core's clock, the one their entries were stamped by.
  introspect::IntrospectPlatform platform;
  platform.clock = &c.clock();
  return introspect::debug_snapshot(&view, platform);
}

void notify_roster_listener(session::CoreSession& c) { accounts::notify_roster_listener(c); }

bool app_pin_set(session::CoreSession& c) { return session::app_pin_set(c); }
Status set_app_pin(session::CoreSession& c, const std::string& pin) { return session::set_app_pin(c, pin); }
Status clear_app_pin(session::CoreSession& c) { return session::clear_app_pin(c); }
Result<bool> verify_app_pin(session::CoreSession& c, const std::string& pin) { return session::verify_app_pin(c, pin); }
bool presence_online(session::CoreSession& c) { return session::presence_online(c); }
Status set_presence_online(session::CoreSession& c, bool on) { return session::set_presence_online(c, on); }
bool read_receipts(session::CoreSession& c) { return session::read_receipts_enabled(c); }
Status set_read_receipts(session::CoreSession& c, bool on) { return session::set_read_receipts(c, on); }
std::optional<std::uint32_t> auto_lock_minutes(session::CoreSession& c) { return session::auto_lock_minutes(c); }
Status set_auto_lock_minutes(session::CoreSession& c, std::optional<std::uint32_t> minutes) {
  return session::set_auto_lock_minutes(c, minutes);
}
std::optional<std::uint32_t> auto_delete_days(session::CoreSession& c) { return session::current_auto_delete_days(c); }
Status set_auto_delete_days(session::CoreSession& c, std::optional<std::uint32_t> days) {
  return session::set_auto_delete_days(c, days);
}

Status mark_transfer_seen(session::CoreSession& c, const std::string& transfer_id) {
  return session::mark_transfer_seen(c, transfer_id);
}
Status transfer_history_delete(session::CoreSession& c, const std::string& id) {
  return session::transfer_history_delete(c, id);
}
Status transfer_history_clear(session::CoreSession& c) { return session::transfer_history_clear(c); }

Result<std::string> transfer_history_rows_json(session::CoreSession& c, const std::optional<std::string>& peer) {
  auto records = session::list_transfer_history(c, peer ? std::optional<std::string_view>(*peer) : std::nullopt);
  // Most recently ended first; of two ended in one second the later started.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.ended_at != b.ended_at ? a.ended_at > b.ended_at : a.started_at > b.started_at;
  });
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : records) {
    (void)w.open_object_element();
    (void)w.string_member("id", r.id);
    (void)w.string_member("peer_device_id", r.peer_device_id);
    (void)w.opt_string_member("peer_account_id", r.peer_account_id);
    (void)w.opt_string_member("peer_display_name", r.peer_display_name);
    (void)w.string_member("direction", r.direction == session::HistoryDirection::Send ? "send" : "recv");
    (void)w.open_array_member("files");
    for (const auto& f : r.files) {
      (void)w.open_object_element();
      (void)w.string_member("name", f.name);
      (void)w.u64_member("size", f.size);
      (void)w.u64_member("bytes_done", f.bytes_done);
      (void)w.opt_string_member("saved_path", f.saved_path);
      (void)w.close_object();
    }
    (void)w.close_array();
    (void)w.u64_member("total_bytes", r.total_bytes);
    (void)w.string_member("status", status_text(r.status));
    (void)w.i64_member("started_at", r.started_at);
    (void)w.i64_member("ended_at", r.ended_at);
    (void)w.opt_string_member("failure_reason", r.failure_reason);
    (void)w.opt_string_member("path_class", r.path_class);
    if (r.seen_at) {
      (void)w.i64_member("seen_at", *r.seen_at);
    } else {
      (void)w.null_member("seen_at");
    }
    (void)w.opt_string_member("message_text", r.message_text);
    write_side(w, "declined_by", r.status, session::TransferStatus::Kind::Declined);
    write_side(w, "cancelled_by", r.status, session::TransferStatus::Kind::Cancelled);
    if (r.failure_code) {
      (void)w.string_member("failure_code", error_code_text(*r.failure_code));
    } else {
      (void)w.null_member("failure_code");
    }
    (void)w.close_object();
  }
  (void)w.close_array();
  if (auto s = w.status(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

void set_offer_listener(session::CoreSession& c, std::shared_ptr<OfferListener> listener) {
  c.set_offer_listener(std::move(listener));
}

void set_auto_send_listener(session::CoreSession& c, std::shared_ptr<sessions::SendListener> listener) {
  c.auto_send_listener_slot().with([&](auto& slot) { slot = std::move(listener); });
}

void set_roster_listener(session::CoreSession& c, std::shared_ptr<accounts::RosterListener> listener) {
  // The unified rows take their roster names before the shell hears of a change.
  if (listener) listener = std::make_shared<session::RosterRelabel>(c.weak_from_this(), std::move(listener));
  c.roster_listener_slot().with([&](auto& slot) { slot = std::move(listener); });
}

}  // namespace qv::desktop::core
