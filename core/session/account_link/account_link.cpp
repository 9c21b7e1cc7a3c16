/*
 * Connects a session's account to the server: it registers the device, merges the served roster,
 * and acts on revocations of this device and of the account's other devices. Saved link state
 * changes through update_link_state, while the session holds the revoked mark, the known revoked
 * set and the set of deferred teardowns. A served roster passes through the saved state first,
 * then the revoked set, then the teardowns, and last the listener. Revocation of this device takes
 * another path: it sets the mark, parks the link and starts a wipe on its own thread.
 */
#include "core/session/account_link/account_link.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/identity_names.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_member_list.h"
#include "core/identity/roster/roster_store.h"
#include "core/obs/log.h"
#include "core/services/accounts/account_summary.h"
#include "core/services/accounts/profile_fields.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/ble/session_ble_link.h"
#include "core/transports/ble/ble_link.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/account_link/account_verbs.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/wipe_this_device.h"
#include "core/session/server_signal/same_account_presence.h"

namespace qv::accounts {
namespace detail_account_link {

// Shared by the early checks and the one inside the stored update, so a caller gets the same text
// wherever the revocation is noticed.
constexpr std::string_view kRevoked = "device revoked: this device was removed from the account";

// Whole seconds, rounded down: 1999 ms gives 1.
std::int64_t now_secs(session::CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// Whether a transfer with the device still runs (told that its link is to go).
bool transfer_running_with(session::CoreSession& core, std::string_view device_id) {
  // This is more than a query: each call applies an unpair event to the device's entry in the
  // table. With no services or no table the answer is false, and the callers then tear the device
  // down at once.
  auto services = sessions::session_services(core);
  auto table = services ? services->peer_transfer() : nullptr;
  return table && sm::transfer_still_running(table->apply(device_id, sm::PeerTransferEvent::unpair()));
}

// Holds the session weakly, so whoever keeps this context does not keep the session alive.
class SessionRevocation final : public RevocationContext {
 public:
  explicit SessionRevocation(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  bool marked_revoked() const override {
    auto core = core_.lock();
    // A session that is already gone reads as not revoked.
    return core && core->revoked_mark().load();
  }
  void on_device_revoked(std::uint64_t generation) override {
    // The accounts:: qualifier is needed: inside the class the plain name finds this member, not
    // the free function.
    if (auto core = core_.lock()) accounts::on_device_revoked(*core, generation);
  }

 private:
  std::weak_ptr<session::CoreSession> core_;
};

// Keeps a plain reference, so it must not outlive the session. session_roster_members builds it as
// a temporary for one call.
class SessionRosterSource final : public identity::RosterMemberSource {
 public:
  explicit SessionRosterSource(session::CoreSession& c) : c_(c) {}
  Result<std::shared_ptr<identity::RosterStore>> current_roster() const override {
    auto r = c_.roster();
    if (!r) return fail(ErrorKind::NoAccount);
    return r;
  }
  std::set<std::string> revoked_devices() const override {
    // Copies the set inside with(), so the caller holds no reference into the session's own set.
    return c_.revoked_devices().with([](const auto& s) { return s; });
  }

 private:
  session::CoreSession& c_;
};

// The thread body: the account's files go, unless a wipe already moved the
// identity on. A failure leaves the parked file for the next open.
void revoked_device_wipe(const std::weak_ptr<session::CoreSession>& weak, std::uint64_t generation) {
  auto core = weak.lock();
  // If the device was revoked at generation 4 and the identity has since moved to 5, nothing is
  // wiped and the newer account keeps its files. The locked pointer keeps the session alive until
  // the wipe returns.
  if (!core || core->identity().generation() != generation) return;
  auto wiped = session::wipe_local_account(*core, identity::WipeCause::Revoked);
  if (!wiped)
    log::warn(kAccountLinkLogTarget, "revoked device wipe failed \xe2\x80\x94 the parked state retries it at next boot",
              {{"error", format_qv_error(wiped.error())}});
}

}  // namespace detail_account_link

// Gathers keys from the keystore, the account id from the identity, and name, type and enrolment
// time from the device's own certificate. The first missing piece ends the call with an error, so
// partly filled credentials are never returned.
Result<DeviceCredentials> device_credentials_for_server(session::CoreSession& core) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  auto account = core.identity().current_account_id();
  if (!account) return fail(std::move(account.error()));
  auto cert = core.identity().current_self_cert();
  if (!cert) return fail(ErrorKind::NoAccount);
  auto body = identity::decode_cert_body(cert->body);
  if (!body) return fail(std::move(body.error()));
  // With an error code, exists() reports a filesystem error as false instead of throwing, so such
  // an error reads as "file not present".
  std::error_code ec;
  DeviceCredentials creds;
  creds.account_id = account->text();
  creds.name = body->name;
  creds.device_type = body->type;
  // The secrets are moved, not copied, so material must not be used for signing after this point.
  creds.account_seed = std::move(material->account_secret);
  creds.account_public = material->account_public;
  creds.device_seed = std::move(material->device_secret);
  creds.device_public = material->device_public;
  creds.enrolled_at_secs = body->enrolled / 1000;
  creds.account_id_file_present =
      std::filesystem::exists(core.data_dir() / std::string(identity::names::kAccountIdFile), ec);
  return creds;
}

std::shared_ptr<RevocationContext> session_revocation_context(session::CoreSession& core) {
  // weak_from_this needs a session owned by a shared_ptr; otherwise the context is empty from the
  // start.
  return std::make_shared<detail_account_link::SessionRevocation>(core.weak_from_this());
}

// Marks, parks, stops the heartbeat, tells the listener and then starts the wipe. A failed save of
// the parked state does not stop the later steps.
void on_device_revoked(session::CoreSession& core, std::uint64_t generation) {
  // Comes before the exchange, so a late notice about an earlier identity cannot mark the current
  // one as revoked.
  if (generation != core.identity().generation()) return;
  // exchange returns the previous value, so of several concurrent notices only the first goes on.
  // The rest return here without a second listener call or wipe.
  if (core.revoked_mark().exchange(true)) return;
  std::string account_id;
  std::string handle;
  auto parked = update_link_state(core, [&](LinkState& s) -> Status {
    s.registered = false;
    s.revoked = true;
    account_id = s.account_id;
    // The user name wins, then the first handle, then empty: no user name with handles "a@x" and
    // "b@x" gives "a@x".
    handle = !s.username.empty() ? s.username : (s.handles.empty() ? "" : s.handles.front());
    return {};
  });
  if (!parked)
    log::warn(kAccountLinkLogTarget, "parking the revoked link state failed \xe2\x80\x94 in-memory state is still parked",
              {{"error", format_qv_error(parked.error())}});
  // The link may hold no account id, or the update may have failed before reading it; the identity
  // then supplies one for the log and the listener.
  if (account_id.empty()) {
    if (auto id = core.identity().current_account_id()) account_id = id->text();
  }
  if (auto presence = core.presence_port()) presence->stop_heartbeat();
  log::warn(kAccountLinkLogTarget,
            "this device was REVOKED from the account \xe2\x80\x94 link parked, heartbeat stopped, no auto-relink",
            {{"account_id", account_id}});
  // The listener is copied out of its slot first, so its callback does not run inside with().
  if (auto listener = core.roster_listener_slot().with([](const auto& l) { return l; }))
    listener->on_account_revoked(account_id, handle);
  // The std::thread constructor throws std::system_error when no thread can be started; uncaught,
  // that would escape to whoever reported the revocation.
  try {
    // Captures a weak pointer and the generation, which revoked_device_wipe checks again once it
    // runs. The thread name has 14 characters; Linux accepts at most 15.
    std::thread wipe([weak = core.weak_from_this(), generation] {
      ::pthread_setname_np(::pthread_self(), "qv-revoke-wipe");
      detail_account_link::revoked_device_wipe(weak, generation);
    });
    // Needed because destroying a std::thread that is still joinable ends the process.
    wipe.detach();
  } catch (const std::system_error& e) {
    log::warn(kAccountLinkLogTarget, "revoked device wipe not started \xe2\x80\x94 the parked state retries it at next boot",
              {{"error", e.what()}});
  }
}

// Tests the mark before building a client, so a revoked device fails without going near the
// server.
Result<LinkState> register_device_on_server(session::CoreSession& core) {
  if (core.revoked_mark().load()) return fail(ErrorKind::CertInvalid, std::string(detail_account_link::kRevoked));
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  return register_device_through(core, **api);
}

// Registers from a snapshot of the link, then merges the answer into whatever the link holds by
// then. The server call runs outside update_link_state, so the state can change meanwhile and is
// checked again before it is replaced.
Result<LinkState> register_device_through(session::CoreSession& core, const ServerApi& api,
                                          std::optional<wires::RosterResp>* served) {
  using detail_account_link::kRevoked;
  if (core.revoked_mark().load()) return fail(ErrorKind::CertInvalid, std::string(kRevoked));
  auto creds = device_credentials_for_server(core);
  if (!creds) return fail(std::move(creds.error()));
  const LinkState old = account_summary(core);
  auto registered = register_on_server(api, *creds, old, detail_account_link::now_secs(core), served);
  if (!registered) {
    const auto& e = registered.error();
    // A refused certificate may be under a key the chain has moved past: one check heals it for the next try.
    if (e.kind == AccountLinkError::Kind::Server && e.server.kind == wires::ServerApiErrorKind::CertInvalid) {
      if (auto healed = run_key_chain_check(core); !healed)
        log::warn(kAccountLinkLogTarget,
                  fmt::format("the server refused this device's cert and its key chain did not heal it: {}",
                              format_qv_error(healed.error())));
    }
    // The original refusal is returned even when the key chain check succeeded: healing helps a
    // later call, and this one is not retried.
    return fail(account_link_error_to_core(e));
  }
  // The relay credentials sign as the account the device now belongs to.
  session::server_api_credentials(core);
  const std::int64_t now = detail_account_link::now_secs(core);
  core.account_live_times().last_server_contact_secs.store(now);
  // The revocation may have landed while the certificate was on the wire: it wins.
  auto stored = update_link_state(core, [&](LinkState& s) -> Status {
    // on_device_revoked sets the mark before it parks the link. If it parks after this update it
    // overwrites registered with false; if the mark or the parked state is already there, this
    // update refuses.
    if (core.revoked_mark().load() || s.revoked) return fail(ErrorKind::CertInvalid, std::string(kRevoked));
    LinkState next = *registered;
    // The registration started from a snapshot: a profile edit that landed
    // while the certificate was on the wire (an avatar, a claimed name) stays,
    // and the avatar and name shown are the ones the profile's fields hold.
    if (next.account_id == s.account_id) next.profile = s.profile;
    // Has to follow the profile copy above, because the names are derived from the profile that is
    // kept.
    apply_synced_account_names(next);
    s = std::move(next);
    // The contact time was put into account_live_times above, so the stored state carries 0 here.
    s.last_server_contact_secs = 0;
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  // A failed sync is only logged, and the registration stands. The summary is read again
  // afterwards, so it reflects what the sync changed.
  if (auto synced = run_account_sync_through(core, api); !synced)
    log::debug(kAccountLinkLogTarget,
               fmt::format("x25519 publish after register skipped: {}", format_qv_error(synced.error())));
  return account_summary(core);
}

// Replaces the known set and returns just the ids that are new: known {a} with revoked {a, b}
// gives {b}. The same set given twice yields nothing the second time, so no teardown is repeated.
// set_difference needs sorted input, which std::set provides.
std::set<std::string> apply_revoked_set(session::CoreSession& core, const std::set<std::string>& revoked) {
  auto fresh = core.revoked_devices().with([&](std::set<std::string>& known) {
    std::set<std::string> added;
    std::ranges::set_difference(revoked, known, std::inserter(added, added.end()));
    known = revoked;
    return added;
  });
  // Works on the local result after with() has returned, so teardowns do not run inside the access
  // to the known set.
  for (const auto& id : fresh) {
    if (!detail_account_link::transfer_running_with(core, id)) {
      tear_down_revoked_device(core, id);
      continue;
    }
    log::warn(kAccountLinkLogTarget,
              "device REVOKED mid-transfer \xe2\x80\x94 the running transfer finishes, then the wire is torn down "
              "(d-0cbbvk)",
              {{"peer", id.substr(0, 16)}});
    // The id waits here until run_deferred_revocations finds its transfer ended.
    core.deferred_revocations().with([&](std::set<std::string>& deferred) { deferred.insert(id); });
  }
  return fresh;
}

// The reconnect entry is removed even if the device has no BLE handle now, so one that is out of
// range is forgotten too. The wire is dropped only when a handle is found.
void tear_down_revoked_device(session::CoreSession& core, std::string_view device_id) {
  if (auto link = ble::session_ble_link(core)) {
    link->reconnect_peer_remove(device_id);
    if (auto handle = link->lookup_ble_handle(device_id)) {
      (void)link->cancel_post_pairing(*handle);
      link->teardown_ble_control_wire(*handle, false);
    }
  }
  log::warn(kAccountLinkLogTarget, "revoked device torn down: auto-reconnect forgotten, control wire dropped",
            {{"peer", std::string(device_id.substr(0, 16))}});
}

void run_deferred_revocations(session::CoreSession& core) {
  // Iterates over a copy, because the loop erases from the session's set.
  const auto waiting = core.deferred_revocations().with([](const std::set<std::string>& d) { return d; });
  for (const auto& id : waiting) {
    // A device still transferring stays in the set for the next run.
    if (detail_account_link::transfer_running_with(core, id)) continue;
    core.deferred_revocations().with([&](std::set<std::string>& d) { d.erase(id); });
    tear_down_revoked_device(core, id);
  }
}

Result<std::vector<identity::SignedCertBody>> session_roster_members(session::CoreSession& core,
                                                                    identity::UndecodableCert undecodable) {
  // The temporary source lives until the end of this full expression, which covers the whole call.
  return identity::roster_member_list(detail_account_link::SessionRosterSource(core), undecodable);
}

void notify_roster_listener(session::CoreSession& core) {
  // Which own devices are online follows the roster first.
  session::refresh_same_account_presence(core);
  auto listener = core.roster_listener_slot().with([](const auto& l) { return l; });
  if (!listener) return;
  auto members = session_roster_members(core);
  // If the member list cannot be built, the listener is not called at all, so it never mistakes an
  // error for an empty roster.
  if (!members) return;
  listener->on_roster_updated(std::move(*members));
}

// Saves the served roster first and acts on it only if that update succeeded.
void merge_served_roster(session::CoreSession& core, std::string_view account_id, const wires::RosterResp& roster) {
  std::set<std::string> revoked;
  bool changed = false;
  auto merged = update_link_state(core, [&](LinkState& s) -> Status {
    // The link may have moved to another account since the roster was requested. Failing here ends
    // the merge before any handle or revocation is applied to the wrong account.
    if (s.account_id != account_id) return fail(ErrorKind::Cancelled);
    const LinkState before = s;
    apply_roster_handles(s, roster.handles);
    // Clamped before the cast: -1 becomes 0 instead of wrapping to a huge unsigned version.
    s.roster_version = static_cast<std::uint64_t>(std::max<std::int64_t>(roster.version, 0));
    // Revocations only accumulate: stored {a} and served {b} give {a, b}, and a device the server
    // no longer lists stays revoked. Passing through a set also drops duplicates.
    revoked.insert(s.revoked_device_ids.begin(), s.revoked_device_ids.end());
    for (const auto& r : roster.revocations) revoked.insert(r.payload.device_id);
    s.revoked_device_ids.assign(revoked.begin(), revoked.end());
    changed = link_state_differs(before, s);
    return {};
  });
  if (!merged) return;
  // New revocations go first and waiting ones second, so a teardown deferred by an earlier roster
  // happens now if its transfer has ended.
  apply_revoked_set(core, revoked);
  run_deferred_revocations(core);
  // An identical roster does not wake the listener.
  if (changed) notify_roster_listener(core);
}

// Turns a 64-digit hex reference that matches a roster device into the form key_id_hex writes.
// Anything else, such as an odd length, another size or an unknown device, comes back unchanged,
// so the result is not proof that the device exists.
std::string normalise_device_ref(session::CoreSession& core, std::string_view ref) {
  if (ref.size() % 2 != 0) return std::string(ref);
  auto bytes = crypto::hex_decode(ref);
  if (!bytes || bytes->size() != 32) return std::string(ref);
  auto roster = core.roster();
  if (!roster) return std::string(ref);
  for (const auto& cert : identity::roster_device_list(*roster)) {
    auto body = identity::decode_cert_body(cert.body);
    // A certificate whose body does not decode is passed over, and the search goes on.
    if (body && std::ranges::equal(body->did, *bytes)) return identity::key_id_hex(body->did);
  }
  return std::string(ref);
}

Result<std::string> resolve_handle_on_server(session::CoreSession& core, std::string_view handle) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto who = session::server_request_identity(core);
  if (!who) return fail(std::move(who.error()));
  return session::resolve_handle_request(**api, handle, std::move(*who), detail_account_link::now_secs(core));
}

// Signs the revocation with the account secret, not the device's, and sends it. Nothing local
// changes here: neither the saved link nor the revoked set is touched.
Result<std::uint64_t> revoke_device_on_server(session::CoreSession& core, std::string_view device_ref) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  auto account = core.identity().current_account_id();
  if (!account) return fail(std::move(account.error()));
  const std::string device_id = normalise_device_ref(core, device_ref);
  const LinkState link = account_summary(core);
  // The device id in the signed payload is the normalised one, and the same string goes into the
  // request, so the two agree. The roster version comes from the saved link.
  const Revocation revocation =
      revocation_of(account->text(), device_id, static_cast<std::int64_t>(link.roster_version),
                    detail_account_link::now_secs(core), material->account_secret.key());
  auto version = (*api)->api_revoke_device(account->text(), device_id, revocation);
  if (!version) return fail(wires::server_error_to_core_error(version.error()));
  // A negative version from the server is returned as 0, as in merge_served_roster.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*version, 0));
}

}  // namespace qv::accounts
