/*
 * Carries out what an account-key rotation asks of its host, turning each request into a server
 * step, a lookup in the session's own state or a call to a hook. The two key chain steps share one
 * path: resolve the account id, check that a server is configured, then block on the runtime while
 * the step runs. They differ in how failure travels: posting the new link hands a refusal back to
 * the rotation, while re-posting the kept devices' certificates returns nothing, so its trouble
 * cannot stop the caller.
 */
#include "core/session/device_removal/device_removal_host.h"

#include <filesystem>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/identity/identity_names.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/session_roster_identity.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/accounts/unfinished_mark.h"
#include "core/session/device_removal/removal_server_steps.h"

namespace qv::session {
namespace {

// Runs a blocking server step as a task of the core runtime and waits for it,
// so server work is accounted to the runtime like every other service's.
template <class F>
auto on_core_runtime(SafeRuntime& runtime, F step) -> TaskResult<decltype(step())> {
  using T = decltype(step());
  // The step is a parameter, so it is moved into the coroutine frame and does not depend on the
  // lambda object staying alive. Callers may capture their locals by reference because this call
  // does not return before the task has ended.
  return runtime.block_on([](F s) -> boost::asio::awaitable<T> { co_return run_blocking(s); }(std::move(step)));
}

}  // namespace

DeviceRemovalHost::DeviceRemovalHost(identity::IdentityContext identity, identity::RosterSlot& roster_slot,
                                     std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<ServerApi> api,
                                     DeviceRemovalHooks hooks)
    : identity_(identity),
      roster_slot_(roster_slot),
      runtime_(std::move(runtime)),
      api_(std::move(api)),
      hooks_(std::move(hooks)) {}

Result<std::string> DeviceRemovalHost::account_id() const {
  auto id = identity_.identity.current_account_id();
  if (!id) return fail(id.error());
  return id->text();
}

Result<std::shared_ptr<identity::RosterStore>> DeviceRemovalHost::current_roster() {
  // Checked before the slot is used, so a keystore without an account gives NoAccount and no
  // roster is opened for it.
  if (!identity::keystore_has_account(identity_.keystore)) return fail(ErrorKind::NoAccount);
  identity::SessionRosterIdentity who(identity_);
  return identity::roster_shared(roster_slot_, identity_.data_dir(), who, identity_.clock);
}

std::expected<void, identity::KeyChainRefusal> DeviceRemovalHost::post_removal_key_chain(
    const identity::AccountRotateWire& record) {
  auto account = account_id();
  // This refusal arises before any server was asked, so only its error says what happened; the two
  // returns below for a missing server and a failed task follow the same pattern.
  if (!account) return std::unexpected(identity::KeyChainRefusal{"", 0, account.error()});
  const std::int64_t now = now_secs();
  if (!api_) return std::unexpected(identity::KeyChainRefusal{"", 0, QvError(ErrorKind::Transport, "no account server")});
  auto posted = on_core_runtime(*runtime_, [&] {
    return session::post_removal_key_chain(*api_, identity_.keystore, *account, record, now);
  });
  // Two results are nested here: the outer one fails when the runtime could not complete the task,
  // the inner one is the step's own outcome, which is passed on unchanged.
  if (!posted) return std::unexpected(identity::KeyChainRefusal{"", 0, std::move(posted.error())});
  return std::move(*posted);
}

void DeviceRemovalHost::removal_key_chain_step(std::span<const identity::KeptDevice> others) {
  auto account = account_id();
  if (!account) {
    // The method has no return value, so the log line is the only trace that the certificates
    // stayed as they were.
    log::warn(identity::kAccountLogTarget, fmt::format("kept device server certs not re-posted after rotation: {}",
                                                       format_qv_error(account.error())));
    return;
  }
  if (!api_) return;
  (void)on_core_runtime(*runtime_, [&] {
    session::removal_key_chain_step(*api_, identity_.keystore, *account, others);
    // Only gives the task a value to return; the outcome is discarded, so a task that fails here
    // is not reported to the rotation.
    return true;
  });
}

bool DeviceRemovalHost::device_sighted(std::string_view device_id) {
  return hooks_.sighted && hooks_.sighted(device_id);
}

std::vector<std::shared_ptr<identity::RotationHandOverTarget>> DeviceRemovalHost::live_receivers() {
  if (!hooks_.live_receivers) return {};
  return hooks_.live_receivers();
}

void DeviceRemovalHost::notify_roster_listener() {
  if (hooks_.roster_changed) hooks_.roster_changed();
}

void DeviceRemovalHost::account_key_changed() {
  if (hooks_.account_key_changed) hooks_.account_key_changed();
}

void DeviceRemovalHost::rewrap_recovery_escrow() {
  if (hooks_.rewrap_recovery_escrow) hooks_.rewrap_recovery_escrow();
}

void DeviceRemovalHost::clear_unfinished_account_mark() {
  accounts::clear_unfinished_account_mark(identity_.data_dir());
}

Status DeviceRemovalHost::deliver_rotation_to_sibling(std::string_view sibling) {
  if (!hooks_.deliver_rotation) return fail(ErrorKind::Transport, "no same-account link to hand the record over");
  return hooks_.deliver_rotation(sibling);
}

}  // namespace qv::session
