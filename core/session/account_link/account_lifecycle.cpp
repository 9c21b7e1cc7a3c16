/*
 * Creates, claims and ends the account of this device and reports how far it has got. Signed
 * server verbs share one path: signer_of gathers client, account id and key material, a proof or
 * signed body is built from them, and the server must accept it before link state or files change.
 * A local mark tells an account still open to discard from a finished one: create_account writes
 * it, a code request adds the address, and a proven address or a found blocker clears it. Endings
 * that call wipe_local_account raise the core's revoked mark first and restore it when the wipe
 * fails; sign-out wipes even if no revocation was accepted.
 */
#include "core/session/account_link/account_lifecycle.h"


#include <fmt/format.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/json_object_writer.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/identity_names.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/views/account_views.h"
#include "core/obs/log.h"
#include "core/session/account_link/account_verbs.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/account_link/register_exchange.h"
#include "core/session/core_session.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/groups/live_shares.h"
#include "core/services/groups/synced_group.h"
#include "core/services/sessions/core_road/rekey_data_servers.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/session/server_api_access.h"
#include "core/session/session_facade.h"
#include "core/session/transfer_history.h"
#include "core/session/wipe_this_device.h"
#include "core/wires/server_api/directory/directory_records.h"

namespace qv::accounts {
namespace detail_account_lifecycle {

// Whether a synced contact that decodes satisfies `which` (the contact
// store's lock held only for the walk).
template <class Which>
bool holds_contact(session::CoreSession& core, const Which& which) {
  constexpr std::string_view kContactPrefix = "contact.";
  return core.friends().contacts.with([&](const friends::ContactStore& store) {
    // The fields are ordered by key, so the walk starts at the first key not below the prefix and
    // stops at the first one without it. With keys "a.x", "contact.17" and "profile.y", only the
    // second is decoded.
    for (auto it = store.fields.lower_bound(std::string(kContactPrefix)); it != store.fields.end(); ++it) {
      const std::string_view key = it->first;
      if (!key.starts_with(kContactPrefix)) break;
      // A value that does not decode is passed over: it neither satisfies `which` nor ends the
      // search.
      auto contact = friends::contact_from_sync_value(key.substr(kContactPrefix.size()), it->second.value_json);
      if (contact && which(*contact)) return true;
    }
    return false;
  });
}

// Whole seconds with the fraction dropped: 1700000000999 ms gives 1700000000.
std::int64_t now_secs(session::CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// What a signed handle verb needs: the server client, the account and its seed.
struct Signer {
  std::shared_ptr<ServerApi> api;
  std::string account_id;
  identity::IdentityMaterial material;
};

// The checks run in the order client, key material, account, and the first failure is the one
// reported. A device that lacks both a usable client and an account therefore gets the client's
// error, not NoAccount.
Result<Signer> signer_of(session::CoreSession& core) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  auto account = core.identity().current_account_id();
  if (!account) return fail(ErrorKind::NoAccount);
  return Signer{std::move(*api), account->text(), std::move(*material)};
}

// Folds server results of different value types into one Status: the value is dropped, and the
// error is translated into the core's error kind and text.
template <class R>
Status server_status(const R& r) {
  if (r) return {};
  return fail(wires::server_error_to_core_error(r.error()));
}

// Called once the server has accepted the address; it changes only the saved link state.
Status add_handle(session::CoreSession& core, std::string_view email, bool primary) {
  auto stored = update_link_state(core, [&](LinkState& s) -> Status {
    // An address already listed is not added twice. A primary address is listed as well, so the
    // primary stays one of the handles; remove_handle keeps the same rule from the other side.
    if (std::ranges::find(s.handles, email) == s.handles.end()) s.handles.emplace_back(email);
    if (primary) s.primary = std::string(email);
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  return {};
}

// A list that cannot be written whole becomes "[]", so the caller gets a valid JSON array and
// never a cut-off one.
std::string handles_json(const std::vector<std::string>& handles) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& h : handles) (void)w.string_element(h);
  if (!w.close_array() || !w.status()) return "[]";
  return out;
}

// Reads the handles back from the saved link state, so call it after the change is stored. A
// failure to queue is dropped: the address change itself has already been made.
void gossip_emails(session::CoreSession& core) {
  const std::string emails = handles_json(load_link_state(core).handles);
  (void)session::queue_profile_gossip(core, "profile.emails", emails);
}

// Under the wipe lock: the revoked mark raised while the account goes; on a
// failed wipe it goes back to what it was.
Status end_account_locally(session::CoreSession& core, identity::WipeCause cause) {
  // The exchange raises the mark and yields its earlier value in one step. If it was down, a
  // failed wipe lowers it again; if something else had raised it before, it stays up even though
  // this wipe failed.
  const bool was_set = core.revoked_mark().exchange(true);
  auto wiped = session::wipe_local_account(core, cause);
  if (!wiped && !was_set) core.revoked_mark().store(false);
  return wiped;
}

}  // namespace detail_account_lifecycle

std::string account_state_json(const AccountState& s) {
  switch (s.kind) {
    case AccountState::Kind::NoAccount: return R"({"state":"NoAccount"})";
    case AccountState::Kind::Finished: return R"({"state":"Finished"})";
    // Unfinished is the one state that carries data, so it leaves the switch and is built below;
    // the other two are fixed strings.
    case AccountState::Kind::Unfinished: break;
  }
  std::string out = R"({"state":"Unfinished","email":)";
  if (s.email) append_json_string(out, *s.email);
  else out += "null";
  out += '}';
  return out;
}

Status create_account(session::CoreSession& core, std::string_view display_name) {
  auto key = crypto::generate_ed25519_keypair();
  // A key store that already holds an account refuses here, before the roster, the running
  // receivers or the mark are touched. The freshly generated key is then simply dropped.
  if (auto s = identity::install_device_identity(core.identity_context(), key.seed.key(), std::nullopt, display_name,
                                                 "desktop");
      !s)
    return s;
  if (auto roster = session::session_current_roster(core); !roster) return fail(std::move(roster.error()));
  // A running receiver announces the new account from its next handshake on.
  sessions::rekey_data_server_identity(core);
  auto account = core.identity().current_account_id();
  if (!account) return {};
  // The account is installed and usable by now, so a failed mark is logged and creation still
  // succeeds. The cost is that account_state sees no mark and answers Finished.
  if (auto s = write_unfinished_account_mark(core.data_dir(), account->text(), std::nullopt); !s)
    log::warn(kAccountLinkLogTarget,
              fmt::format("unfinished-account mark not written, the account reads finished: {}", s.error().text));
  return {};
}

Status request_handle_otp(session::CoreSession& core, std::string_view email) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  // The server is asked first, so a refused request leaves the address recorded by an earlier one
  // in place.
  if (auto s = detail_account_lifecycle::server_status((*api)->api_request_verify_otp(email)); !s) return s;
  // A code can be requested with no account on the device; there is then no mark to update, and
  // the request still counts as done.
  auto account = core.identity().current_account_id();
  if (!account) return {};
  const auto mark = identity::read_account_unfinished_marker(core.data_dir(), account->text());
  // No mark means the account is already finished. Writing one here would turn it back into an
  // unfinished account merely because a further address is being added.
  if (mark.kind == identity::UnfinishedMarker::Kind::None) return {};
  if (auto s = write_unfinished_account_mark(core.data_dir(), account->text(), email); !s)
    log::warn(kAccountLinkLogTarget, fmt::format("unfinished-account address not recorded: {}", s.error().text));
  return {};
}

Result<AccountSummary> verify_handle_otp(session::CoreSession& core, std::string_view email, std::string_view code) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  // The purpose constant has to fit the endpoint called next: each kind of code request passes its
  // own, and removal uses one constant both for asking and for confirming.
  const std::string proof = handle_proof(who->account_id, email, wires::kOtpVerify, who->material.account_secret.key());
  if (auto s = detail_account_lifecycle::server_status(who->api->api_verify_otp(email, code, who->account_id, proof)); !s)
    return fail(std::move(s.error()));
  // From here the server holds the claim, so the mark goes before the handle is saved. If that
  // save fails, the caller gets the error but the account no longer reads as unfinished.
  clear_unfinished_account_mark(core.data_dir());
  if (auto s = detail_account_lifecycle::add_handle(core, email, false); !s) return fail(std::move(s.error()));
  detail_account_lifecycle::gossip_emails(core);
  return account_summary(core);
}

Result<AccountSummary> set_primary_handle(session::CoreSession& core, std::string_view email, std::string_view code) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  // Read once, because the same timestamp goes into the proof and into the request. Two readings
  // could straddle a second and no longer agree.
  const std::int64_t ts = detail_account_lifecycle::now_secs(core);
  const std::string proof = set_primary_proof(who->account_id, email, ts, who->material.account_secret.key());
  if (auto s = detail_account_lifecycle::server_status(
          who->api->api_set_primary_handle(email, who->account_id, ts, code, proof));
      !s)
    return fail(std::move(s.error()));
  if (auto s = detail_account_lifecycle::add_handle(core, email, true); !s) return fail(std::move(s.error()));
  return account_summary(core);
}

Status request_change_primary_otp(session::CoreSession& core, std::string_view email) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  const std::string proof =
      handle_proof(who->account_id, email, wires::kOtpChangePrimary, who->material.account_secret.key());
  return detail_account_lifecycle::server_status(who->api->api_request_change_primary_otp(email, who->account_id, proof));
}

Status request_remove_handle_otp(session::CoreSession& core, std::string_view email) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  const std::string proof =
      handle_proof(who->account_id, email, wires::kOtpRemoveHandle, who->material.account_secret.key());
  return detail_account_lifecycle::server_status(who->api->api_request_remove_handle_otp(email, who->account_id, proof));
}

Result<AccountSummary> remove_handle(session::CoreSession& core, std::string_view email, std::string_view code) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  const std::string proof =
      handle_proof(who->account_id, email, wires::kOtpRemoveHandle, who->material.account_secret.key());
  if (auto s = detail_account_lifecycle::server_status(who->api->api_remove_handle(email, code, who->account_id, proof));
      !s)
    return fail(std::move(s.error()));
  // Runs only after the server has let the address go. If it was the primary, the first remaining
  // handle takes over: with handles {a, b} and primary a, removing a leaves {b} and primary b;
  // removing b as well leaves no primary. Removing an address that is not the primary leaves the
  // primary alone.
  auto stored = update_link_state(core, [&](LinkState& s) -> Status {
    std::erase(s.handles, std::string(email));
    if (s.primary == email) {
      if (s.handles.empty()) s.primary.reset();
      else s.primary = s.handles.front();
    }
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  // The server may have dropped a device with the address; the summary read
  // after shows the roster as it stands now.
  if (auto checked = run_key_chain_check(core); !checked)
    log::warn(kAccountLogTarget, fmt::format("roster refresh after handle removal skipped: {}", checked.error().text));
  detail_account_lifecycle::gossip_emails(core);
  return account_summary(core);
}

// Three outcomes must be kept apart: an error means the question could not be answered, a text
// names the first blocker, and an empty optional means nothing claims the account. The first match
// wins, so an account with both an address and a saved friend reports "a claimed email". The link
// state comes from the caller, which lets each caller decide what an unreadable file means.
Result<std::optional<std::string>> account_discard_blockers(session::CoreSession& core, const LinkState& link) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  const std::string self = identity::key_id_hex(material->device_public);
  if (!link.handles.empty() || link.primary) return std::optional<std::string>("a claimed email");
  if (!link.username.empty()) return std::optional<std::string>("a claimed username");
  auto roster = session::session_current_roster(core);
  if (!roster) return fail(std::move(roster.error()));
  // A missing roster names no other device, so it does not block. A certificate whose body does
  // not decode is not counted either.
  if (*roster) {
    for (const auto& cert : identity::roster_device_list(**roster)) {
      auto body = identity::decode_cert_body(cert.body);
      if (body && identity::key_id_hex(body->did) != self) return std::optional<std::string>("another linked device");
    }
  }
  // Contacts below Friend level do not block here; discard_unclaimed_account applies a stricter
  // test of its own.
  if (detail_account_lifecycle::holds_contact(core, [](const friends::SyncedContact& c) {
        return c.level == ContactLevel::Friend;
      }))
    return std::optional<std::string>("a saved friend");
  return std::optional<std::string>();
}

// Answers Unfinished only when the mark is present, the link file reads and the blocker check
// finds nothing. A link file or blocker check that fails gives Finished but leaves the mark, so a
// later call can still answer Unfinished.
AccountState account_state(session::CoreSession& core) {
  auto account = core.identity().current_account_id();
  if (!account) return {AccountState::Kind::NoAccount, std::nullopt};
  const AccountState finished{AccountState::Kind::Finished, std::nullopt};
  const auto mark = identity::read_account_unfinished_marker(core.data_dir(), account->text());
  if (mark.kind == identity::UnfinishedMarker::Kind::None) return finished;
  auto link = load_server_link_file(core.data_dir());
  if (!link) return finished;
  auto blocker = account_discard_blockers(core, *link);
  if (!blocker) return finished;
  // Clearing the mark makes the step one-way. Once a linked device or a friend has been seen, the
  // account stays Finished even after that device or friend is gone, because nothing here writes
  // the mark again for an existing account.
  if (*blocker) {
    clear_unfinished_account_mark(core.data_dir());
    return finished;
  }
  AccountState out{AccountState::Kind::Unfinished, std::nullopt};
  if (mark.kind == identity::UnfinishedMarker::Kind::WithAddress) out.email = mark.address;
  return out;
}

Status request_delete_account_otp(session::CoreSession& core, std::string_view email) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  const std::string proof =
      handle_proof(who->account_id, email, wires::kOtpDeleteAccount, who->material.account_secret.key());
  return detail_account_lifecycle::server_status(who->api->api_request_delete_account_otp(email, who->account_id, proof));
}

Result<wires::DeletionResp> delete_account(session::CoreSession& core, std::string_view code) {
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) return fail(std::move(who.error()));
  const std::string device_id = identity::key_id_hex(who->material.device_public);
  // Signed with the device's secret, unlike the handle verbs, which use the account's; the device
  // id sent along is the one that belongs to this key.
  const auto body = delete_account_body(who->account_id, device_id, code, detail_account_lifecycle::now_secs(core),
                                        who->material.device_secret.key());
  auto receipt = who->api->api_delete_account(who->account_id, body);
  if (!receipt) return fail(wires::server_error_to_core_error(receipt.error()));
  // Reached only with the server's receipt in hand, so a refused code leaves the local account
  // alone. If the wipe then fails, its error is returned and the receipt is lost to the caller.
  if (auto s = detail_account_lifecycle::end_account_locally(core, identity::WipeCause::Delete); !s)
    return fail(std::move(s.error()));
  return std::move(*receipt);
}

Status discard_unclaimed_account(session::CoreSession& core) {
  if (!core.identity().current_account_id()) return fail(ErrorKind::NoAccount);
  const auto refuse = [](std::string_view reason) {
    return fail(ErrorKind::InvalidArgument, fmt::format("account is not discardable: {}", reason));
  };
  auto link = load_server_link_file(core.data_dir());
  // account_state reads an unreadable link file as Finished; here it refuses as well, since a
  // claim might be recorded in it and the wipe cannot be undone.
  if (!link) {
    log::warn(kAccountLinkLogTarget, "discard refused: server_link.json could not be read",
              {{"error", format_qv_error(link.error())}});
    return refuse("unreadable saved account state");
  }
  auto blocker = account_discard_blockers(core, *link);
  if (!blocker) return fail(std::move(blocker.error()));
  if (*blocker) return refuse(**blocker);
  // From here on the test is stricter than account_state's. With one contact below Friend level
  // the account can still show as Unfinished, yet the discard is refused with "a saved contact".
  if (detail_account_lifecycle::holds_contact(core, [](const friends::SyncedContact&) { return true; }))
    return refuse("a saved contact");
  if (core.group_stores().groups.with(
          [](const groups::GroupStore& s) { return groups::first_live_group(s.fields).has_value(); }))
    return refuse("a saved group");
  // One reading of the clock judges all shares, taken before the share store is locked.
  const std::uint64_t now_ms = core.clock().unix_ms();
  if (core.group_stores().shares.with(
          [&](const groups::ShareStore& s) { return !groups::live_shares(s.shares, now_ms).empty(); }))
    return refuse("a public share link");
  if (!session::list_transfer_history(core, std::nullopt).empty()) return refuse("a transfer in its history");
  return detail_account_lifecycle::end_account_locally(core, identity::WipeCause::Discard);
}

Status wipe_for_recovery(session::CoreSession& core) {
  return detail_account_lifecycle::end_account_locally(core, identity::WipeCause::RecoveryRefused);
}

Status wipe_for_account_reset(session::CoreSession& core) {
  return detail_account_lifecycle::end_account_locally(core, identity::WipeCause::ResetFailed);
}

std::string sign_out_report_json(const SignOutReport& r) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.open_array_member("revoked");
  for (const auto& id : r.revoked) (void)w.string_element(id);
  (void)w.close_array();
  (void)w.open_array_member("not_revoked");
  for (const auto& id : r.not_revoked) (void)w.string_element(id);
  (void)w.close_array();
  (void)w.opt_string_member("detail", r.detail);
  (void)w.close_object();
  return out;
}

SignOutReport session_sign_out_everywhere(session::CoreSession& core, const std::vector<std::string>& ids) {
  constexpr std::string_view kBudget = "sign-out revocation budget exhausted";
  SignOutReport report;
  // Keeps the first reason only: if id 2 fails on the network and id 3 on the budget, detail tells
  // of id 2.
  const auto not_revoked = [&](const std::string& id, std::string_view why) {
    report.not_revoked.push_back(id);
    if (!report.detail) report.detail = std::string(why);
  };
  std::string self;
  auto who = detail_account_lifecycle::signer_of(core);
  if (!who) {
    for (const auto& id : ids) not_revoked(id, format_qv_error(who.error()));
  } else {
    self = identity::key_id_hex(who->material.device_public);
    // Read once before the pass, so the revocations in it all carry the same roster version, while
    // each takes its own timestamp.
    const std::int64_t version = static_cast<std::int64_t>(account_summary(core).roster_version);
    // Measured on the monotonic clock, so setting the wall clock neither stretches nor cuts the
    // budget. Starting at 1000 with a budget of 5000 gives a deadline of 6000: at 6000 no new
    // request starts, an answer in hand at 6000 still counts, and one at 6001 does not.
    const std::uint64_t deadline =
        core.clock().mono_ms() + static_cast<std::uint64_t>(core.account_timings().sign_out_budget.count());
    for (const auto& id : ids) {
      if (core.clock().mono_ms() >= deadline) {
        not_revoked(id, kBudget);
        continue;
      }
      const Revocation r = revocation_of(who->account_id, id, version, detail_account_lifecycle::now_secs(core),
                                         who->material.account_secret.key());
      auto answered = who->api->api_revoke_device(who->account_id, id, r);
      if (core.clock().mono_ms() > deadline) {
        not_revoked(id, kBudget);
      } else if (answered || (id == self && answered.error().kind == wires::ServerApiErrorKind::DeviceRevoked)) {
        report.revoked.push_back(id);
      } else {
        not_revoked(id, format_qv_error(wires::server_error_to_core_error(answered.error())));
      }
    }
  }
  if (std::ranges::find(report.revoked, self) != report.revoked.end() && !self.empty()) {
    log::info("qv::svc::identity", "account sign-out: self-revoke ok");
  } else if (std::ranges::find(report.not_revoked, self) != report.not_revoked.end()) {
    log::warn("qv::svc::identity", "account sign-out: self-revoke failed", {{"why", report.detail.value_or("")}});
  }
  return report;
}

Result<SignOutReport> sign_out_everywhere(session::CoreSession& core) {
  if (!core.identity().current_account_id()) return fail(ErrorKind::NoAccount);
  // Raised before the network pass, not just before the wipe, so the mark is up while revocations
  // are still under way.
  const bool was_set = core.revoked_mark().exchange(true);
  std::string self;
  if (auto material = identity::keystore_identity_material(core.keystore()))
    self = identity::key_id_hex(material->device_public);
  std::vector<std::string> ids;
  if (auto roster = session::session_current_roster(core); roster && *roster) {
    for (const auto& cert : identity::roster_device_list(**roster)) {
      auto body = identity::decode_cert_body(cert.body);
      if (!body) continue;
      std::string id = identity::key_id_hex(body->did);
      if (id != self) ids.push_back(std::move(id));
    }
  }
  // Siblings come first, so when the budget runs short it is this device's own revocation that is
  // missed. Without key material `self` is empty and is not added.
  if (!self.empty()) ids.push_back(self);
  SignOutReport report = session_sign_out_everywhere(core, ids);
  auto wiped = session::wipe_local_account(core, identity::WipeCause::SignOut);
  if (!wiped) {
    if (!was_set) core.revoked_mark().store(false);
    return fail(std::move(wiped.error()));
  }
  return report;
}

// Must run while the key store still holds the account, because the revocation is signed with its
// key. With no account there is nothing to revoke and no request is made.
void self_revoke_before_wipe(session::CoreSession& core) {
  if (!identity::keystore_has_account(core.keystore())) return;
  std::string self;
  if (auto material = identity::keystore_identity_material(core.keystore()))
    self = identity::key_id_hex(material->device_public);
  (void)session_sign_out_everywhere(core, {self});
}

Status wipe_account(session::CoreSession& core) {
  // The revocation is handed over as a callback, so wipe_this_device decides the moment at which
  // it runs.
  return session::wipe_this_device(core, [&] { self_revoke_before_wipe(core); });
}

}  // namespace qv::accounts
