#include "core/session/core_session.h"

#include "core/services/app_update/app_update_state.h"
#include "core/services/clipboard/clipboard_service.h"

#include "core/domain/versions.h"
#include "core/session/introspect/introspect_providers.h"
#include "core/session/profile_gossip/profile_gossip.h"

#include <unistd.h>

#include <fmt/format.h>
#include <system_error>

#include "core/domain/crypto/random.h"
#include "core/domain/lan_ports.h"
#include "core/domain/versions.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/session_roster_identity.h"
#include "core/obs/journal/error_journal.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/platform/posix/allocator_arenas.h"
#include "core/platform/posix/open_file_limit.h"
#include "core/platform/posix/write_atomic.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/accounts/link_state.h"
#include "core/session/boot_repairs.h"
#include "core/session/core_session_close.h"
#include "core/session/data_folder_lock.h"
#include "core/session/log_targets.h"
#include "core/session/enroll/session_enroll.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/friends/friend_recv_sweep.h"
#include "core/session/friends/session_friend_lan_sightings.h"
#include "core/session/previous_run.h"
#include "core/session/retention.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/session_hooks.h"
#include "core/session/session_transports.h"
#include "core/session/store_loading.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "core/transports/transport_provider.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::session {

struct CoreSession::Private {};

namespace {

std::atomic<bool> g_launch_line_logged{false};

// How long a close waits for the stopped signalling task to let go of its
// connection; it ends within milliseconds of its stop when its runtime runs.
constexpr std::chrono::milliseconds kSignalTaskEndWait{5'000};
constexpr std::string_view kSignalTaskStillRunning =
    "the stopped signalling task has not ended; its connection may outlive the runtime";

std::string caps_debug(const platform::PeerWifiCaps& c) {
  return fmt::format(
      "PeerWifiCaps {{ can_host_ap: {}, can_join_ap: {}, join_needs_prompt: {}, host_keeps_sta: {}, "
      "join_keeps_sta: {}, awdl: {} }}",
      c.can_host_ap, c.can_join_ap, c.join_needs_prompt, c.host_keeps_sta, c.join_keeps_sta, c.awdl);
}

std::string_view journal_level_for_launch() {
  const std::string_view level = obs::journal_level();
  if (level == "off" || level == "error" || level == "warn" || level == "info") return level;
  return "debug";
}

void log_launch_line_once() {
  if (g_launch_line_logged.exchange(true)) return;
  const std::string line = fmt::format(
      "core launched os=linux device_type=desktop version={} journal_level={} dev_trace=false "
      "peer_wifi_caps={} peer_wifi_lanes=[]",
      kCoreVersion, journal_level_for_launch(), caps_debug(platform::peer_wifi_caps()));
  log::info(kCoreLogTarget, line);
  obs::error_journal_write_entry(kCoreLogTarget, line, "info", 0, static_cast<std::int64_t>(core_unix_now_ms()));
}

// The session's own stores reset with the local wipe.
void join_session_wipe_participants(CoreSession& core) {
  auto& wipe = core.wipe_participants();
  std::weak_ptr<CoreSession> weak = core.weak_from_this();
  wipe.join(identity::WipeStage::StopLiveServices, "enrollment offers", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) end_enrollment_offers(*c);
    return {};
  });
  wipe.join(identity::WipeStage::ResetAccountStores, "transfer history", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) c->transfer_history().with([](auto& h) { h.clear(); });
    return {};
  });
  wipe.join(identity::WipeStage::ResetAccountStores, "group sends", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) {
      c->group_sends().state.with([](groups::GroupSendState& s) { s = groups::GroupSendState{}; });
    }
    return {};
  });
  wipe.join(identity::WipeStage::ResetAccountStores, "friends, groups and offers", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) {
      c->friends().contacts.with([](auto& v) { v = {}; });
      c->friends().device_ids.with([](auto& v) { v.clear(); });
      c->friends().labels.with([](auto& v) { v = {}; });
      c->friends().proven.with([](auto& v) { v.entries.clear(); });
      c->friends().lan_book.with([](auto& v) { v.clear(); });
      c->group_stores().groups.with([](auto& v) { v = {}; });
      c->group_stores().shares.with([](auto& v) { v = {}; });
      c->offers().pending.with([](auto& v) { v.entries.clear(); });
      c->offers().answered.with([](auto& v) { v.entries.clear(); });
    }
    return {};
  });
  wipe.join(identity::WipeStage::RefeedDiscovery, "friend lan sightings", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) friends::refeed_session_friend_lan_sightings(*c);
    return {};
  });
  wipe.join(identity::WipeStage::ResetClipboard, "clipboard preferences", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) clipboard::load_clip_state(c->clipboard(), clipboard::ClipboardPrefs{false});
    return {};
  });
  wipe.join(identity::WipeStage::ResetLinkMemo, "link memo", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) c->link_memo().with([](auto& m) { m.reset(); });
    return {};
  });
  wipe.join(identity::WipeStage::ResetAppSettings, "app settings", [weak](identity::WipeCause) -> Status {
    if (auto c = weak.lock()) {
      c->app_settings().with([](AppPrefs& p) { p = AppPrefs{}; });
      c->auto_delete_days().with([](auto& d) { d.reset(); });
    }
    return {};
  });
}

}  // namespace

CoreSession::CoreSession(Private, std::filesystem::path data_dir, const Clock& clock,
                         std::shared_ptr<identity::DeviceKeystore> keystore)
    : data_dir_(std::move(data_dir)),
      clock_(clock),
      keystore_(std::move(keystore)),
      signal_state_(std::make_unique<SignalSessionState>()),
      profile_gossip_(std::make_shared<ProfileGossipState>()),
      enroll_state_(std::make_unique<SessionEnrollState>()),
      introspect_providers_(std::make_unique<introspect::IntrospectProviders>()) {}

CoreSession::~CoreSession() {
  stop_.store(true);
  // The gossip worker waits on its queue: closing it ends the worker.
  profile_gossip_->queue.with([](std::shared_ptr<GossipQueue>& q) {
    if (q) q->close();
  });
  // The routing's loops read this session's roster and clock: end them before any member goes.
  if (auto routing = nearby_routing_.with([](auto& r) { return std::move(r); })) routing->shutdown();
  // Clipboard connections kept open for a fetch live on the runtime's sockets.
  clipboard_.service().wire_cache.clear();
  // Closed, not only emptied: the parts reset below may still spawn onto it
  // from the runtime's threads while they go.
  tasks_.close();
  // The session services hold the runtime and hand out this session's pieces:
  // they go before any member does.
  auto services = session_services_.with([](auto& s) { return std::move(s); });
  services.reset();
  // The BLE link's tables go while the runtime its tasks ran on still stands.
  auto ble = ble_link_.with([](auto& l) { return std::move(l); });
  ble.reset();
  // Quick share holds the pairing service: it goes first.
  auto quick = quick_share_.with([](auto& q) { return std::move(q); });
  quick.reset();
  // So do the pairings still in flight: they hold their links' write handles.
  auto pairing = nearby_pairing_.with([](auto& p) { return std::move(p); });
  pairing.reset();
  auto host = nearby_host_.with([](auto& h) { return std::move(h); });
  host.reset();
  // The signalling client's task and the listeners run on the runtime. The
  // task lets go of its connection only when it runs again: ended with the
  // runtime instead, the connection would outlive it, and a holder of the
  // client dropped after the runtime (a relayed line) would end that
  // connection on the runtime's freed state.
  if (auto signal = signal_state_->stop_all(); signal && !SafeRuntime::on_runtime_thread()) {
    if (!signal->wait_ended(kSignalTaskEndWait)) log::warn(kCoreLogTarget, kSignalTaskStillRunning);
  }
  // The runtime ends before any member goes: a task still finishing a step
  // holds it through a part it locked, and reaches this session's clock and
  // members until that step is done. The folder's lock, declared first, goes
  // last of all.
  release_and_await_runtime(runtime_);
}

std::shared_ptr<identity::RosterStore> CoreSession::roster() const { return roster_.current(); }

void CoreSession::set_roster(std::shared_ptr<identity::RosterStore> roster) { roster_.replace(std::move(roster)); }

void CoreSession::set_offer_listener(std::shared_ptr<OfferListener> listener) {
  offer_listener_.with([&](std::shared_ptr<OfferListener>& l) { l = std::move(listener); });
}

void CoreSession::set_presence_port(std::shared_ptr<PresencePort> port) {
  presence_port_.with([&](std::shared_ptr<PresencePort>& p) { p = std::move(port); });
}

std::shared_ptr<PresencePort> CoreSession::presence_port() const {
  return presence_port_.with([](const std::shared_ptr<PresencePort>& p) { return p; });
}

Result<std::shared_ptr<CoreSession>> open_core_session(const std::filesystem::path& data_dir,
                                                       CoreSessionOptions options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  const SessionHooks& hooks = options.hooks ? *options.hooks : session_hooks();
  // Before the runtime and the services start their threads.
  platform::bound_allocator_arenas();
  platform::fix_allocator_mmap_threshold();
  // A receiver holds every file of a session open until the session ends.
  platform::raise_open_file_limit();

  // Step 1: the data folder and the key store.
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(ErrorKind::Keystore, fmt::format("mkdir: {}", ec.message()));
  }
  // Before anything reads or cleans the folder: a second core on it would
  // take the first one's temporary files and race it on every store.
  auto folder_lock = lock_data_folder(data_dir);
  if (!folder_lock) return std::unexpected(std::move(folder_lock.error()));
  // A writer killed between creating its temporary file and the rename left
  // that file for good (its name holds the dead pid); some hold a complete
  // sealed key store. Only files of processes that are gone are removed.
  platform::remove_atomic_temps(data_dir, true);
  auto keystore = identity::open_keystore(data_dir);
  if (!keystore) return std::unexpected(std::move(keystore.error()));

  OwnedCoreSession owned =
      own_core_session(std::make_unique<CoreSession>(CoreSession::Private{}, data_dir, clock, std::move(*keystore)));
  const std::shared_ptr<CoreSession>& core = owned.session;
  core->folder_lock_ = std::move(*folder_lock);
  core->hooks_ = &hooks;
  core->multicast_interface_ = options.multicast_interface ? std::move(options.multicast_interface)
                                                           : lan::probing_interface_source();
  core->session_timeouts_ = options.session_timeouts;
  core->discovery_timings_ = options.discovery_timings;
  core->account_timings_ = options.account_timings;
  core->app_update_ = std::make_shared<app_update::AppUpdateState>(options.account_timings.policy_interval);
  core->introspect_providers().app_update.set(
      [state = std::weak_ptr<app_update::AppUpdateState>(core->app_update_)] {
        auto s = state.lock();
        return s ? s->read() : introspect::AppUpdateRead{};
      });
  core->friend_timings_ = options.friend_timings;
  core->friends_.lan_sightings.with(
      [&](friends::FriendLanSightings& s) { s = friends::FriendLanSightings(options.friend_timings.lan_sightings_cap); });
  core->clipboard_.service().timings = options.clipboard_timings;
  core->clipboard_.service().staging_root = data_dir / "clipboard";
  core->enroll_state_->ports = options.enroll_ports;
  core->enroll_state_->timings = options.enroll_timings;
  core->enroll_state_->invite_response_bound_ms = static_cast<std::uint64_t>(options.enroll_timings.invite.count());
  core->ble_radio_maker_ = std::move(options.ble_radio);

  // Step 2: the device identity (minted on first start; the certificate is
  // read only when the key store holds an account).
  if (auto s = identity::ensure_nearby_identity(core->keystore()); !s) return std::unexpected(std::move(s.error()));
  if (auto s = identity::restore_identity(core->identity_context()); !s) return std::unexpected(std::move(s.error()));

  // Steps 3 and 4: the journal moves into the data folder; a crash of the
  // previous run is recorded once.
  obs::set_journal_dir(data_dir);
  check_previous_run();

  // The AWDL byte bridge answers a peer's lanes into this core's own LAN
  // listeners; it replaces the bridge of an earlier core of the process.
  platform::awdl_registry().set_bridge(awdl_mux::make_core_awdl_bridge(lan::kControlPort, lan::kDataPort));

  // Step 5: the runtime.
  auto runtime = SafeRuntime::create();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  core->runtime_ = std::move(*runtime);
  // With it, the provider every service makes its carriers through: in place
  // before any hook can start a service.
  core->transport_provider_ = options.transport_provider ? std::move(options.transport_provider)
                                                         : session_transport_provider({}, options.clock);

  // Step 6: the roster, when an account is provisioned.
  if (core->identity().installed()) {
    identity::SessionRosterIdentity roster_identity(core->identity_context());
    auto roster = identity::RosterStore::open(data_dir, roster_identity, clock);
    if (!roster) return std::unexpected(std::move(roster.error()));
    core->set_roster(std::shared_ptr<identity::RosterStore>(std::move(*roster)));
  }

  // Step 7: the boot seal salt, drawn fresh at every open and never stored.
  crypto::random_bytes(core->boot_seal_salt_);

  // Step 8: the account id the owner checks compare against.
  const auto account = core->identity().current_account_id();
  const std::string account_id = account ? account->text() : std::string{};
  run_session_hooks(hooks, HookPoint::Open, 8, *core);

  // Step 9: the stores.
  load_persisted_stores(*core, account_id);
  run_session_hooks(hooks, HookPoint::Open, 9, *core);

  // Steps 10 and 11: leftovers of an earlier run.
  remove_clipboard_staging(data_dir);
  run_session_hooks(hooks, HookPoint::Open, 10, *core);
  std::error_code tmp_ec;
  const std::filesystem::path scratch_parent =
      options.scratch_parent.empty() ? std::filesystem::temp_directory_path(tmp_ec) : options.scratch_parent;
  if (!tmp_ec) reclaim_dataplane_scratch(scratch_parent, clock.unix_ms() / 1000, ::getpid());
  run_session_hooks(hooks, HookPoint::Open, 11, *core);

  // Step 12: the service state.
  join_session_wipe_participants(*core);
  friends::install_friend_recv_sweep(*core);
  run_session_hooks(hooks, HookPoint::Open, 12, *core);

  // Step 13: the server link state; its revoked member decides steps 22 and 23.
  const accounts::LinkState link = accounts::load_link_state(*core);
  run_session_hooks(hooks, HookPoint::Open, 13, *core);

  // Step 14: the pairing records (their service joins here).
  run_session_hooks(hooks, HookPoint::Open, 14, *core);
  // Step 15: the LAN address book.
  load_lan_address_book(*core);
  for (int step = 15; step <= 19; ++step) run_session_hooks(hooks, HookPoint::Open, step, *core);

  // Step 20: devices the server lists as revoked.
  core->revoked_devices().with([&](std::set<std::string>& ids) {
    ids.insert(link.revoked_device_ids.begin(), link.revoked_device_ids.end());
  });
  run_session_hooks(hooks, HookPoint::Open, 20, *core);

  // Step 21: retention.
  retention_sweep(*core);
  run_session_hooks(hooks, HookPoint::Open, 21, *core);

  // Step 22: the device type heal and profile publication; a revoked device
  // (the in-memory mark or the stored member) does neither.
  heal_device_type_and_publish(*core, core->revoked_mark().load() || link.revoked);
  run_session_hooks(hooks, HookPoint::Open, 22, *core);

  // Step 23: the AWDL multiplexer joins here; then the wipe a revocation left pending.
  run_session_hooks(hooks, HookPoint::Open, 23, *core);
  if (link.revoked) wipe_revoked_device_at_boot(*core);

  // Step 24: the journal state provider joins here; the launch line, once per process.
  run_session_hooks(hooks, HookPoint::Open, 24, *core);
  log_launch_line_once();
  return shell_handle(std::move(owned), options.close_warning);
}

}  // namespace qv::session
