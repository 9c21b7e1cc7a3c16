// The core object: everything the core knows and runs for one data folder.
//
// open_core_session runs the open sequence on the calling thread (a plain
// thread; it blocks on the disk and may reach the OS key store) and hands
// back the only strong handle. Everything the session starts (runtime tasks,
// worker threads) holds weak handles or the session's own pieces, so dropping
// the last strong handle stops it all: from a plain thread the drop returns
// once the session's tasks and its runtime have ended and the data folder is
// free again (core_session_close.h).
//
// State is grouped by service, each piece behind its own NamedMutex (named by
// the text its failure reports). Data locks are held only to copy or change;
// never while calling a listener, logging a state change or touching the
// disk. A store's write-order lock (the "... write lock") is held across
// change, encode and write of that store, so its file always holds the latest
// change; nothing slow that can run before it is taken under it.
//
// Operations on the session live in one header per concern: app_settings.h,
// app_pin.h, transfer_history.h, retention.h, download_dir.h; services join
// the open through session_hooks.h.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/state/identity_slot.h"
#include "core/identity/wipe/wipe_participants.h"
#include "core/platform/clocks.h"
#include "core/platform/runtime/task_list.h"
#include "core/ports/ble/ble_radio_maker.h"
#include "core/ports/offer_listener.h"
#include "core/ports/presence_port.h"
#include "core/services/accounts/account_live_times.h"
#include "core/services/accounts/account_timings.h"
#include "core/services/accounts/link_state.h"
#include "core/services/clipboard/clipboard_stores.h"
#include "core/services/clipboard/clipboard_timings.h"
#include "core/services/accounts/roster_listener.h"
#include "core/services/enroll/enroll_timings.h"
#include "core/services/enroll/peer_compat.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/friend_timings.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/services/offers/offer_stores.h"
#include "core/session/app_prefs.h"
#include "core/session/discovery/bridge_inbound.h"
#include "core/session/discovery/discovery_restart.h"
#include "core/session/transfer_history_record.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv {
class SafeRuntime;
}
namespace qv::platform {
class UniqueFd;
}
namespace qv::nearby {
class NearbyRouting;
class NearbyHost;
class NearbyHostState;
class VisibilityListener;
}
namespace qv::discovery {
class UnifiedListener;
}
namespace qv::pairing {
class NearbyPairing;
class QuickShareListener;
}
namespace qv::quick_share {
class QuickShareService;
}
namespace qv::unpair {
struct PairStateServices;
}
namespace qv::app_update {
class AppUpdateState;
}
namespace qv::introspect {
struct IntrospectProviders;
}
namespace qv::sessions {
class SessionServices;
}
namespace qv::transports {
class TransportProvider;
}
namespace qv::ble {
class BleLink;
}

namespace qv::session {

class SessionHooks;
struct ProfileGossipState;
struct SignalSessionState;
struct SessionEnrollState;

inline constexpr std::size_t kBootSealSaltBytes = 16;

struct CoreSessionOptions {
  // Every timer and bound of the session reads this clock; nullptr: the system clock.
  const Clock* clock = nullptr;
  // Where the LAN data plane keeps its scratch folders; empty: the system
  // temporary folder.
  std::filesystem::path scratch_parent;
  // The hook registry of this open; nullptr: session_hooks().
  const SessionHooks* hooks = nullptr;
  // What every service makes its data rungs, data paths and data servers
  // with; nullptr: session_transport_provider() (the LAN and WebRTC lanes).
  std::shared_ptr<transports::TransportProvider> transport_provider;
  // Where the LAN discovery sockets join their multicast group; empty: the
  // interface the default route leaves by.
  lan::InterfaceSource multicast_interface;
  // Every bound the transfer sessions of this core wait by.
  sessions::SessionTimeouts session_timeouts{};
  // The bounds of its discovery: the adverts' and the nearby scan's silences.
  discovery::DiscoveryTimings discovery_timings{};
  // The radio the BLE link gets each time it is made; empty: none.
  ports::BleRadioMaker ble_radio;
  // How long dropping the last handle waits before it warns that something
  // still holds the core (it waits on until every task has ended).
  std::chrono::milliseconds close_warning{std::chrono::seconds(10)};
  // The account link's bounds (self-heal interval, sign-out budget, live window).
  accounts::AccountTimings account_timings{};
  // The friends service's bounds (graph freshness, LAN book windows, caps).
  friends::FriendTimings friend_timings{};
  // Adding a device: the offer's listener and beacon ports and every bound
  // of an offer, a join and an invite.
  enroll::EnrollPorts enroll_ports{};
  enroll::EnrollTimings enroll_timings{};
  // Every bound of clipboard sharing.
  clipboard::ClipboardTimings clipboard_timings{};
};

class CoreSession : public std::enable_shared_from_this<CoreSession> {
 public:
  struct Private;  // construction is open_core_session's
  CoreSession(Private, std::filesystem::path data_dir, const Clock& clock,
              std::shared_ptr<identity::DeviceKeystore> keystore);
  ~CoreSession();
  CoreSession(const CoreSession&) = delete;
  CoreSession& operator=(const CoreSession&) = delete;

  // --- platform ---
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Clock& clock() const { return clock_; }
  // The bounds this core was opened with (CoreSessionOptions).
  const sessions::SessionTimeouts& session_timeouts() const { return session_timeouts_; }
  const discovery::DiscoveryTimings& discovery_timings() const { return discovery_timings_; }
  // The core runtime (two workers); present from open to drop.
  const std::shared_ptr<SafeRuntime>& runtime() const { return runtime_; }
  TaskList& tasks() { return tasks_; }
  // The hook registry this session was opened with.
  const SessionHooks& hooks() const { return *hooks_; }
  const crypto::ByteArray<kBootSealSaltBytes>& boot_seal_salt() const { return boot_seal_salt_; }
  // Read by every worker holding a weak handle before each round.
  bool stopping() const { return stop_.load(); }
  void request_stop() { stop_.store(true); }

  // --- identity ---
  identity::DeviceKeystore& keystore() { return *keystore_; }
  identity::IdentitySlot& identity() { return identity_; }
  identity::IdentityContext identity_context() { return identity::IdentityContext{*keystore_, identity_, clock_}; }
  // The roster; nullptr without an account (or after a wipe).
  std::shared_ptr<identity::RosterStore> roster() const;
  void set_roster(std::shared_ptr<identity::RosterStore> roster);
  // The cache behind roster(), for the readers that open the roster on first use.
  identity::RosterSlot& roster_slot() { return roster_; }
  // The in-memory revoked mark: set by every wipe, and by the wipe at boot.
  std::atomic<bool>& revoked_mark() { return revoked_; }
  // Device ids the server lists as revoked ("revoked devices lock").
  NamedMutex<std::set<std::string>>& revoked_devices() { return revoked_devices_; }
  // Revoked devices whose teardown waits for their running transfer to end
  // ("deferred revocations lock").
  NamedMutex<std::set<std::string>>& deferred_revocations() { return deferred_revocations_; }
  // The synced field keys the server held at the last pull ("sync server
  // fields lock"); each sync pass works on a copy.
  NamedMutex<std::set<std::string>>& sync_server_fields() { return sync_server_fields_; }
  // Held by every local wipe for its whole local part.
  NamedMutex<std::monostate>& wipe_lock() { return wipe_lock_; }
  identity::WipeParticipants& wipe_participants() { return wipe_participants_; }
  // The configured signalling server URL ("signal url lock"); the session
  // opens without one. The account server's API base is derived from it.
  NamedMutex<std::optional<std::string>>& signal_url_slot() { return signal_url_; }
  // The signalling client and what the session keeps beside it
  // (server_signal/signal_session.h).
  SignalSessionState& signal_state() { return *signal_state_; }

  // --- settings and storage ---
  NamedMutex<AppPrefs>& app_settings() { return app_settings_; }
  NamedMutex<std::monostate>& app_settings_write_lock() { return app_settings_write_; }
  NamedMutex<std::optional<std::uint32_t>>& auto_delete_days() { return auto_delete_days_; }
  NamedMutex<std::monostate>& retention_write_lock() { return retention_write_; }
  NamedMutex<std::optional<std::filesystem::path>>& download_dir_slot() { return download_dir_; }

  // --- transfer history ---
  NamedMutex<std::vector<TransferHistoryRecord>>& transfer_history() { return history_; }
  NamedMutex<std::monostate>& transfer_history_write_lock() { return history_write_; }

  // --- accounts ---
  // The link memo: server_link.json as last read ("link memo lock").
  NamedMutex<std::optional<accounts::LinkState>>& link_memo() { return link_memo_; }
  NamedMutex<std::monostate>& link_write_lock() { return link_write_; }
  // This run's server contact, presence ping and friends reconcile times.
  accounts::AccountLiveTimes& account_live_times() { return *account_live_times_; }
  // The same, by shared handle: what a server client built from this session keeps.
  const std::shared_ptr<accounts::AccountLiveTimes>& account_live_times_handle() const { return account_live_times_; }
  const accounts::AccountTimings& account_timings() const { return account_timings_; }
  // The profile gossip's queue and exchange (profile_gossip/profile_gossip.h).
  ProfileGossipState& profile_gossip() { return *profile_gossip_; }
  // Adding a device: the live offer, its beacon, discovery and the offers it
  // heard, the join's abort, the invites (enroll/session_enroll_state.h).
  SessionEnrollState& enroll_state() { return *enroll_state_; }
  DiscoveryRestart& discovery_restart() { return discovery_restart_; }
  BridgeInbound& bridge_inbound() { return bridge_inbound_; }

  // --- friends, groups and shares, offers, clipboard ---
  friends::FriendStores& friends() { return friends_; }
  const friends::FriendTimings& friend_timings() const { return friend_timings_; }
  groups::GroupSendsStore& group_sends() { return group_sends_; }
  groups::GroupStores& group_stores() { return group_stores_; }
  offers::OfferStores& offers() { return offers_; }
  clipboard::ClipboardStores& clipboard() { return clipboard_; }

  // --- listener slots and ports ---
  // Installs (or with nullptr removes) the offer listener.
  void set_offer_listener(std::shared_ptr<OfferListener> listener);
  NamedMutex<std::shared_ptr<OfferListener>>& offer_listener_slot() { return offer_listener_; }
  void set_presence_port(std::shared_ptr<PresencePort> port);
  // The compatibility level each own device announced ("peer compat lock").
  enroll::PeerCompatRecord& peer_compat() { return peer_compat_; }
  // The shell's roster listener and the SendListener of the sends the core
  // starts without a command; each registration replaces the previous one.
  NamedMutex<std::shared_ptr<accounts::RosterListener>>& roster_listener_slot() { return roster_listener_; }
  NamedMutex<std::shared_ptr<sessions::SendListener>>& auto_send_listener_slot() { return auto_send_listener_; }
  std::shared_ptr<PresencePort> presence_port() const;

  // --- discovery ---
  // The interface the LAN discovery sockets join their group on (set at open).
  const lan::InterfaceSource& multicast_interface_source() const { return multicast_interface_; }
  // The nearby routing with the unified device registry
  // (nearby_routing/session_nearby.h); empty until made. It reads the
  // session's roster and clock, so the session stops it first when dropped.
  NamedMutex<std::shared_ptr<nearby::NearbyRouting>>& nearby_routing_slot() { return nearby_routing_; }
  // The shell's UnifiedListener, handed to every routing the session makes.
  NamedMutex<std::shared_ptr<discovery::UnifiedListener>>& unified_listener_slot() { return unified_listener_; }
  // The shell's VisibilityListener, handed to every routing the session makes.
  NamedMutex<std::shared_ptr<nearby::VisibilityListener>>& visibility_listener_slot() { return visibility_listener_; }
  // The shell's QuickShareListener.
  NamedMutex<std::shared_ptr<pairing::QuickShareListener>>& quick_listener_slot() { return quick_listener_; }

  // --- transfer sessions ---
  // The one provider of the core's carriers: no service builds a rung, a data
  // path or a data server by hand. Set at open, kept for the session's life.
  const std::shared_ptr<transports::TransportProvider>& transport_provider() const { return transport_provider_; }
  // The sends, receivers and their shared pieces
  // (sessions/core_road/session_services.h); made on first use, dropped
  // first when the session goes.
  NamedMutex<std::shared_ptr<sessions::SessionServices>>& session_services_slot() { return session_services_; }

  // --- nearby pairing ---
  // The pairing records and flows (nearby_pairing/session_pairing.h); made
  // at open when the nearby identity exists, else on first use.
  NamedMutex<std::shared_ptr<pairing::NearbyPairing>>& nearby_pairing_slot() { return nearby_pairing_; }
  // Quick share's windows and sessions (quick_share/session_quick_share.h);
  // made on first use.
  NamedMutex<std::shared_ptr<quick_share::QuickShareService>>& quick_share_slot() { return quick_share_; }

  // The control service, pair-state engine and unpair service
  // (session/pair_state/session_pair_state.h); made on first use.
  NamedMutex<std::shared_ptr<unpair::PairStateServices>>& pair_state_slot() { return pair_state_; }

  // --- introspection ---
  // The debug snapshot's section providers; each service registers its own
  // when it is made.
  introspect::IntrospectProviders& introspect_providers() { return *introspect_providers_; }

  // --- app update ---
  // The client policy's verdict for this build (session/app_update/).
  const std::shared_ptr<app_update::AppUpdateState>& app_update() const { return app_update_; }

  // --- BLE ---
  // The BLE link (session/ble/session_ble_link.h); empty until made.
  NamedMutex<std::shared_ptr<ble::BleLink>>& ble_link_slot() { return ble_link_; }
  // What makes the link's radio (CoreSessionOptions::ble_radio); may be empty.
  const ports::BleRadioMaker& ble_radio_maker() const { return ble_radio_maker_; }
  // What the nearby services ask of the session (nearby_host/nearby_host.h);
  // made on first use.
  NamedMutex<std::shared_ptr<nearby::NearbyHost>>& nearby_host_slot() { return nearby_host_; }
  // The BLE side's nearby state: peer mirrors, cert-link keys, recency tables.
  NamedMutex<std::shared_ptr<nearby::NearbyHostState>>& nearby_host_state_slot() { return nearby_host_state_; }

 private:
  friend Result<std::shared_ptr<CoreSession>> open_core_session(const std::filesystem::path&, CoreSessionOptions);

  // The data folder's lock (data_folder_lock.h). Declared first: let go only
  // after everything that may still write into the folder has gone.
  std::unique_ptr<platform::UniqueFd> folder_lock_;
  std::filesystem::path data_dir_;
  const Clock& clock_;
  const SessionHooks* hooks_ = nullptr;
  sessions::SessionTimeouts session_timeouts_{};
  discovery::DiscoveryTimings discovery_timings_{};
  std::shared_ptr<identity::DeviceKeystore> keystore_;
  identity::IdentitySlot identity_;
  identity::RosterSlot roster_;
  std::atomic<bool> revoked_{false};
  std::atomic<bool> stop_{false};
  NamedMutex<std::set<std::string>> revoked_devices_{"revoked devices lock"};
  NamedMutex<std::set<std::string>> deferred_revocations_{"deferred revocations lock"};
  NamedMutex<std::set<std::string>> sync_server_fields_{"sync server fields lock"};
  NamedMutex<std::monostate> wipe_lock_{"wipe lock"};
  identity::WipeParticipants wipe_participants_;
  NamedMutex<std::optional<std::string>> signal_url_{"signal url lock"};
  std::unique_ptr<SignalSessionState> signal_state_;
  crypto::ByteArray<kBootSealSaltBytes> boot_seal_salt_{};

  NamedMutex<AppPrefs> app_settings_{"app settings lock"};
  NamedMutex<std::monostate> app_settings_write_{"app settings write lock"};
  NamedMutex<std::optional<std::uint32_t>> auto_delete_days_{"auto delete days lock"};
  NamedMutex<std::monostate> retention_write_{"retention prefs write lock"};
  NamedMutex<std::optional<std::filesystem::path>> download_dir_{"download dir lock"};
  NamedMutex<std::vector<TransferHistoryRecord>> history_{"transfer history lock"};
  NamedMutex<std::monostate> history_write_{"transfer history write lock"};

  NamedMutex<std::optional<accounts::LinkState>> link_memo_{"link memo lock"};
  NamedMutex<std::monostate> link_write_{"link state write lock"};
  std::shared_ptr<accounts::AccountLiveTimes> account_live_times_ = std::make_shared<accounts::AccountLiveTimes>();
  accounts::AccountTimings account_timings_{};
  std::shared_ptr<ProfileGossipState> profile_gossip_;
  std::unique_ptr<SessionEnrollState> enroll_state_;
  DiscoveryRestart discovery_restart_;
  BridgeInbound bridge_inbound_;
  friends::FriendStores friends_;
  friends::FriendTimings friend_timings_{};
  groups::GroupSendsStore group_sends_;
  groups::GroupStores group_stores_;
  offers::OfferStores offers_;
  clipboard::ClipboardStores clipboard_;

  NamedMutex<std::shared_ptr<OfferListener>> offer_listener_{"offer listener lock"};
  NamedMutex<std::shared_ptr<PresencePort>> presence_port_{"presence port lock"};
  enroll::PeerCompatRecord peer_compat_;
  NamedMutex<std::shared_ptr<accounts::RosterListener>> roster_listener_{"roster listener lock"};
  NamedMutex<std::shared_ptr<sessions::SendListener>> auto_send_listener_{"auto-send listener lock"};
  NamedMutex<std::shared_ptr<nearby::NearbyRouting>> nearby_routing_{"nearby routing lock"};
  NamedMutex<std::shared_ptr<pairing::NearbyPairing>> nearby_pairing_{"nearby pairing lock"};
  NamedMutex<std::shared_ptr<quick_share::QuickShareService>> quick_share_{"session quick share lock"};
  NamedMutex<std::shared_ptr<discovery::UnifiedListener>> unified_listener_{"session unified listener lock"};
  NamedMutex<std::shared_ptr<nearby::VisibilityListener>> visibility_listener_{"nearby listener lock"};
  NamedMutex<std::shared_ptr<pairing::QuickShareListener>> quick_listener_{"quick listener lock"};
  NamedMutex<std::shared_ptr<sessions::SessionServices>> session_services_{"session services lock"};
  NamedMutex<std::shared_ptr<ble::BleLink>> ble_link_{"session ble link lock"};
  ports::BleRadioMaker ble_radio_maker_;
  NamedMutex<std::shared_ptr<unpair::PairStateServices>> pair_state_{"session pair state lock"};
  std::unique_ptr<introspect::IntrospectProviders> introspect_providers_;
  std::shared_ptr<app_update::AppUpdateState> app_update_;
  NamedMutex<std::shared_ptr<nearby::NearbyHost>> nearby_host_{"session nearby host lock"};
  NamedMutex<std::shared_ptr<nearby::NearbyHostState>> nearby_host_state_{"session nearby host state lock"};
  // Outlives the runtime below: the tasks it hands out borrow it.
  std::shared_ptr<transports::TransportProvider> transport_provider_;
  lan::InterfaceSource multicast_interface_;

  // Let go of, and waited for until it has ended, at the end of the
  // destructor's body: tasks end before the state they use.
  std::shared_ptr<SafeRuntime> runtime_;
  TaskList tasks_;
};

// Opens (creating when missing) the data folder `data_dir` into a session,
// which holds the folder's lock until it is dropped. Fails only at the
// folder's lock, the key store, the device identity, the runtime, the roster
// or the boot seal salt, each with its own error (Io "data folder {} is in
// use by another quorvane process" while another session, in this process or
// another, has the folder open; Keystore "mkdir: {}", "read keystore: {}", "truncated keystore file", "bad keystore magic/version", the
// OS key store refusals with their hint, the identity and roster errors,
// Internal "build runtime: {}"); a failed open leaves on disk only what the
// steps before the failure wrote. Every later problem (a store, a repair, a
// hook) is logged or ignored. Blocking; call from a plain thread.
Result<std::shared_ptr<CoreSession>> open_core_session(const std::filesystem::path& data_dir,
                                                       CoreSessionOptions options = {});

}  // namespace qv::session
