// Settings, the app PIN, retention, the download folder and the transfer
// history, and the two registrations whose listeners carry their notices
// (register_transfer_offer_listener, register_unified_listeners).
#include <memory>

#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/state/core_calls.h"

namespace qv::desktop {
namespace {

using Core = std::shared_ptr<session::CoreSession>;

// Runs `work` at once on the calling thread. With no current core the rejection goes back
// unchanged and `work` is never called; otherwise the local `core` holds the session until `work`
// has returned, so the reference passed in stays valid for the whole call.
template <class F>
Answer sync_with_core(CommandContext& c, F&& work) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return work(**core);
}

// The work function is a template argument, so each instantiation is a plain function of the one
// shape the command table takes, with nothing to capture.
template <Answer (*Work)(session::CoreSession&)>
Answer sync_core_command(CommandContext& c) {
  return sync_with_core(c, Work);
}

// An asynchronous command whose work needs only the core.
template <Answer (*Work)(session::CoreSession&)>
std::expected<OffloadWork, Rejection> async_core_command(CommandContext& c) {
  // The core is looked up before anything is offloaded, so a call without one is refused straight
  // away. The handle then moves into the closure, and the work runs on that session even if the
  // shell has changed its core by then.
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core)] { return Work(*core); });
}

// An asynchronous command of one argument read by `Read` under `key`.
template <auto Read, const char* Key, auto Work>
std::expected<OffloadWork, Rejection> async_arg_command(CommandContext& c) {
  // The argument is read before the core is looked up, so a call with a bad argument and no core
  // is refused for the argument. Both values move into the closure, which must not refer to `c`.
  auto arg = Read(c, Key);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), arg = std::move(*arg)] { return Work(*core, arg); });
}

// The wrappers from here on turn one core call each into an Answer. Their signatures have to match
// the `Work` parameters of the templates above exactly, as they are passed as template arguments.
Answer app_pin_set_work(session::CoreSession& s) { return respond_bool(core::app_pin_set(s)); }
Answer presence_online_work(session::CoreSession& s) { return respond_bool(core::presence_online(s)); }
Answer read_receipts_work(session::CoreSession& s) { return respond_bool(core::read_receipts(s)); }
Answer auto_lock_minutes_work(session::CoreSession& s) { return respond_opt_u32(core::auto_lock_minutes(s)); }
Answer auto_delete_days_work(session::CoreSession& s) { return respond_opt_u32(core::auto_delete_days(s)); }
Answer get_download_dir_work(session::CoreSession& s) { return respond_string(core::download_dir(s).string()); }
Answer clear_app_pin_work(session::CoreSession& s) { return respond_status(core::clear_app_pin(s)); }
Answer transfer_history_clear_work(session::CoreSession& s) { return respond_status(core::transfer_history_clear(s)); }

Answer set_app_pin_work(session::CoreSession& s, const std::string& pin) { return respond_status(core::set_app_pin(s, pin)); }
Answer verify_app_pin_work(session::CoreSession& s, const std::string& pin) {
  // A failed check is a rejection, while the bool of a completed one is answered as it is. A false
  // is therefore a successful answer, and the caller has to read the value.
  auto ok = core::verify_app_pin(s, pin);
  if (!ok) return std::unexpected(Rejection::qv(std::move(ok.error())));
  return respond_bool(*ok);
}
Answer set_presence_online_work(session::CoreSession& s, bool on) { return respond_status(core::set_presence_online(s, on)); }
Answer set_read_receipts_work(session::CoreSession& s, bool on) { return respond_status(core::set_read_receipts(s, on)); }
// An empty optional is passed on as it is, so what "no minutes" means is left to the core; 0 is
// not put in its place here.
Answer set_auto_lock_minutes_work(session::CoreSession& s, std::optional<std::uint32_t> m) {
  return respond_status(core::set_auto_lock_minutes(s, m));
}
Answer set_auto_delete_days_work(session::CoreSession& s, std::optional<std::uint32_t> d) {
  return respond_status(core::set_auto_delete_days(s, d));
}
Answer mark_transfer_seen_work(session::CoreSession& s, const std::string& id) {
  return respond_status(core::mark_transfer_seen(s, id));
}
Answer transfer_history_delete_work(session::CoreSession& s, const std::string& id) {
  return respond_status(core::transfer_history_delete(s, id));
}
Answer set_download_dir_work(session::CoreSession& s, const std::string& path) {
  return respond_status(core::set_download_dir(s, path));
}

// Arrays with static storage, because async_arg_command takes the key as a `const char*` template
// argument and a string literal cannot be one.
constexpr char kPin[] = "pin";
constexpr char kOn[] = "on";
constexpr char kMinutes[] = "minutes";
constexpr char kDays[] = "days";
constexpr char kTransferId[] = "transferId";
constexpr char kId[] = "id";
constexpr char kPath[] = "path";

// reset_download_dir: the default folder inside the data folder.
std::expected<OffloadWork, Rejection> reset_download_dir_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // The lambda returns a copy, so nothing refers to the guarded value once `with` has returned.
  // The copy may be empty, which the next line must rule out before the path is built.
  auto app_dir = c.shell.state().app_dir.with([](const auto& d) { return d; });
  if (!app_dir) return std::unexpected(Rejection::error(error_with_kind(ErrorKind::Internal, "core not initialised")));
  // The folder is worked out now and not when the work runs: an app_dir of /data/qv gives
  // /data/qv/downloads. It is stored through the same setter as a folder the user picks.
  return OffloadWork([core = std::move(*core), folder = *app_dir / "downloads"] {
    return respond_status(core::set_download_dir(*core, folder));
  });
}

Answer list_transfer_history_command(CommandContext& c) {
  // Two levels: the outer result fails on an unusable argument, while an absent peer is an empty
  // optional inside a good result and goes on to the core.
  auto peer = arg_opt_string(c, "peer");
  if (!peer) return std::unexpected(std::move(peer.error()));
  // Capturing `peer` by reference works because sync_with_core calls the lambda before it returns.
  // An offloaded command has to own its captures.
  return sync_with_core(c, [&](session::CoreSession& s) -> Answer {
    auto rows = core::transfer_history_rows_json(s, *peer);
    if (!rows) return std::unexpected(Rejection::qv(std::move(rows.error())));
    return std::move(*rows);
  });
}

}  // namespace

// Declared outside the unnamed namespace to give them external linkage; inside it they would name
// different functions, local to this file.
Answer register_transfer_offer_listener_command(CommandContext& c);
Answer register_unified_listeners_command(CommandContext& c);

// Reads answer synchronously and stored settings change on an offload thread, which is also where
// verify_app_pin runs.
void install_settings_commands(CommandTable& t) {
  t.sync(CommandId::app_pin_set, sync_core_command<app_pin_set_work>);
  t.sync(CommandId::presence_online, sync_core_command<presence_online_work>);
  t.sync(CommandId::read_receipts, sync_core_command<read_receipts_work>);
  t.sync(CommandId::auto_lock_minutes, sync_core_command<auto_lock_minutes_work>);
  t.sync(CommandId::auto_delete_days, sync_core_command<auto_delete_days_work>);
  t.sync(CommandId::get_download_dir, sync_core_command<get_download_dir_work>);
  t.async(CommandId::clear_app_pin, async_core_command<clear_app_pin_work>);
  t.async(CommandId::transfer_history_clear, async_core_command<transfer_history_clear_work>);
  t.async(CommandId::set_app_pin, async_arg_command<arg_string, kPin, set_app_pin_work>);
  t.async(CommandId::verify_app_pin, async_arg_command<arg_string, kPin, verify_app_pin_work>);
  t.async(CommandId::set_presence_online, async_arg_command<arg_bool, kOn, set_presence_online_work>);
  t.async(CommandId::set_read_receipts, async_arg_command<arg_bool, kOn, set_read_receipts_work>);
  // For {"minutes": 5}, arg_opt_u32 reads an optional holding 5 under kMinutes, the closure keeps
  // it, and set_auto_lock_minutes_work later hands it to the core.
  t.async(CommandId::set_auto_lock_minutes, async_arg_command<arg_opt_u32, kMinutes, set_auto_lock_minutes_work>);
  t.async(CommandId::set_auto_delete_days, async_arg_command<arg_opt_u32, kDays, set_auto_delete_days_work>);
  t.async(CommandId::mark_transfer_seen, async_arg_command<arg_string, kTransferId, mark_transfer_seen_work>);
  t.async(CommandId::transfer_history_delete, async_arg_command<arg_string, kId, transfer_history_delete_work>);
  t.async(CommandId::set_download_dir, async_arg_command<arg_string, kPath, set_download_dir_work>);
  t.async(CommandId::reset_download_dir, reset_download_dir_command);
  t.sync(CommandId::list_transfer_history, list_transfer_history_command);
  t.sync(CommandId::register_transfer_offer_listener, register_transfer_offer_listener_command);
  t.sync(CommandId::register_unified_listeners, register_unified_listeners_command);
}

}  // namespace qv::desktop
