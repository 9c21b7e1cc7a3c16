// Who this device and its account are, and renaming this device.
#include "core/platform/host_key_store/host_key_store.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/roster_events.h"
#include "desktop/state/core_calls.h"

namespace qv::desktop {
namespace {

// Looks up the open core and hands it to `work`, or answers with current_core's own rejection when
// there is none. The handle lives until `work` returns, so `work` must not keep the reference it
// is given.
template <class F>
Answer with_core(CommandContext& c, F&& work) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return work(**core);
}

Answer get_account_id_command(CommandContext& c) {
  return with_core(c, [](session::CoreSession& s) -> Answer {
    auto id = core::current_account_id(s);
    if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
    return respond_string(*id);
  });
}

Answer get_device_id_command(CommandContext& c) {
  return with_core(c, [](session::CoreSession& s) -> Answer {
    auto id = core::self_device_id(s);
    if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
    return respond_string(*id);
  });
}

Answer get_self_cert_command(CommandContext& c) {
  std::optional<crypto::Bytes> body;
  {
    auto core = current_core(c.shell);
    if (!core) return std::unexpected(std::move(core.error()));
    body = core::self_cert_body(**core);
  }  // the core handle is released before the view is built
  // An absent body is rejected as NoAccount here, so the view below is built from real certificate
  // bytes.
  if (!body) return std::unexpected(Rejection::qv(QvError(ErrorKind::NoAccount)));
  auto view = roster_view_from_cert(*body, true);
  if (!view) return std::unexpected(Rejection::qv(std::move(view.error())));
  std::string out;
  // A failed write drops `out` with the return, so half-written JSON is not given as an answer.
  if (auto st = write_roster_view(out, *view); !st) return std::unexpected(Rejection::text(st.error().text));
  return out;
}

// has_account and can_enroll: false without a core; asked under "session lock".
Answer has_account_command(CommandContext& c) {
  // The null test comes first and short-circuits: with no core the answer is false, where the
  // commands going through with_core would reject.
  return respond_bool(c.shell.state().session.with([](const auto& s) { return s && core::has_account(*s); }));
}

Answer keystore_backend_command(CommandContext& c) {
  return with_core(c, [](session::CoreSession& s) -> Answer {
    if (!core::has_account(s)) return std::unexpected(Rejection::error(error_with_kind(ErrorKind::NoAccount, "no account")));
    return respond_string(platform::keystore_backend_name(core::keystore_backend(s)));
  });
}

// Arguments and core are checked before the work is built, in the order deviceId, name, core. The
// first one missing decides the rejection, and then nothing is offloaded.
std::expected<OffloadWork, Rejection> set_device_display_name_command(CommandContext& c) {
  auto device_id = arg_string(c, "deviceId");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto name = arg_string(c, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // The work owns its core handle and both strings and captures nothing of `c`, so it can run
  // after this call has returned.
  return OffloadWork([core = std::move(*core), id = std::move(*device_id), name = std::move(*name)] {
    return respond_status(core::apply_device_display_name(*core, id, name));
  });
}

}  // namespace

void install_identity_commands(CommandTable& t) {
  t.sync(CommandId::get_account_id, get_account_id_command);
  t.sync(CommandId::get_device_id, get_device_id_command);
  t.sync(CommandId::get_self_cert, get_self_cert_command);
  t.sync(CommandId::has_account, has_account_command);
  // Both names share one handler, so their answers follow the same rule.
  t.sync(CommandId::can_enroll, has_account_command);
  t.sync(CommandId::keystore_backend, keystore_backend_command);
  t.async(CommandId::set_device_display_name, set_device_display_name_command);
}

}  // namespace qv::desktop
