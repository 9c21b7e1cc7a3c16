// Core creation and the commands about the core itself: new_core,
// get_init_state, debug_snapshot, tls_cert_fingerprint, list_devices.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "core/platform/net_cost/net_cost.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/identity/state/self_cert_changes.h"
#include "core/identity/views/device_views.h"
#include "core/session/introspect/introspect_snapshot.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_names.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/program_output.h"
#include "desktop/events/roster_events.h"
#include "desktop/state/core_calls.h"
#include "desktop/state/platform_wiring.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

Rejection io_error(std::string text) { return Rejection::error(error_with_kind(ErrorKind::Io, std::move(text))); }

// Creates `folder` with its parents; the system's error text on failure.
std::optional<std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Ends the single flight on every path out of the open.
class OpenTurn {
 public:
  // Make one only after `take_open_turn` returned true; otherwise its end would clear the flag of
  // someone else's open.
  explicit OpenTurn(CoreState::OpenGate& gate) : gate_(gate) {}
  ~OpenTurn() {
    {
      std::lock_guard lock(gate_.mutex);
      gate_.opening = false;
    }
    // Wakes every waiter, not one: after a success they all have to return, and after a failure
    // one of them takes the next turn while the rest wait again.
    gate_.done.notify_all();
  }

 private:
  CoreState::OpenGate& gate_;
};

// Waits for an open in flight; true when this call is to open the core, false
// when a core is present (the answer is then null).
bool take_open_turn(CoreState& state) {
  std::unique_lock lock(state.open_gate.mutex);
  // The condition is tested again on each wake-up, so a spurious one, or losing the race to
  // another waiter, just means more waiting.
  state.open_gate.done.wait(lock, [&] { return !state.open_gate.opening; });
  // Checked under the gate's mutex and after the wait. The opener stores the session before its
  // turn ends, so a waiter released by a successful open finds the core here.
  if (session_handle(state)) return false;
  state.open_gate.opening = true;
  return true;
}

// Opens the core on the data folder and wires the Linux stand-ins into it.
Result<std::shared_ptr<session::CoreSession>> wire_core_platform(const fs::path& data_folder,
                                                                 const sessions::SessionTimeouts& bounds,
                                                                 const discovery::DiscoveryTimings& discovery,
                                                                 const core::LanBounds& lan_bounds,
                                                                 const ports::BleRadioMaker& radio, const Clock* clock) {
  // The radio itself is made with the BLE link it reports to.
  auto core = core::open(data_folder, bounds, radio, discovery, lan_bounds, clock);
  // On failure nothing below is registered; the error goes back as it came.
  if (!core) return core;
  platform::awdl_registry().set_adapter(make_awdl_stand_in());
  platform::register_net_cost_provider(NetCostMonitor::start());
  (void)platform::current_network_cost();  // watchers receive the first value
  return core;
}

// Runs in a fixed order: folders, core, download folder, then the shared state. Every failure
// returns before the state is touched, so the session stays empty and a later `new_core` can try
// again. A call that finds a core already present succeeds without using its arguments.
Answer open_core(CoreState& state, const DataFolderEnv& env, const sessions::SessionTimeouts& bounds,
                 const discovery::DiscoveryTimings& discovery, const core::LanBounds& lan_bounds,
                 const ports::BleRadioMaker& radio, const Clock* clock, const std::optional<std::string>& download_arg) {
  if (!take_open_turn(state)) return respond_unit();
  // Must follow the taken turn directly. From here each return, and a throw too, releases the
  // gate; a way out before this line would leave all later calls waiting.
  OpenTurn turn(state.open_gate);

  const fs::path app_dir = data_folder_for(env);
  if (auto e = create_folder(app_dir)) return std::unexpected(io_error(fmt::format("create app dir {}: {}", app_dir.string(), *e)));
  (void)::chmod(app_dir.c_str(), 0700);  // owner only; a refusal is ignored

  const fs::path default_downloads = app_dir / names::kDefaultDownloads;
  fs::path downloads = default_downloads;
  // `create_folder` returns nothing on success, so the negation reads "exists or was created". A
  // requested folder that can't be made is passed over silently and the default stays.
  if (download_arg && !download_arg->empty() && !create_folder(*download_arg)) downloads = *download_arg;
  // For a requested folder this repeats a creation that already worked and changes nothing; for
  // the default it is the first attempt, and failure here ends the open.
  if (auto e = create_folder(downloads)) {
    return std::unexpected(io_error(fmt::format("create download dir {}: {}", downloads.string(), *e)));
  }

  auto core = wire_core_platform(app_dir, bounds, discovery, lan_bounds, radio, clock);
  if (!core) return std::unexpected(Rejection::qv(std::move(core.error())));

  std::error_code ec;
  // The marker counts by its presence, not its content. `exists` fills `ec` before `!ec` is read,
  // and a failed look-up counts as no marker.
  set_quit_on_close(fs::exists(app_dir / names::kQuitOnCloseMarker, ec) && !ec);

  // A refusal here is not final: it is reported on stderr and the default folder is tried. Only a
  // second refusal fails the command, and the opened core is then dropped unpublished.
  if (auto s = core::set_download_dir(**core, downloads); !s) {
    const std::string line =
        fmt::format("[quorvane] stored download folder refused, starting on the default: {}\n", format_qv_error(s.error()));
    std::fputs(line.c_str(), stderr);
    if (auto again = core::set_download_dir(**core, default_downloads); !again) {
      return std::unexpected(Rejection::qv(std::move(again.error())));
    }
  }
  state.app_dir.with([&](auto& d) { d = app_dir; });
  // Comes last because a present session is what tells other calls that the open is done; by then
  // `app_dir` is already set.
  state.session.with([&](auto& s) { s = std::move(*core); });
  return respond_unit();
}

// Runs on the shell's executor and only gathers what the open needs. The context is a local of the
// dispatcher's task and is gone when the work runs, so the work captures copies and a state
// handle, never `c`.
std::expected<OffloadWork, Rejection> new_core_command(CommandContext& c) {
  auto download = arg_opt_string(c, "downloadDir");
  if (!download) return std::unexpected(std::move(download.error()));
  return OffloadWork([state = c.shell.state_handle(), env = c.shell.options().env,
                      bounds = c.shell.options().session_timeouts, discovery = c.shell.options().discovery_timings,
                      lan_bounds = c.shell.options().lan_bounds, radio = c.shell.options().ble_radio,
                      run = c.shell.options().run_program, clock = c.shell.options().clock,
                      download = std::move(*download)] {
    // Asked before the open, so the core's first advert and pairing already
    // name a device that has no account yet.
    identity::set_computer_name(os_device_name(run));
    return open_core(*state, env, bounds, discovery, lan_bounds, radio, clock, download);
  });
}

// Never rejects: no core and a core without an identity both give "NotInitialized", so that answer
// does not tell whether `new_core` has run.
Answer get_init_state_command(CommandContext& c) {
  const bool ready = c.shell.state().session.with([](const auto& s) { return s && core::has_identity(*s); });
  return respond_string(ready ? "Ready" : "NotInitialized");
}

// Answers without a core too, with the snapshot made from a null session.
Answer debug_snapshot_command(CommandContext& c) {
  const std::string text = c.shell.state().session.with([](const auto& s) {
    return s ? core::debug_snapshot_text(*s) : introspect::debug_snapshot(nullptr);
  });
  return respond_string(text);
}

Answer tls_cert_fingerprint_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto fp = core::tls_cert_fingerprint(**core);
  if (!fp) return std::unexpected(Rejection::qv(QvError(ErrorKind::Keystore, "no TLS certificate in the key store")));
  return respond_string(*fp);
}

// Gathers the views from certificates first, then lays the synced fields over them. The answer is
// the whole list or an error, never a shortened list.
Answer list_devices_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Refers into what `core` holds, so `core` has to stay alive to the end of the function.
  session::CoreSession& s = **core;
  auto self_id = core::self_device_id(s);
  if (!self_id) return std::unexpected(Rejection::qv(std::move(self_id.error())));
  // A certificate that no longer decodes fails the whole list below rather
  // than vanish from it.
  auto members = core::roster_members_keeping_undecodable(s);
  if (!members) return std::unexpected(Rejection::qv(std::move(members.error())));

  std::vector<RosterDeviceView> views;
  // With an empty roster this device is listed alone, from its own certificate; without one the
  // answer is `NoAccount`.
  if (members->empty()) {
    auto body = core::self_cert_body(s);
    if (!body) return std::unexpected(Rejection::qv(QvError(ErrorKind::NoAccount)));
    auto view = roster_view_from_cert(*body, true);
    if (!view) return std::unexpected(Rejection::qv(std::move(view.error())));
    views.push_back(std::move(*view));
  }
  for (const auto& m : *members) {
    auto view = roster_view_from_cert(m.body, false);
    if (!view) return std::unexpected(Rejection::qv(std::move(view.error())));
    views.push_back(std::move(*view));
  }
  for (auto& v : views) {
    // Set for every view by comparing ids, so it replaces the true or false passed when the view
    // was made.
    v.is_self = v.device_id == *self_id;
    const std::string prefix = "device." + v.device_id + ".";
    // For device id `a1` the key is `device.a1.display_name`. Without a synced name the
    // certificate's stays, whereas the three fields below are assigned either way and end up empty
    // when nothing is synced.
    if (auto name = core::synced_field(s, prefix + "display_name")) v.name = identity::cert_display_name(*name);
    v.avatar = core::synced_field(s, prefix + "avatar");
    v.device_type_hint = core::synced_field(s, prefix + "device_type");
    v.os = core::synced_field(s, prefix + "os");
    complete_needs_update(v, &core::peer_compat(s));
  }
  std::string out;
  if (auto st = write_roster_views(out, views); !st) return std::unexpected(Rejection::text(st.error().text));
  return out;
}

}  // namespace

// `new_core` alone is asynchronous, since it may wait for another open and works on the disk; the
// others answer on the thread that delivers the call.
void install_core_commands(CommandTable& t) {
  t.async(CommandId::new_core, new_core_command);
  t.sync(CommandId::get_init_state, get_init_state_command);
  t.sync(CommandId::debug_snapshot, debug_snapshot_command);
  t.sync(CommandId::tls_cert_fingerprint, tls_cert_fingerprint_command);
  t.sync(CommandId::list_devices, list_devices_command);
}

}  // namespace qv::desktop
